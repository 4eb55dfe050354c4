// Tests of the bug report's mail command and its mailto fall-back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "App/Tray/BugReport.h"
#include "App/Tray/ShellOpen.h"
#include "Platform/Text/Utf.h"
#include "Support/Desktop/FakeTrayShell.h"
#include "Support/LogCapture.h"
#include "Support/TempFolder.h"

namespace {

using Platform::Process::IProcessRunner;
using Platform::Process::ProcessEnd;
using Platform::Process::SpawnProcessRunner;
using Screen::ITrayShell;

using FakeShell = TestSupport::FakeTrayShell;

// Counts runs so a test knows when every started program has been reported.
class CountingRunner final : public IProcessRunner {
public:
    // Raised before the program is handed on, so the two counts can't look equal while a start is
    // under way. Both are atomic because a program's end may be reported on another thread: one
    // test below only sleeps while it waits for the counts to meet.
    std::atomic<int> started{0};
    // Raised only after `done` has returned, so whatever `done` queued for the shell is already
    // there once this equals `started`. RunUntilIdle depends on that order.
    std::atomic<int> finished{0};

    // The callback keeps a plain `this`, so the runner has to outlive each program it started; the
    // fixture holds it until the test is over.
    void Run(const std::vector<std::string>& argv, Done done) override {
        ++started;
        inner_.Run(argv, [this, done = std::move(done)](ProcessEnd end) {
            done(end);
            ++finished;
        });
    }

private:
    SpawnProcessRunner inner_{std::chrono::seconds(5)};
};

// Stands in for the log: what Flush and ListLogFiles answer is set by the test, and messages are
// dropped. The listed paths are handed out as they are, without a look at the disk, so they need
// not exist.
class FakeLogger final : public Logging::ILogger {
public:
    bool flushResult = true;
    bool listThrows = false;
    std::vector<std::filesystem::path> files;
    int flushes = 0;

    void Log(const std::string&) override {}
    bool Flush() override {
        ++flushes;
        return flushResult;
    }
    std::vector<std::filesystem::path> ListLogFiles() override {
        if (listThrows) throw std::runtime_error("listing failed");
        return files;
    }
};

// How a fake program behaves. With `present` false no script is written and `exitCode` has no
// effect.
struct ProgramSetup {
    bool present;
    int exitCode;
};

// Runs the flow against shell scripts in a temporary folder that replaces PATH. Each script leaves
// its arguments in `calls`, where Calls reads them back, and the test's own thread plays the UI
// thread through RunUntilIdle. PATH belongs to the whole process, so TearDown puts it back for the
// tests that follow.
class BugReportFixture : public testing::Test {
protected:
    void SetUp() override {
        const char* path = std::getenv("PATH");
        // getenv gives null for an unset variable, and a std::string must not be built from null.
        oldPath_ = path == nullptr ? "" : path;
        std::filesystem::create_directory(folder_ / "bin");
        std::filesystem::create_directory(folder_ / "calls");
        // Only the fakes: a real mail program must never be reached.
        ::setenv("PATH", (folder_ / "bin").c_str(), 1);
    }
    void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }

