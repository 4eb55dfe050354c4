/*
 * Exercises the settings store on real files in a temporary folder. Write takes a section and a
 * batch of named values and returns 0 or an error code; Find fills in a SettingValue and returns a
 * status. Most results are read back through a new store on the same path, so they show what
 * reached the disk. The tests also cover what a write must leave untouched, which input it
 * refuses, and writers running at the same time.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Settings/SettingsStore.h"
#include "Support/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using Platform::Settings::ReadStatus;
using Platform::Settings::SettingsFileStore;
using Platform::Settings::SettingValue;
using Platform::Settings::ValueType;

constexpr char kApp[] = "Software\\PondrellScreen";
constexpr char kCounter[] = "Software\\Pondrell\\Pondrell Screen";

// Takes 64 bits so that a test can hand over a number too large for a dword.
SettingValue Dword(std::uint64_t number) { return {ValueType::Dword, number, {}}; }
SettingValue Qword(std::uint64_t number) { return {ValueType::Qword, number, {}}; }
SettingValue Sz(std::string text) { return {ValueType::String, 0, std::move(text)}; }

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Gives each test its own folder and a store on a path whose parent folders do not exist yet. A
// test that writes the file by hand creates them first; otherwise Write has to.
class SettingsStoreTest : public ::testing::Test {
protected:
    // Opens a new store for each lookup, so nothing held in memory by store_ can answer. With an
    // expected status other than Value, the returned value carries no meaning.
    SettingValue Found(std::string_view section, std::string_view name, ReadStatus expected = ReadStatus::Value) {
        SettingValue value;
        EXPECT_EQ(SettingsFileStore(path_.string()).Find(section, name, value), expected) << name;
        return value;
    }

    // The order of these three members matters: path_ is built from folder_ and store_ from path_,
    // and members are initialized in the order of declaration.
    TestSupport::TempFolder folder_;
    fs::path path_ = folder_.Path() / "config" / "PondrellScreen" / "settings.conf";
    SettingsFileStore store_{path_.string()};
};

TEST_F(SettingsStoreTest, ValuesOfEachTypeSurviveAWriteWithPrivateModes) {
    SettingValue value;
    // No file exists yet, which counts as a missing value and not as an error.
    EXPECT_EQ(store_.Find(kApp, "ShowVideoInfo", value), ReadStatus::NotFound);
    // The highest 64-bit number would come back changed if it passed through a signed or
    // floating-point type on the way.
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    ASSERT_EQ(store_.Write(kApp, {{"ShowVideoInfo", Dword(1)}, {"WebServiceOrigin", Sz("https://example.com:8443")}}),
              0);
    ASSERT_EQ(store_.Write(kCounter, {{"SuccessfulMirrorCount", Qword(max)}}), 0);

    EXPECT_EQ(Found(kApp, "ShowVideoInfo").number, 1u);
    EXPECT_EQ(Found(kApp, "ShowVideoInfo").type, ValueType::Dword);
    EXPECT_EQ(Found(kApp, "WebServiceOrigin").text, "https://example.com:8443");
    EXPECT_EQ(Found(kCounter, "SuccessfulMirrorCount").number, max);
    EXPECT_EQ(Found(kCounter, "SuccessfulMirrorCount").type, ValueType::Qword);
    Found(kCounter, "FeedbackPromptShown", ReadStatus::NotFound);
    Found("Software\\Other", "ShowVideoInfo", ReadStatus::NotFound);

    struct stat info {};
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: owner only, for the file and
    // below for its folder.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(path_.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(SettingsStoreTest, OtherSectionsAndValuesSurviveAWrite) {
    fs::create_directories(path_.parent_path());
    std::ofstream(path_) << "# kept by hand\n[Software\\Other]\nName=sz:left alone\n[" << kApp
                         << "]\nPerformancePriority=dword:1\nShowVideoInfo=dword:0\n";
    // Changes one value from 0 to 1; its neighbour in the same section and the other section must
    // come through.
    ASSERT_EQ(store_.Write(kApp, {{"ShowVideoInfo", Dword(1)}}), 0);
    EXPECT_EQ(Found("Software\\Other", "Name").text, "left alone");
    EXPECT_EQ(Found(kApp, "PerformancePriority").number, 1u);
    EXPECT_EQ(Found(kApp, "ShowVideoInfo").number, 1u);
}

TEST_F(SettingsStoreTest, AFileThatDoesNotParseIsAnErrorAndIsLeftAlone) {
    fs::create_directories(path_.parent_path());
    // The last line has no "=", so the whole file fails to parse, although the value before it is
    // well formed.
    const std::string garbage = std::string("[") + kApp + "]\nShowVideoInfo=dword:1\nthis is not a setting\n";
    std::ofstream(path_) << garbage;
    Found(kApp, "ShowVideoInfo", ReadStatus::Error);
    // Refused with 13 instead of starting a new file, which would throw away what the user had.
    // The comparison below is byte for byte.
    EXPECT_EQ(store_.Write(kApp, {{"ShowVideoInfo", Dword(0)}}), 13);
    EXPECT_EQ(ReadFile(path_), garbage);
}

TEST_F(SettingsStoreTest, AFileWhereTheFolderMustBeFailsWithPathNotFound) {
    // Creates "config" only, then puts a plain file where the "PondrellScreen" folder belongs.
    // Reading treats that as nothing stored; writing fails with 3.
    fs::create_directories(path_.parent_path().parent_path());
    std::ofstream(path_.parent_path()) << "in the way";
    SettingValue value;
    EXPECT_EQ(store_.Find(kApp, "ShowVideoInfo", value), ReadStatus::NotFound);
    EXPECT_EQ(store_.Write(kApp, {{"ShowVideoInfo", Dword(1)}}), 3);
}

TEST_F(SettingsStoreTest, ValuesThatCannotBeStoredAreRefusedWholesale) {
    ASSERT_EQ(store_.Write(kApp, {{"ShowVideoInfo", Dword(1)}}), 0);
    // The first value of the batch is fine, but the line break in the second would split its line
    // in the file. Neither may be stored, so ShowVideoInfo is still 1 at the end.
    EXPECT_NE(store_.Write(kApp, {{"ShowVideoInfo", Dword(0)}, {"Bad", Sz("two\nlines")}}), 0);
    // An "=" in the name would move the point where the line is split on reading.
    EXPECT_NE(store_.Write(kApp, {{"Bad=Name", Dword(0)}}), 0);
    // 2^32 is one more than a dword can hold.
    EXPECT_NE(store_.Write(kApp, {{"Huge", Dword(std::uint64_t{1} << 32)}}), 0);
    EXPECT_EQ(Found(kApp, "ShowVideoInfo").number, 1u);
}

// Eight threads write ten values each, 80 different names into one section. A write has to keep
// what the file already holds, so two overlapping writers without mutual exclusion could each save
// a copy lacking the other's value. That exclusion has to work between separate store objects.
TEST_F(SettingsStoreTest, ConcurrentWritersLoseNoValue) {
    std::vector<std::thread> writers;
    for (int thread = 0; thread < 8; ++thread) {
        // The thread number is captured by value, because the loop changes its variable while the
        // threads run.
        writers.emplace_back([this, thread] {
            SettingsFileStore store(path_.string());  // a store object of its own, as separate callers have
            for (int round = 0; round < 10; ++round) {
                const std::string name = "Value" + std::to_string(thread) + "_" + std::to_string(round);
                EXPECT_EQ(store.Write(kApp, {{name, Dword(static_cast<std::uint64_t>(round))}}), 0);
            }
        });
    }
    for (auto& writer : writers) writer.join();
    for (int thread = 0; thread < 8; ++thread) {
        for (int round = 0; round < 10; ++round) {
            EXPECT_EQ(Found(kApp, "Value" + std::to_string(thread) + "_" + std::to_string(round)).number,
                      static_cast<std::uint64_t>(round));
        }
    }
}

TEST(SettingsStorePath, LiesInTheUserConfigFolder) {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // Copied into a string, because the pointer from getenv may not survive the setenv below.
    const std::string saved = old ? old : "";
    ::setenv("XDG_CONFIG_HOME", "/srv/cfg", 1);
    EXPECT_EQ(SettingsFileStore::DefaultPath(), "/srv/cfg/PondrellScreen/settings.conf");
    // A variable that was unset is unset again, not left empty, so later tests in the process find
    // the environment as it was.
    if (old) {
        ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
}

}  // namespace
