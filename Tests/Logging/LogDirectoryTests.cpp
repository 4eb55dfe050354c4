/*
 * Checks how GetLogDirectory builds its path from XDG_STATE_HOME, restoring the variable
 * afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "Logging/Logger.h"

namespace {

TEST(LogDirectory, AppendsTheProgramAndLogsFoldersToTheStateFolder) {
    const char* old = std::getenv("XDG_STATE_HOME");
    // Copied because setenv may invalidate the pointer that getenv returned.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_STATE_HOME", "/srv/state", 1);
    EXPECT_EQ(Logging::GetLogDirectory(), L"/srv/state/PondrellScreen/Logs");
    ::setenv("XDG_STATE_HOME", "relative", 1);
    // A relative state folder is ignored in favour of the one under HOME, which can be checked
    // only when HOME is absolute.
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        EXPECT_EQ(Logging::GetLogDirectory().find(L"/.local/state/PondrellScreen/Logs") != std::wstring::npos,
                  true);
    }
    if (saved) {
        ::setenv("XDG_STATE_HOME", saved->c_str(), 1);
    } else {
        ::unsetenv("XDG_STATE_HOME");
    }
}

}  // namespace
