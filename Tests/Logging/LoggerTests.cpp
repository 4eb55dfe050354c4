/*
 * Checks the file logger from outside, by comparing the bytes of its day files and the texts sent
 * to the debug output with expected records. The fixture gives its tests a folder under /tmp, a
 * clock set by hand and a capturing sink, and Options passes folder and clock to the logger.
 * Logged text stays in memory until a write-out, so a test logs, then calls Flush or destroys the
 * logger, and then reads the files. Writer thread tests poll the file instead. Cases that change
 * resource limits, unset variables or end a process run in a child.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Logging/Logger.h"
#include "Platform/Debug/DebugOutput.h"
#include "Support/ChildProcess.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kFailureText[] =
    " [Pondrell Screen][Log] Cannot write log file; pending data retained until buffer capacity is "
    "reached.\r\n";

// Collects each text as one entry, so the tests can count reports and look at their order. The
// lock lets a text arrive from another thread, such as a logger's writer, while the test reads.
class CapturingSink : public Platform::Debug::IDebugSink {
public:
    void Write(std::string_view text) noexcept override {
        std::lock_guard lock(mutex_);
        texts_.emplace_back(text);
    }
    std::vector<std::string> Texts() {
        std::lock_guard lock(mutex_);
        return texts_;
    }
    int CountContaining(const std::string& part) {
        int count = 0;
        for (const auto& text : Texts()) count += text.find(part) != std::string::npos ? 1 : 0;
        return count;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> texts_;
};

// A UTC calendar time as a system clock reading (the fixture runs with TZ=UTC).
Clock::time_point At(int year, int month, int day, int hour, int minute, int second) {
    std::tm utc{};
    utc.tm_year = year - 1900;
    utc.tm_mon = month - 1;
    utc.tm_mday = day;
    utc.tm_hour = hour;
    utc.tm_min = minute;
    utc.tm_sec = second;
    return Clock::from_time_t(::timegm(&utc));
}

// A missing or unreadable file gives an empty string, not a failure, so a comparison with ""
// cannot tell an absent file from an empty one. Binary mode keeps each CR and LF as written.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Uses lstat so that a symbolic link reports its own mode and not its target's. The mask drops the
// file type bits and leaves the permission bits, for example 0600.
unsigned ModeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Day files are named and stamped in local time, hence TZ is UTC before a logger exists: At(2026,
// 3, 1, 14, 5, 9) then gives the stamp "03 01 14 05 09" and the file for 2026-03-01, whatever the
// machine's zone.
class FileLoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        char pattern[] = "/tmp/pondrell-logger-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        folder_ = root_ / "Logs";
        SetTime(At(2026, 3, 1, 14, 5, 9));
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    void SetTime(Clock::time_point time) { now_.store(time.time_since_epoch().count()); }

    Logging::LoggerOptions Options(std::size_t capacity = 1 << 20, bool debugOutput = false) {
        Logging::LoggerOptions options;
        options.directory = folder_.wstring();
        options.capacity = capacity;
        // Long enough that the writer thread never runs during a test.
        options.flushInterval = std::chrono::hours(1);
        // The callable keeps a pointer to the fixture, so a logger must not outlive it; loggers
        // held as locals of a test body are gone before TearDown. now_ is atomic because the
        // writer thread may read the clock too.
        options.clock = [this] { return Clock::time_point(Clock::duration(now_.load())); };
        options.debugOutput = debugOutput;
        return options;
    }

    std::unique_ptr<Logging::ILogger> Make(std::size_t capacity = 1 << 20, bool debugOutput = false) {
        return Logging::CreateFileLogger(Options(capacity, debugOutput));
    }

    fs::path DayFile(const std::string& date) const { return folder_ / ("PondrellScreenWin-" + date + ".log"); }

    fs::path root_;
    fs::path folder_;
    std::atomic<Clock::rep> now_{0};
    CapturingSink sink_;
    // Declared after sink_, so it is built from a sink that exists and destroyed before that sink
    // is.
    Platform::Debug::ScopedSink scopedSink_{sink_};
};

// --- Splitting and chunking -------------------------------------------------------------

struct SplitCase {
    const char* name;
    std::string message;
    std::string written;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name on a
// failure instead of the raw bytes of the struct.
void PrintTo(const SplitCase& testCase, std::ostream* out) { *out << testCase.name; }

class LineSplittingTest : public FileLoggerTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(LineSplittingTest, WritesOneStampedRecordPerLine) {
    auto logger = Make();
    logger->Log(GetParam().message);
    ASSERT_TRUE(logger->Flush());
    EXPECT_EQ(ReadText(DayFile("2026-03-01")), GetParam().written);
}

// The cases fix the splitting rules. An LF ends a line and does not open another, so "\n" is one
// empty record and "" is none. One CR directly before an LF or at the end of the message is
// removed, while a CR inside a line stays. An empty line still gets its stamp, which ends in a
// space.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineSplittingTest,
    ::testing::Values(
        SplitCase{"Empty", "", ""},
        SplitCase{"OneLf", "\n", "03 01 14 05 09 \r\n"},
        SplitCase{"NoTrailingLf", "[Pondrell Screen][Network] network ready",
                  "03 01 14 05 09 [Pondrell Screen][Network] network ready\r\n"},
        SplitCase{"EmptyMiddleLine", "a\n\nb", "03 01 14 05 09 a\r\n03 01 14 05 09 \r\n03 01 14 05 09 b\r\n"},
        SplitCase{"CrLfStripped", "abc\r\n", "03 01 14 05 09 abc\r\n"},
        SplitCase{"LastLineCrStripped", "x\r\ny\r", "03 01 14 05 09 x\r\n03 01 14 05 09 y\r\n"},
        SplitCase{"InnerCrKept", "a\rb\n", "03 01 14 05 09 a\rb\r\n"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(FileLoggerTest, CutsALongLineIntoStampedChunksThatFitTheCapacity) {
    // Capacity 128 leaves 128 - 15 (stamp) - 2 (CR LF) = 111 bytes per chunk.
    auto logger = Make(128);
    // The line has 227 characters, cut into 111, 111 and 5. A full chunk with stamp and CR LF is
    // exactly 128 bytes, so it fills the whole buffer and the next chunk can go in only after a
    // write-out. A different letter for each chunk would show one lost, repeated or out of place.
    const std::string line = std::string(111, 'a') + std::string(111, 'b') + std::string(5, 'c');
    logger->Log(line + "\nnext");
    ASSERT_TRUE(logger->Flush());
    const std::string stamp = "03 01 14 05 09 ";
    EXPECT_EQ(ReadText(DayFile("2026-03-01")), stamp + std::string(111, 'a') + "\r\n" + stamp +
                                                   std::string(111, 'b') + "\r\n" + stamp + "ccccc\r\n" +
                                                   stamp + "next\r\n");
}

TEST_F(FileLoggerTest, LinesEitherSideOfMidnightGoToTwoDayFilesInOneWriteOut) {
    auto logger = Make();
    SetTime(At(2026, 2, 28, 23, 59, 59));
    logger->Log("before");
    SetTime(At(2026, 3, 1, 0, 0, 0));
    logger->Log("after");
    EXPECT_FALSE(fs::exists(DayFile("2026-02-28")));
    ASSERT_TRUE(logger->Flush());
    EXPECT_EQ(ReadText(DayFile("2026-02-28")), "02 28 23 59 59 before\r\n");
    EXPECT_EQ(ReadText(DayFile("2026-03-01")), "03 01 00 00 00 after\r\n");
}

TEST_F(FileLoggerTest, AppendsToAnExistingDayFileAndWritesPendingTextOnDestruction) {
    fs::create_directories(folder_);
    WriteText(DayFile("2026-03-01"), "earlier\r\n");
    // The logger is a temporary, destroyed at the end of this statement. No Flush is called, so
    // the line can only reach the file through the destructor.
    Make()->Log("later");
    EXPECT_EQ(ReadText(DayFile("2026-03-01")), "earlier\r\n03 01 14 05 09 later\r\n");
}

// The writer sleeps while nothing is pending and writes out one interval after a line came,
// each time a line comes after an idle spell.
TEST_F(FileLoggerTest, WriterThreadWritesPendingTextAfterTheInterval) {
    auto options = Options();
    options.flushInterval = std::chrono::milliseconds(5);
    auto logger = Logging::CreateFileLogger(std::move(options));
    const std::string first = "03 01 14 05 09 soon\r\n";
    const std::string second = "03 01 14 05 09 again\r\n";
    std::string written;
    // The writer creates the file before its one write of the record: wait for the write.
    auto waitForSize = [&](std::uintmax_t size) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::error_code error;
        // file_size returns the largest uintmax_t on an error, which is not below size, so the
        // error itself must also keep the loop going while the file does not exist yet. After 20
        // seconds the loop gives up and the comparison shows what was there.
        while (fs::file_size(DayFile("2026-03-01"), error) < size || error) {
            if (std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return ReadText(DayFile("2026-03-01"));
    };
    logger->Log("soon");
    EXPECT_EQ(waitForSize(first.size()), first);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // some idle intervals
    logger->Log("again");
    EXPECT_EQ(waitForSize(first.size() + second.size()), first + second);
}

// --- The day-file limit -----------------------------------------------------------------

class DayFileLimitTest : public FileLoggerTest {
protected:
    // Small enough to fill with a few records: a record is 57 bytes and the notice 124, so 400 -
    // 124 = 276 bytes hold four records, 228 bytes, and a fifth would need 285.
    static constexpr std::size_t kLimit = 400;
    // 15 (stamp) + 40 + 2 (CR LF) = 57 bytes a record.
    static std::string Line(char letter) { return std::string(40, letter); }
    static std::string Record(char letter) { return "03 01 14 05 09 " + Line(letter) + "\r\n"; }
    static std::string Notice(const std::string& stamp = "03 01 14 05 09") {
        return stamp + " [Pondrell Screen][Log] day file reached its size limit limitBytes=400: later lines of this "
                       "day are left out\r\n";
    }

    std::unique_ptr<Logging::ILogger> MakeLimited(bool debugOutput = false, std::size_t limit = kLimit) {
        auto options = Options(1 << 20, debugOutput);
        options.dayFileLimit = limit;
        return Logging::CreateFileLogger(std::move(options));
    }
};

// Records fit while they leave room for the notice; the one that does not is replaced by it,
// and later ones are left out (also across write-outs and from a new logger, as after a
// restart). The debug output still receives every record.
TEST_F(DayFileLimitTest, ADayFileStopsAtTheLimitWithOneLineSayingSo) {
    const std::size_t room = kLimit - Notice().size();
    const std::size_t fitting = room / Record('a').size();
    ASSERT_GE(fitting, 2U);
    auto logger = MakeLimited(/*debugOutput=*/true);
    std::string expected;
    for (std::size_t i = 0; i < fitting; ++i) {
        logger->Log(Line(static_cast<char>('a' + i)));
        expected += Record(static_cast<char>('a' + i));
        if (i == 0) {
            ASSERT_TRUE(logger->Flush());  // the bound counts written and pending bytes alike
        }
    }
    logger->Log(Line('x'));
    logger->Log(Line('y'));
    expected += Notice();
    ASSERT_TRUE(logger->Flush());
    EXPECT_EQ(ReadText(DayFile("2026-03-01")), expected);
    EXPECT_LE(fs::file_size(DayFile("2026-03-01")), kLimit);
    EXPECT_EQ(sink_.CountContaining(Line('y')), 1) << "a line left out still reaches the debug output";
    EXPECT_EQ(sink_.CountContaining("day file reached its size limit"), 1);

    // The first logger is destroyed before the next one opens the same day. The file then holds
    // 228 + 124 = 352 bytes, too many for another record or a second notice, so the new logger
    // must learn this from what is on disk and add nothing.
    logger.reset();
    MakeLimited()->Log(Line('z'));
    EXPECT_EQ(ReadText(DayFile("2026-03-01")), expected) << "a full file stays as it is after a restart";

    SetTime(At(2026, 3, 2, 0, 0, 1));
    auto nextDay = MakeLimited();
    nextDay->Log(Line('n'));
    ASSERT_TRUE(nextDay->Flush());
    EXPECT_EQ(ReadText(DayFile("2026-03-02")), "03 02 00 00 01 " + Line('n') + "\r\n");
}

