/*
 * Runs the service's launch loop on a thread of its own against a fake helper, and checks exit
 * codes, device switch-offs and status messages. Start links the fake under the name that picks
 * its behaviour, callbacks record what the loop does, and Stop signals the stop eventfd and joins
 * the thread. Settings therefore have to be changed before Start, and the loop's result is read
 * only after Stop.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "Common/UniqueFd.h"
#include "DisplayService/LaunchLoop.h"
#include "Support/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using DisplayService::LaunchLoopSettings;
using DisplayService::ServiceState;
using DisplayService::StatusReporter;

// The loop's thread adds messages while the test reads them, so both sides take the lock and
// Messages hands out a copy.
class RecordingNotifier final : public DisplayService::IStatusNotifier {
public:
    void Notify(const std::string& message) override {
        std::lock_guard guard(lock_);
        messages_.push_back(message);
    }
    std::vector<std::string> Messages() const {
        std::lock_guard guard(lock_);
        return messages_;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> messages_;
};

// The launch loop on a thread of the test, with a fake helper under one of its names and
// short waits.
class LaunchLoop : public testing::Test {
protected:
    void SetUp() override {
        settings_.waits = {10s, 10s, 2s, 50ms};
        settings_.switchDeviceOff = [this] { ++switchOffs_; };
        settings_.helperEnded = [this](std::uint32_t code) {
            std::lock_guard guard(lock_);
            exitCodes_.push_back(code);
        };
    }
    // Also covers a test left early by a failed ASSERT: destroying a thread that is still joinable
    // would terminate the whole program.
    void TearDown() override { Stop(); }

    void Start(const std::string& helperName) {
        // Throws if the link already exists, so a test can start each name only once.
        fs::create_symlink(FAKE_DISPLAY_HELPER, folder_ / helperName);
        settings_.helperPath = (folder_ / helperName).string();
        thread_ = std::thread([this] { result_ = DisplayService::RunLaunchLoop(stop_.Get(), settings_, reporter_); });
    }
    // Stops the loop and returns how long that took.
    std::chrono::milliseconds Stop() {
        const auto began = std::chrono::steady_clock::now();
        // Without a running thread nothing is written, so the Stop in TearDown does no harm after
        // one in the test.
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            (void)!::write(stop_.Get(), &one, sizeof one);
            thread_.join();
        }
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    }
    bool WaitFor(const std::function<bool()>& condition) {
        // Polls for up to about 20 seconds (2000 times 10 ms), then checks once more for the
        // result.
        for (int i = 0; i < 2000 && !condition(); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        return condition();
    }
    std::vector<std::uint32_t> ExitCodes() {
        std::lock_guard guard(lock_);
        return exitCodes_;
    }
    std::size_t Count(const std::string& prefix) {
        const auto messages = notifier_.Messages();
        return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [&](const std::string& m) {
            // True only for a match at position 0, which makes this a starts-with test.
            return m.rfind(prefix, 0) == 0;
        }));
    }

    // Declaration order counts: folder_ refers into temporary_, and reporter_ is built from
    // notifier_ and stop_.
    TestSupport::TempFolder temporary_{"pondrell-service"};
    const fs::path& folder_ = temporary_.Path();
    LaunchLoopSettings settings_;
    Tools::UniqueFd stop_{::eventfd(0, EFD_CLOEXEC)};
    RecordingNotifier notifier_;
    StatusReporter reporter_{notifier_, stop_.Get()};
    std::atomic<int> switchOffs_{0};
    std::mutex lock_;
    std::vector<std::uint32_t> exitCodes_;
    // Not a value the tests expect, so a 0 shows that the loop really returned.
    std::uint32_t result_ = 0xFFFFFFFF;
    std::thread thread_;
};

TEST_F(LaunchLoop, HelperThatExitsAtOnceIsRestartedAndTheDeviceSwitchedOffAfterEveryRun) {
    Start("exits-at-once");
    ASSERT_TRUE(WaitFor([&] { return ExitCodes().size() >= 3; }));
    Stop();
    EXPECT_EQ(result_, 0u);
    const auto codes = ExitCodes();
    EXPECT_THAT(codes, testing::Each(5u));
    // An exact match is possible because Stop has joined the thread and no further run can begin.
    EXPECT_EQ(switchOffs_, static_cast<int>(codes.size()));
    EXPECT_GE(Count("STATUS=start-pending checkpoint="), codes.size() - 1);
    EXPECT_EQ(Count("READY=1"), 0u);
}

TEST_F(LaunchLoop, HelperNeverReadyIsToldToStopSwitchedOffAndStartedAgain) {
    settings_.waits.ready = 100ms;
    Start("never-ready");
    ASSERT_TRUE(WaitFor([&] { return ExitCodes().size() >= 2; }));
    Stop();
    EXPECT_EQ(ExitCodes()[0], 0u) << "it ended on its stop eventfd";
    EXPECT_GE(switchOffs_, 2) << "not ready first counts as an abnormal end";
}

TEST_F(LaunchLoop, StopDuringThePauseEndsTheLoopAtOnce) {
    // The long pause gives the 5-second bound below its meaning: a loop that slept through its
    // pause would take far longer.
    settings_.waits.restartPause = 60s;
    Start("exits-at-once");
    ASSERT_TRUE(WaitFor([&] { return switchOffs_ == 1; }));
    EXPECT_LT(Stop(), 5s);
    EXPECT_EQ(result_, 0u);
    EXPECT_EQ(ExitCodes().size(), 1u);
}

TEST_F(LaunchLoop, HelperIgnoringItsStopIsKilledAndReadAsTimeout) {
    settings_.waits = {100ms, 200ms, 2s, 60s};
    Start("ignores-stop");
    ASSERT_TRUE(WaitFor([&] { return !ExitCodes().empty(); }));
    // The fake ignores both the eventfd and SIGTERM, so only SIGKILL ends it. There is then no
    // exit code to pass on, and 1460 takes its place.
    EXPECT_EQ(ExitCodes()[0], 1460u);
    EXPECT_EQ(switchOffs_, 1);
}

TEST_F(LaunchLoop, ReadyHelperIsReportedRunningOnceAndStopsCleanly) {
    Start("ready");
    ASSERT_TRUE(WaitFor([&] { return Count("READY=1") == 1; }));
    Stop();
    EXPECT_EQ(result_, 0u);
    EXPECT_THAT(ExitCodes(), testing::ElementsAre(0u));
    EXPECT_EQ(switchOffs_, 0) << "a clean stop needs no switch-off";
    EXPECT_EQ(Count("READY=1"), 1u);
}

TEST_F(LaunchLoop, HelperSeesOnlyItsDescriptorsAndPath) {
    // Keeps a second run from rewriting the files while they are read.
    settings_.waits.restartPause = 60s;
    Start("reports");
    ASSERT_TRUE(WaitFor([&] { return !ExitCodes().empty(); }));
    // The fake writes under relative names, so finding the files here also shows that the helper
    // runs in its own folder.
    std::ifstream fds(folder_ / "fds");
    std::vector<std::string> lines;
    for (std::string line; std::getline(fds, line);) lines.push_back(line);
    // The order of entries in /proc/self/fd is not relied on. Expected are the three standard
    // streams, the stop eventfd (3) and the ready eventfd (4).
    std::sort(lines.begin(), lines.end());
    EXPECT_THAT(lines, testing::ElementsAre("0", "1", "2", "3", "4"));
    std::ifstream environment(folder_ / "environment");
    std::string variable;
    ASSERT_TRUE(std::getline(environment, variable));
    EXPECT_EQ(variable.rfind("PATH=", 0), 0u);
    EXPECT_FALSE(std::getline(environment, variable)) << "PATH alone";
}

// The state letter of /proc/<pid>/stat ('Z' for an ended, unreaped process), '-' once the
// id is free.
char ProcessState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // The command name stands in parentheses and may itself contain spaces or ')', so the last ')'
    // is the anchor: in "42 (a) b) Z 1" the state is two characters after it.
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos || line.rfind(')') + 2 >= line.size()) {
        return '-';
    }
    return line[line.rfind(')') + 2];
}

// The helper's group is killed while its ended leader is still unreaped, which keeps its id
// (and so its group id) from being reused; after the reap the id is never signalled again.
TEST_F(LaunchLoop, HelperGroupIsKilledBeforeTheHelperIsReaped) {
    std::vector<std::string> calls;
    pid_t reaped = 0;
    // The wrappers record each call and pass it on to the real one, so processes are truly
    // signalled and reaped.
    const auto real = DisplayService::SystemProcessCalls();
    settings_.processCalls.killGroup = [&, real](pid_t group, int signal) {
        {
            std::lock_guard guard(lock_);
            // The state is read before the signal goes out, so it shows the leader as the kill
            // finds it.
            calls.push_back("kill " + std::to_string(group) + " state=" + ProcessState(group));
        }
        return real.killGroup(group, signal);
    };
    settings_.processCalls.reap = [&, real](pid_t pid, int* status) {
        const pid_t result = real.reap(pid, status);
        std::lock_guard guard(lock_);
        calls.push_back("reap " + std::to_string(pid));
        reaped = pid;
        return result;
    };
    // One helper ends by itself and the other has to be killed; the order must hold for both.
    for (const std::string name : {"exits-at-once", "ignores-stop"}) {
        SCOPED_TRACE(name);
        calls.clear();
        reaped = 0;
        exitCodes_.clear();
        settings_.waits = {100ms, 200ms, 2s, 60s};
        Start(name);
        ASSERT_TRUE(WaitFor([&] { return !ExitCodes().empty(); }));
        Stop();
        // Stop left the eventfd's counter above 0, which the next loop would take as a stop.
        // Reading sets it back to 0.
        std::uint64_t signalled = 0;
        (void)!::read(stop_.Get(), &signalled, sizeof signalled);  // ready for the next start
        std::lock_guard guard(lock_);
        ASSERT_NE(reaped, 0);
        const std::string pid = std::to_string(reaped);
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls.back(), "reap " + pid) << "the reap comes last";
        EXPECT_EQ(calls[calls.size() - 2], "kill " + pid + " state=Z") << "the group goes while the helper is held";
        // Earlier calls may only be kills of the same group, such as those that try to stop a
        // stubborn helper.
        for (std::size_t i = 0; i + 1 < calls.size(); ++i) {
            EXPECT_EQ(calls[i].rfind("kill " + pid + " state=", 0), 0u) << calls[i];
        }
    }
}

TEST_F(LaunchLoop, MissingHelperEndsTheLoopWithItsCode) {
    settings_.helperPath = (folder_ / "absent").string();
    // The loop returns by itself here instead of retrying, so it can run on the test's own thread
    // without a stop.
    EXPECT_EQ(DisplayService::RunLaunchLoop(stop_.Get(), settings_, reporter_), 2u);
}

TEST(ServiceStatus, StatesBecomeSystemdNotifications) {
    RecordingNotifier notifier;
    Tools::UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
    StatusReporter reporter(notifier, stop.Get());
    reporter.ReportServiceStatus(ServiceState::StartPending);
    reporter.ReportServiceStatus(ServiceState::StartPending);
    reporter.ReportServiceStatus(ServiceState::Running);
    // Once the stop eventfd is signalled, the same Running state goes out as STOPPING=1 instead of
    // READY=1.
    const std::uint64_t one = 1;
    (void)!::write(stop.Get(), &one, sizeof one);
    reporter.ReportServiceStatus(ServiceState::Running);
    reporter.ReportServiceStatus(ServiceState::Stopped, 1168);
    EXPECT_THAT(notifier.Messages(),
                testing::ElementsAre("STATUS=start-pending checkpoint=1\nEXTEND_TIMEOUT_USEC=20000000",
                                     "STATUS=start-pending checkpoint=2\nEXTEND_TIMEOUT_USEC=20000000", "READY=1",
                                     "STOPPING=1", "STATUS=stopped error=1168"));
}

}  // namespace
