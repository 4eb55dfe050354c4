/*
 * Checks how the state and config folders are picked from environment variables. An XDG variable
 * with a usable absolute path wins, otherwise a fixed subfolder of HOME is taken, and with neither
 * the result is empty. Each case sets both variables through ScopedEnv, compares the result, and
 * lets the destructors restore the environment, which the whole process shares.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Platform/Folders/KnownFolders.h"

namespace {

// Sets or removes one environment variable for a scope and restores it afterwards.
class ScopedEnv {
public:
    // An empty optional removes the variable, while an empty string sets it to an empty value; the
    // cases test both. The old value is copied first, since setenv may invalidate the pointer from
    // getenv.
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

struct FolderCase {
    const char* name;
    std::optional<std::string> stateHome;
    std::optional<std::string> home;
    std::wstring expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes.
void PrintTo(const FolderCase& testCase, std::ostream* out) { *out << testCase.name; }

class LocalAppDataTest : public ::testing::TestWithParam<FolderCase> {};

TEST_P(LocalAppDataTest, PicksTheFirstUsableVariable) {
    ScopedEnv state("XDG_STATE_HOME", GetParam().stateHome);
    ScopedEnv home("HOME", GetParam().home);
    EXPECT_EQ(Platform::Folders::LocalAppData(), GetParam().expected);
}

// The byte FF cannot occur in UTF-8, so that path falls back to HOME, while the pair C3 A9 is
// valid and becomes the single character 00E9.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocalAppDataTest,
    ::testing::Values(
        FolderCase{"StateHomeWins", "/srv/state", "/home/u", L"/srv/state"},
        FolderCase{"HomeFallback", std::nullopt, "/home/u", L"/home/u/.local/state"},
        FolderCase{"EmptyStateHome", "", "/home/u", L"/home/u/.local/state"},
        FolderCase{"RelativeStateHome", "state", "/home/u", L"/home/u/.local/state"},
        FolderCase{"NonUtf8StateHome", "/srv/\xFF", "/home/u", L"/home/u/.local/state"},
        FolderCase{"Utf8Kept", "/srv/\xC3\xA9t\xC3\xA9", std::nullopt, L"/srv/\x00E9t\x00E9"},
        FolderCase{"RelativeHome", std::nullopt, "home", L""},
        FolderCase{"Neither", std::nullopt, std::nullopt, L""}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(UserConfig, FollowsTheSameRulesWithItsOwnVariableAndDefault) {
    const std::optional<std::string> unset;
    const std::vector<std::tuple<std::optional<std::string>, std::optional<std::string>, std::wstring>> cases = {
        {"/srv/config", "/home/u", L"/srv/config"},
        {unset, "/home/u", L"/home/u/.config"},
        {"config", "/home/u", L"/home/u/.config"},
        {unset, unset, L""},
    };
    for (const auto& [configHome, home, expected] : cases) {
        // Both guards end with each iteration, so no row sees the variables of the row before.
        ScopedEnv config("XDG_CONFIG_HOME", configHome);
        ScopedEnv homeVariable("HOME", home);
        EXPECT_EQ(Platform::Folders::UserConfig(), expected);
    }
}

}  // namespace