// What an earlier run wrote today counts towards the limit.
TEST_F(DayFileLimitTest, AnEarlierRunsTextCountsTowardsTheLimit) {
    fs::create_directories(folder_);
    // This is 218 bytes. With the first record and room for the notice that makes 218 + 57 + 124 =
    // 399, just inside 400. The second record would make 456, so the notice takes its place.
    const std::string earlier(kLimit - Notice().size() - Record('a').size() - 1, '.');
    WriteText(DayFile("2026-03-01"), earlier);
    auto logger = MakeLimited();
    logger->Log(Line('a'));
    logger->Log(Line('b'));
    ASSERT_TRUE(logger->Flush());
    EXPECT_EQ(ReadText(DayFile("2026-03-01")), earlier + Record('a') + Notice());
}

// Lines a limit covers take room from half the bound (counted with an allowance for their
// owner's tag, so the part holds fewer of them than its bytes suggest); once it is taken they
// are refused, one line says so, and other lines still go in up to the whole bound.
TEST_F(DayFileLimitTest, LimitedLinesStopAtTheirPartAndOtherLinesStillGoIn) {
    const std::string limitedNotice =
        "03 01 14 05 09 [Pondrell Screen][Log] lines other hosts cause reached their part of the day file "
        "limitBytes=200: later such lines of this day are left out\r\n";
    const std::string shortLine(10, 's');
    auto logger = MakeLimited();
    std::string expected;
    std::size_t taken = 0;
    // Room is taken before Log, which is given nothing that marks a line as limited. Each record
    // is 15 + 10 + 2 = 27 bytes, so at most 7 fit in the 200-byte part even without the allowance.
    // The bound of 10 ends the test if room were never refused.
    while (logger->TakeLimitedRoom(shortLine.size())) {
        ASSERT_LT(++taken, 10U);
        logger->Log(shortLine);
        expected += "03 01 14 05 09 " + shortLine + "\r\n";
    }
    EXPECT_GE(taken, 1U);
    EXPECT_LE(expected.size(), kLimit / 2);
    EXPECT_FALSE(logger->TakeLimitedRoom(1)) << "the part stays taken";
    logger->Log(Line('u'));
    expected += limitedNotice + Record('u');
    ASSERT_TRUE(logger->Flush());
    EXPECT_EQ(ReadText(DayFile("2026-03-01")), expected);

    SetTime(At(2026, 3, 2, 0, 0, 1));
    EXPECT_TRUE(logger->TakeLimitedRoom(shortLine.size())) << "the next day's file has its own part";
}