    // A fake that records its arguments (NUL-separated, one file per call) and exits with the code.
    void Install(const std::string& name, ProgramSetup setup) {
        // Writing nothing is enough to make a program missing, since SetUp leaves no other folder
        // in PATH.
        if (!setup.present) return;
        const auto script = folder_ / "bin" / name;
        // The loop takes the first free number, so the first call writes name.0 and the second
        // name.1. NUL ends each argument because arguments may hold line breaks, as the mail body
        // does. The script names its folder by full path and needs no other program, as PATH
        // offers none. The stream is a temporary, closed at the end of this statement; a file
        // still open for writing could not be executed.
        std::ofstream(script) << "#!/bin/sh\nn=0\nwhile [ -e \"" << (folder_ / "calls").string() << "/" << name
                              << ".$n\" ]; do n=$((n+1)); done\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \""
                              << (folder_ / "calls").string() << "/" << name << ".$n\"\nexit " << setup.exitCode
                              << "\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }

    // Returns the recorded calls in the order they were made, each as its arguments without the
    // program's name. The first missing number ends the search, so a program that never ran gives
    // an empty list.
    std::vector<std::vector<std::string>> Calls(const std::string& name) const {
        std::vector<std::vector<std::string>> calls;
        for (int n = 0;; ++n) {
            std::ifstream file(folder_ / "calls" / (name + "." + std::to_string(n)), std::ios::binary);
            if (!file) return calls;
            const std::string text{std::istreambuf_iterator<char>(file), {}};
            std::vector<std::string> argv;
            // Relies on the NUL the script puts after each argument, the last one included.
            // "a\0b\0" has size 4: the first argument ends at 1, the second starts at 2 and ends
            // at 3, and start 4 stops the loop. An empty argument is kept as an empty string.
            for (std::size_t start = 0; start < text.size();) {
                const std::size_t end = text.find('\0', start);
                argv.push_back(text.substr(start, end - start));
                start = end + 1;
            }
            calls.push_back(argv);
        }
    }

    // Runs the UI thread's side until every program has been reported and handled.
    void RunUntilIdle() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end) {
            // Read before RunOne, not after. If all ends were reported first and the queue is then
            // found empty, nothing more can arrive. The other way round, a program could end
            // between the two checks and leave its task unhandled. A task that starts another
            // program makes RunOne return true, so the loop goes round again.
            const bool allReported = runner_->finished == runner_->started;
            if (!shell_->RunOne() && allReported) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // FAIL returns from this function only; the calling test goes on to its own checks.
        FAIL() << "the bug report flow did not end";
    }

    TestSupport::LogCapture log_;
    TestSupport::TempFolder folder_{"pondrell-bugreport"};
    std::string oldPath_;
    // Shared, so that a test can drop its reference in the middle of a flow and see through a weak
    // pointer whether anything else still holds the shell.
    std::shared_ptr<FakeShell> shell_ = std::make_shared<FakeShell>();
    std::shared_ptr<CountingRunner> runner_ = std::make_shared<CountingRunner>();
    FakeLogger logger_;
};

// One row: how the two programs behave, how many log files are listed, and what the user then
// sees. `logFiles` counts from the start of the test's two paths, so it may be 0 to 2.
struct FlowCase {
    const char* name;
    ProgramSetup mail;
    ProgramSetup open;
    std::size_t logFiles;
    bool fallback;      // the mailto link and the folder were opened
    const char* box;    // start of the box's text; empty: none
};

class BugReportFlow : public BugReportFixture, public testing::WithParamInterface<FlowCase> {};

