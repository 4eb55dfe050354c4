// Tests of the usage reporter's marker files, event ids and dates.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "App/Web/UsageState.h"
#include "Support/TempFolder.h"

namespace {

using namespace std::chrono;

// The parameters hide the chrono types of the same names, so the types are written with their full
// namespace.
system_clock::time_point Utc(int year, unsigned month, unsigned day, int hour, int minute, int second) {
    const sys_days date = std::chrono::year(year) / std::chrono::month(month) / std::chrono::day(day);
    return system_clock::time_point(date) + hours(hour) + minutes(minute) + seconds(second);
}

struct DateCase {
    system_clock::time_point now;
    const char* expected;
};

class UsageDateTest : public ::testing::TestWithParam<DateCase> {};

// The function takes a UTC instant and has to add eight hours before cutting it to a date.
TEST_P(UsageDateTest, CountsDaysInUtcPlusEight) {
    EXPECT_EQ(Screen::UsageDateString(GetParam().now), GetParam().expected);
}

// 15:59:59 UTC is 23:59:59 at UTC+08:00 and keeps its date; one second later is midnight and the
// next day. The other cases carry that step over a year's end and into a leap day.
INSTANTIATE_TEST_SUITE_P(Cases, UsageDateTest,
                         ::testing::Values(DateCase{Utc(2024, 1, 1, 15, 59, 59), "2024-01-01"},
                                           DateCase{Utc(2024, 1, 1, 16, 0, 0), "2024-01-02"},
                                           DateCase{Utc(2023, 12, 31, 16, 0, 0), "2024-01-01"},
                                           DateCase{Utc(2024, 2, 28, 16, 0, 0), "2024-02-29"}));

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class CreateStateFileTest : public ::testing::Test {
protected:
    TestSupport::TempFolder folder_;
};

TEST_F(CreateStateFileTest, WritesTheIdWithPrivateModesAndReportsAnExistingFile) {
    const auto path = folder_.Path() / "PondrellScreen" / "win-host" / "2024-01-01.id";
    // Starts as true, so the check below proves that the function itself clears it.
    bool existed = true;
    ASSERT_TRUE(Screen::CreateStateFile(path.wstring(), "id-1", existed));
    EXPECT_FALSE(existed);
    EXPECT_EQ(ReadFile(path), "id-1\r\n");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file-type bits that stat puts in the same field.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(path.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // An existing file is a success with `existed` set, and the first id stays. A caller must look
    // at both results to know whether it created the marker.
    ASSERT_TRUE(Screen::CreateStateFile(path.wstring(), "id-2", existed));
    EXPECT_TRUE(existed);
    EXPECT_EQ(ReadFile(path), "id-1\r\n");
}

TEST_F(CreateStateFileTest, RefusesEmptyPathOrIdAndAFileWhereAFolderMustBe) {
    bool existed = true;
    EXPECT_FALSE(Screen::CreateStateFile(L"", "id", existed));
    // Cleared even when the arguments are refused, so a failure cannot be mistaken for an existing
    // marker.
    EXPECT_FALSE(existed);
    const auto path = folder_.Path() / "first-launch.id";
    EXPECT_FALSE(Screen::CreateStateFile(path.wstring(), "", existed));
    EXPECT_FALSE(std::filesystem::exists(path));

    std::ofstream(folder_.Path() / "win-host") << "not a folder";
    EXPECT_FALSE(Screen::CreateStateFile((folder_.Path() / "win-host" / "2024-01-01.id").wstring(), "id", existed));
    EXPECT_FALSE(existed);
}

TEST_F(CreateStateFileTest, RemovesAFileThatCouldNotBeWrittenWhole) {
    const auto path = folder_.Path() / "first-launch.id";
    // The file-size limit fails the write (EFBIG); a child keeps it from this process.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default this signal would kill the child at the limit, before the write could return
        // its error.
        std::signal(SIGXFSZ, SIG_IGN);
        // The id and its line end need 12 bytes and only 2 fit, so a partial file exists when the
        // write fails. Left behind, it would pass for a valid marker on the next run.
        const rlimit limit{2, 2};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        bool existed = false;
        const bool created = Screen::CreateStateFile(path.wstring(), "0123456789", existed);
        ::_exit(created ? 1 : existed ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // The child's exit code carries its result: 1 for created, 2 for already existing, 0 for the
    // expected refusal.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