// After a restart, what the day file holds already counts as limited lines (which of its
// bytes were is not known): the other lines' half stays theirs whatever the earlier run wrote.
TEST_F(DayFileLimitTest, AnEarlierRunsTextCountsAsLimitedLines) {
    // Room for the notices and a line past the limited part.
    constexpr std::size_t kLargerLimit = 1000;
    struct Case {
        std::size_t earlierBytes;
        bool room;
    };
    // Half of 1000 is 500. An empty file has room; 480 bytes leave 20, too few for a record of 10
    // characters with stamp and CR LF, 27 bytes; 600 are past the half. In each case a 57-byte
    // unlimited record still fits under 1000.
    for (const Case& c : {Case{0, true}, Case{kLargerLimit / 2 - 20, false}, Case{kLargerLimit / 2 + 100, false}}) {
        SCOPED_TRACE(c.earlierBytes);
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        const std::string earlier(c.earlierBytes, '.');
        WriteText(DayFile("2026-03-01"), earlier);
        auto logger = MakeLimited(false, kLargerLimit);
        EXPECT_EQ(logger->TakeLimitedRoom(10), c.room);
        logger->Log(Line('a'));
        ASSERT_TRUE(logger->Flush());
        EXPECT_THAT(ReadText(DayFile("2026-03-01")), HasSubstr(Record('a'))) << "a line no limit covers goes in";
    }
}