TEST_P(BugReportFlow, MailOrFallback) {
    const FlowCase& c = GetParam();
    Install("xdg-email", c.mail);
    Install("xdg-open", c.open);
    const std::vector<std::string> all = {"/logs/PondrellScreenWin-2026-12-13.log", "/logs/PondrellScreenWin-2026-12-14.log"};
    for (std::size_t i = 0; i < c.logFiles; ++i) logger_.files.emplace_back(all[i]);
    Screen::SendBugReport(shell_, runner_, logger_, "1.5.0 beta");
    RunUntilIdle();

    EXPECT_EQ(logger_.flushes, 1);
    EXPECT_EQ(log_.Count("[Pondrell Screen][BugReport] Preparing log attachments"), 1u);
    // A missing program can't record a call, so its arguments are checked only when it is
    // installed. Exactly one call is expected, also when it fails: the mail command is not tried
    // again.
    if (c.mail.present) {
        std::vector<std::string> expected = {
            "--subject", "Pondrell Screen Linux 1.5.0 beta Bug Report", "--body",
            "Pondrell Screen for Linux\nVersion: 1.5.0 beta\n\nPlease describe the issue and steps to "
            "reproduce:\n\n\nRecent application logs are attached. Please review before sending."};
        // Each file brings its own --attach, and the address comes last. Two files give four
        // arguments between the body and the address; none gives none.
        for (std::size_t i = 0; i < c.logFiles; ++i) {
            expected.push_back("--attach");
            expected.push_back(all[i]);
        }
        expected.emplace_back("support@example.com");
        EXPECT_EQ(Calls("xdg-email"), std::vector<std::vector<std::string>>{expected});
    }
    const auto opens = Calls("xdg-open");
    if (c.fallback && c.open.present) {
        const std::string folder = Platform::Text::WideToUtf8(Logging::GetLogDirectory());
        // The order counts: the mail link first, then the log folder. Both are expected even where
        // the opener exits with 3, so a failed first open does not stop the second.
        EXPECT_EQ(opens, (std::vector<std::vector<std::string>>{
                             {"mailto:support@example.com?subject=Pondrell%20Screen%20Linux%201.5.0 beta%20Bug%20Report"
                              "&body=Version%3A%201.5.0 beta%0D%0APlease%20describe%20the%20issue%20and%20attach%20the"
                              "%20log%20files."},
                             {folder}}));
    } else {
        EXPECT_TRUE(opens.empty());
    }
    if (std::string(c.box).empty()) {
        EXPECT_TRUE(shell_->boxes.empty());
    } else {
        ASSERT_EQ(shell_->boxes.size(), 1u);
        // Searching backwards from position 0 can only match at 0, which makes this a test for a
        // prefix.
        EXPECT_EQ(shell_->boxes[0].text.rfind(c.box, 0), 0u) << shell_->boxes[0].text;
        EXPECT_EQ(shell_->boxes[0].caption, "Bug Report");
        EXPECT_EQ(shell_->boxes[0].icon, ITrayShell::BoxIcon::Information);
    }
}

const char* const kNoAttachments =
    "Your mail app does not support automatic log attachments. The log folder is open; please attach the log files "
    "to the email before sending.";
const char* const kNoMailApp =
    "No compatible mail app is available. Please send the files from the opened log folder to support@example.com "
    "and include the app version.";