// A logger without a day-file bound has room for every limited line.
TEST_F(FileLoggerTest, WithoutADayFileBoundLimitedLinesAlwaysHaveRoom) {
    auto logger = Make();
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(logger->TakeLimitedRoom(1000));
}

// --- Failures ---------------------------------------------------------------------------

TEST_F(FileLoggerTest, FullBufferWithFailingWriteOutDropsTheRecordAndReportsOncePerFailurePeriod) {
    // The day file is a symbolic link, which the logger refuses to open.
    auto logger = Make(128, /*debugOutput=*/true);
    const fs::path target = root_ / "elsewhere";
    // The link points to a path that does not exist, so following it would create the target; the
    // check further down that it is still absent shows the link was not followed.
    fs::create_symlink(target, DayFile("2026-03-01"));

    const std::string first(90, '1');  // 15 + 90 + 2 = 107 bytes: fits
    const std::string second(90, '2');  // 107 + 107 > 128: write-out first, which fails
    const std::string third(90, '3');
    // The first line becomes pending. The second and third each need a write-out for room, and as
    // it fails they are dropped, while the first stays. Two failures in a row give one report.
    logger->Log(first);
    logger->Log(second);
    logger->Log(third);
    EXPECT_EQ(sink_.CountContaining(kFailureText), 1);
    EXPECT_EQ(sink_.CountContaining(second), 1) << "a dropped record still reaches the debug output";
    EXPECT_FALSE(logger->Flush());
    EXPECT_EQ(sink_.CountContaining(kFailureText), 1);
    EXPECT_FALSE(fs::exists(target));

    fs::remove(DayFile("2026-03-01"));
    ASSERT_TRUE(logger->Flush());
    EXPECT_EQ(ReadText(DayFile("2026-03-01")), "03 01 14 05 09 " + first + "\r\n");

    // The good write-out re-armed the message.
    fs::remove(DayFile("2026-03-01"));
    fs::create_symlink(target, DayFile("2026-03-01"));
    logger->Log("again");
    EXPECT_FALSE(logger->Flush());
    EXPECT_EQ(sink_.CountContaining(kFailureText), 2);
    const std::string report = sink_.Texts().back();
    EXPECT_EQ(report, "03 01 14 05 09" + std::string(kFailureText));
}

TEST_F(FileLoggerTest, FolderThatCannotBeCreatedKeepsTextPendingUntilItCan) {
    WriteText(folder_, "a regular file where the folder should be");
    // Construction does not throw although a regular file blocks the folder's path. The later
    // Flush fails in the same failure period, so it adds no report, and once the file is gone
    // Flush creates the folder itself before writing.
    auto logger = Make();
    EXPECT_EQ(sink_.CountContaining(kFailureText), 1) << "construction reports the failed folder once";
    logger->Log("kept");
    EXPECT_FALSE(logger->Flush());
    EXPECT_EQ(sink_.CountContaining(kFailureText), 1);

    fs::remove(folder_);
    ASSERT_TRUE(logger->Flush());
    EXPECT_EQ(ReadText(DayFile("2026-03-01")), "03 01 14 05 09 kept\r\n");
}

TEST_F(FileLoggerTest, CreatesPrivateFoldersAndFiles) {
    ::umask(022);
    // Set before Make, because Options reads folder_. Umask 022 alone would leave new folders at
    // 0755 and files at 0644 with the usual modes, so 0700 and 0600 show that the logger asks for
    // private modes, also for the parent folders it creates.
    folder_ = root_ / "state" / "PondrellScreen" / "Logs";
    auto logger = Make();
    logger->Log("private");
    ASSERT_TRUE(logger->Flush());
    EXPECT_EQ(ModeOf(root_ / "state"), 0700U);
    EXPECT_EQ(ModeOf(root_ / "state" / "PondrellScreen"), 0700U);
    EXPECT_EQ(ModeOf(folder_), 0700U);
    EXPECT_EQ(ModeOf(DayFile("2026-03-01")), 0600U);
}