// Mail exit code 0 ends the flow without a box; 3, 4 and a missing program all lead to the
// fall-back. The opener then decides the text: code 0 gives kNoAttachments, while code 3 or no
// opener gives kNoMailApp. The last row has `fallback` set, yet no opens are expected, as there is
// no script to record them.
INSTANTIATE_TEST_SUITE_P(
    Cases, BugReportFlow,
    testing::Values(FlowCase{"MailTakesIt", {true, 0}, {true, 0}, 2, false, ""},
                    FlowCase{"NoLogFiles", {true, 0}, {true, 0}, 0, false, ""},
                    FlowCase{"NoMailHandler", {true, 3}, {true, 0}, 2, true, kNoAttachments},
                    FlowCase{"MailFailed", {true, 4}, {true, 0}, 1, true, kNoAttachments},
                    FlowCase{"NothingWorks", {true, 3}, {true, 3}, 2, true, kNoMailApp},
                    FlowCase{"NoMailProgramNoOpener", {false, 0}, {false, 0}, 2, true, kNoMailApp}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The system's xdg-email makes the mailto address the mail program gets: each line break of
// the body arrives as one CR LF.
TEST_F(BugReportFixture, TheMailProgramGetsEachLineBreakOfTheBodyAsOneCrLf) {
    if (!std::filesystem::exists("/usr/bin/xdg-email")) GTEST_SKIP() << "xdg-utils is not installed";
    // xdg-email hands the finished address to a hook of this name, when there is one, and
    // reaches no mail program.
    Install("xdg-email-hook.sh", {true, 0});
    ::setenv("PATH", ((folder_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    // The system's xdg-email handles this path, not a fake that merely notes it, so the file
    // really exists.
    const auto logFile = folder_ / "PondrellScreenWin-2026-12-13.log";
    std::ofstream(logFile) << "a line\n";
    logger_.files.push_back(logFile);
    Screen::SendBugReport(shell_, runner_, logger_, "1.5.0");
    RunUntilIdle();

    const auto calls = Calls("xdg-email-hook.sh");
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].size(), 1u);
    const std::string& mailto = calls[0][0];
    const std::size_t body = mailto.find("&body=");
    ASSERT_NE(body, std::string::npos) << mailto;
    const std::size_t start = body + 6;
    // The body ends at the next '&' or, without one, at the end of the address, since substr cuts
    // an overlong count. The three line breaks after "reproduce:" must appear as exactly three
    // %0D%0A.
    EXPECT_EQ(mailto.substr(start, mailto.find('&', start) - start),
              "Pondrell%20Screen%20for%20Linux%0D%0AVersion%3A%201.5.0%0D%0A%0D%0APlease%20describe%20the%20issue%20"
              "and%20steps%20to%20reproduce%3A%0D%0A%0D%0A%0D%0ARecent%20application%20logs%20are%20attached.%20"
              "Please%20review%20before%20sending.");
    EXPECT_TRUE(shell_->boxes.empty());
}

// Two reports are sent, one per failure, and the boxes are checked in that order. Both programs
// are installed and would succeed, so `started` staying 0 comes from the flow itself.
TEST_F(BugReportFixture, FlushFailureOrAnExceptionStopsBeforeAnyProgram) {
    Install("xdg-email", {true, 0});
    Install("xdg-open", {true, 0});
    logger_.flushResult = false;
    Screen::SendBugReport(shell_, runner_, logger_, "1.5.0");
    logger_.flushResult = true;
    logger_.listThrows = true;
    Screen::SendBugReport(shell_, runner_, logger_, "1.5.0");
    RunUntilIdle();
    EXPECT_EQ(runner_->started, 0);
    ASSERT_EQ(shell_->boxes.size(), 2u);
    EXPECT_EQ(shell_->boxes[0].text,
              "Unable to save all logs. Check free disk space and folder permissions, then try again.");
    EXPECT_EQ(shell_->boxes[1].text, "Unable to prepare the bug report.");
    for (const auto& box : shell_->boxes) {
        EXPECT_EQ(box.caption, "Bug Report");
        EXPECT_EQ(box.icon, ITrayShell::BoxIcon::Error);
    }
}

TEST_F(BugReportFixture, AShellGoneBeforeTheMailProgramEndedGetsNothing) {
    // Exit code 3 would normally bring on the fall-back, so an untouched xdg-open shows that the
    // missing shell stopped it.
    Install("xdg-email", {true, 3});
    Install("xdg-open", {true, 0});
    logger_.files.emplace_back("/logs/a.log");
    std::weak_ptr<FakeShell> gone = shell_;
    Screen::SendBugReport(shell_, runner_, logger_, "1.5.0");
    shell_.reset();
    // RunUntilIdle can't be used here, as it calls the shell that was just released.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (runner_->finished != runner_->started && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(gone.expired());
    EXPECT_TRUE(Calls("xdg-open").empty());
}

TEST_F(BugReportFixture, OpenUrlLogsOnlyAFailureWithTheShellStyleCode) {
    struct Case {
        ProgramSetup opener;
        const char* line;  // empty: nothing logged
    };
    // Exit codes 3 and 4 are both logged as 31, a missing opener as 2, and success not at all.
    for (const Case& c : {Case{{true, 0}, ""}, Case{{true, 3}, "open url failed error=31"},
                          Case{{true, 4}, "open url failed error=31"}, Case{{false, 0}, "open url failed error=2"}}) {
        // Removes the previous row's script, which the row without an opener would otherwise still
        // find. The `calls` folder stays, so the records of the three installed rows add up.
        std::filesystem::remove_all(folder_ / "bin");
        std::filesystem::create_directory(folder_ / "bin");
        Install("xdg-open", c.opener);
        log_.Clear();
        Screen::OpenUrl(*runner_, "https://www.example.com/");
        RunUntilIdle();
        const auto lines = log_.Matching("[Pondrell Screen][UI] open url failed");
        if (std::string(c.line).empty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u) << c.line;
            EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
        }
    }
    const auto calls = Calls("xdg-open");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), std::vector<std::string>{"https://www.example.com/"});
}

}  // namespace