// A write cut short by the file-size limit keeps exactly the unwritten rest pending. Runs in
// a child process because the limit and the ignored SIGXFSZ are process-wide.
TEST_F(FileLoggerTest, ShortWriteKeepsOnlyTheUnwrittenRestPending) {
    const fs::path file = DayFile("2026-03-01");
    const std::string first = "03 01 14 05 09 " + std::string(40, 'a') + "\r\n";   // 57 bytes
    const std::string second = "03 01 14 05 09 " + std::string(40, 'b') + "\r\n";  // 57 bytes
    // Exit codes 10 to 15 tell which step failed. std::_Exit skips destructors, exit handlers and
    // TearDown, so the child neither writes out pending text on its way out nor removes the
    // folder.
    auto child = [&] {
        // Without this a write past the limit would end the process by signal. With the signal
        // ignored, write fails with EFBIG instead, an error the logger can handle.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        const rlim_t original = limit.rlim_cur;
        auto logger = Make();
        limit.rlim_cur = 60;  // the second record stops after 3 of its bytes
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(10);
        logger->Log(std::string(40, 'a'));
        logger->Log(std::string(40, 'b'));
        if (logger->Flush()) std::_Exit(11);
        // The limit of 60 lets through the 57 bytes of the first record and 3 of the second. The
        // Flush after the limit is raised must go on at the fourth byte; starting the record again
        // would leave those 3 bytes in the file twice.
        if (ReadText(file) != first + second.substr(0, 3)) std::_Exit(12);
        limit.rlim_cur = original;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(13);
        if (!logger->Flush()) std::_Exit(14);
        if (ReadText(file) != first + second) std::_Exit(15);
        std::_Exit(0);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// --- Pruning and listing ----------------------------------------------------------------

class PruneTest : public FileLoggerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PruneTest, DeletesOnlyDayFilesOlderThanFourDays) {
    const bool byListing = GetParam();
    SetTime(At(2026, 2, 26, 9, 0, 0));  // nothing of the set below is old yet
    auto logger = Make();
    const std::vector<std::string> dayFiles = {"2026-02-23", "2026-02-24", "2026-02-25", "2026-02-28",
                                               "2026-03-01"};
    for (const auto& date : dayFiles) WriteText(DayFile(date), date);
    const std::vector<fs::path> others = {
        folder_ / "PondrellScreenWin-2026-2-24.log", folder_ / "pondrellscreenwin-2026-02-20.log",
        folder_ / "PondrellScreenWin-2026-02-20.txt", folder_ / "PondrellScreenWin-2026-02-20.logx"};
    for (const auto& other : others) WriteText(other, "other");
    fs::create_directory(DayFile("2026-02-19"));                 // a folder named like a day file
    WriteText(root_ / "target", "linked");
    fs::create_symlink(root_ / "target", DayFile("2026-02-18"));  // a link named like one

    // Four days before March 1 is February 25, as 2026 has no February 29, so that file is just
    // young enough. February 24 is five days back and goes.
    SetTime(At(2026, 3, 1, 14, 5, 9));
    logger->Log("pending");
    if (byListing) {
        // The list is in date order, holds neither the near misses nor the folder nor the link,
        // and leaves out what was deleted. The pending line is in no file yet: today's file still
        // holds only its date.
        EXPECT_THAT(logger->ListLogFiles(),
                    ElementsAre(DayFile("2026-02-25"), DayFile("2026-02-28"), DayFile("2026-03-01")));
        EXPECT_EQ(ReadText(DayFile("2026-03-01")), "2026-03-01") << "listing writes nothing";
    } else {
        ASSERT_TRUE(logger->Flush());
    }
    EXPECT_FALSE(fs::exists(DayFile("2026-02-23")));
    EXPECT_FALSE(fs::exists(DayFile("2026-02-24")));
    EXPECT_TRUE(fs::exists(DayFile("2026-02-25")));
    EXPECT_TRUE(fs::exists(DayFile("2026-02-28")));
    for (const auto& other : others) EXPECT_TRUE(fs::exists(other)) << other;
    EXPECT_TRUE(fs::is_directory(DayFile("2026-02-19")));
    EXPECT_TRUE(fs::is_symlink(DayFile("2026-02-18")));
    EXPECT_EQ(sink_.CountContaining(kFailureText), 0);
}

INSTANTIATE_TEST_SUITE_P(Triggers, PruneTest, ::testing::Bool(),
                         [](const auto& testCase) { return testCase.param ? "Listing" : "WriteOut"; });

// --- Options and the process-wide entry points ------------------------------------------

TEST_F(FileLoggerTest, RejectsInvalidOptions) {
    std::vector<std::pair<const char*, Logging::LoggerOptions>> cases;
    cases.emplace_back("empty folder", Options());
    cases.back().second.directory.clear();
    cases.emplace_back("capacity 127", Options(127));
    cases.emplace_back("zero interval", Options());
    cases.back().second.flushInterval = std::chrono::milliseconds(0);
    cases.emplace_back("negative interval", Options());
    cases.back().second.flushInterval = std::chrono::milliseconds(-1);
    cases.emplace_back("no clock", Options());
    cases.back().second.clock = nullptr;
    // Each case starts from valid options and spoils one of them, so the exception can be put down
    // to that one. An exception of another type leaves the loop and fails the test.
    for (auto& [name, options] : cases) {
        try {
            Logging::CreateFileLogger(std::move(options));
            ADD_FAILURE() << name << ": no exception";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "Invalid log options") << name;
        }
    }
    auto smallest = Options(128);
    smallest.flushInterval = std::chrono::milliseconds(1);
    EXPECT_NO_THROW(Logging::CreateFileLogger(std::move(smallest)));
}

// EXPECT_EXIT compares what the child wrote to standard error. Writing straight to the descriptor
// leaves nothing in a buffer that std::_Exit would discard.
class StderrSink : public Platform::Debug::IDebugSink {
public:
    void Write(std::string_view text) noexcept override {
        [[maybe_unused]] auto written = ::write(STDERR_FILENO, text.data(), text.size());
    }
};

// In a child process: the process-wide logger cannot be made without a folder, and that must
// not be remembered by the parent's later tests.
TEST(ProcessLogger, LogWithoutAUsableFolderReportsLoggerUnavailableAndThrowsNothing) {
    auto child = [] {
        ::unsetenv("XDG_STATE_HOME");
        ::unsetenv("HOME");
        StderrSink sink;
        Platform::Debug::ScopedSink scoped(sink);
        Logging::Log("[Pondrell Screen][Test] lost");
        Logging::Log("[Pondrell Screen][Test] lost again");
        std::_Exit(Logging::GetLogDirectory().empty() ? 0 : 1);
    };
    // Each Log call reports anew, so two lines are expected. The digits are matched by pattern
    // because no test clock is passed to the process-wide logger, and the anchors allow no other
    // output.
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0),
                "^[0-9]{2} [0-9]{2} [0-9]{2} [0-9]{2} [0-9]{2} \\[Pondrell Screen\\]\\[Log\\] Logger "
                "unavailable\r\n[0-9 ]{14} \\[Pondrell Screen\\]\\[Log\\] Logger unavailable\r\n$");
}

TEST_F(FileLoggerTest, ProcessExitsCleanlyWhileADetachedThreadKeepsLogging) {
    const std::string state = "XDG_STATE_HOME=" + root_.string();
    // Whether the exit meets the thread inside a Log call depends on timing, so several runs give
    // it more chances. Without arguments the probe takes its ExitWhileLogging path.
    for (int run = 0; run < 5; ++run) {
        char* argv[] = {const_cast<char*>(LOGGER_EXIT_PROBE), nullptr};
        char* envp[] = {const_cast<char*>(state.c_str()), const_cast<char*>("TZ=UTC"), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(::posix_spawn(&pid, LOGGER_EXIT_PROBE, nullptr, nullptr, argv, envp), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "run " << run << " ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    const auto logs = root_ / "PondrellScreen" / "Logs";
    ASSERT_TRUE(fs::is_directory(logs));
    std::string written;
    for (const auto& entry : fs::directory_iterator(logs)) written += ReadText(entry.path());
    EXPECT_THAT(written, HasSubstr("[Pondrell Screen][Test] detached thread still logging\r\n"))
        << "the exit handler writes what is pending";
}

// A line is in the day file within seconds, with nothing but the logger's own writer to put
// it there: a process killed then leaves it behind.
TEST_F(FileLoggerTest, ALineReachesTheDayFileOfAProcessKilledSecondsLater) {
    const std::string line = "[Pondrell Screen][Test] logged before SIGKILL";
    TestSupport::ChildProcess probe({"/usr/bin/env", "XDG_STATE_HOME=" + root_.string(), "TZ=UTC", LOGGER_EXIT_PROBE,
                                     "--log-and-wait", line});
    ASSERT_EQ(probe.ReadLine(std::chrono::seconds(30)), std::optional<std::string>("logged"));
    const auto logged = std::chrono::steady_clock::now();
    const auto logs = root_ / "PondrellScreen" / "Logs";
    auto written = [&] {
        std::string text;
        std::error_code error;
        // The folder may not exist on the first polls, so the calls that take an error code are
        // used and an error just means not yet. Looking for the line with its CR LF accepts only a
        // complete record.
        for (fs::directory_iterator it(logs, error), end; !error && it != end; it.increment(error)) {
            text += ReadText(it->path());
        }
        return text.find(line + "\r\n") != std::string::npos;
    };
    // Far below the old ten minutes, far above the 2 s a busy machine may stretch.
    const auto deadline = logged + std::chrono::seconds(30);
    while (!written() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto took = std::chrono::steady_clock::now() - logged;
    std::cout << "[ figure   ] logged to on disk: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms" << std::endl;
    probe.Kill();
    // Looks once more after the kill, so the test rests on what the killed process left in the
    // file.
    EXPECT_TRUE(written());
}

}  // namespace
