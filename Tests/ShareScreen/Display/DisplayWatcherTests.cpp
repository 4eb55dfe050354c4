// The guard keeps a display watcher beside the program: one that ends early is logged and
// started again, one whose program cannot run is logged once and tried again until it runs.
#include "ShareScreen/Display/DisplayWatcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "Support/LogCapture.h"
#include "Support/TempFolder.h"
#include "Support/WaitUntil.h"

#ifndef DISPLAY_WATCHER_PROGRAM
#error "DISPLAY_WATCHER_PROGRAM must name the watcher program"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kPrefix = "[Pondrell Screen][VirtualDisplay] ";

bool Running(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

TEST(DisplayWatcherTest, AWatcherThatEndsBeforeTheProgramIsLoggedAndStartedAgain) {
    TestSupport::LogCapture log;
    ShareScreen::VirtualDisplayGuard guard({DISPLAY_WATCHER_PROGRAM, 200ms});
    for (const int signal : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(signal);
        const pid_t first = guard.WatcherPid();
        ASSERT_TRUE(Running(first));
        log.Clear();
        ASSERT_EQ(::kill(first, signal), 0);
        EXPECT_TRUE(log.WaitFor(kPrefix + "display watcher ended before the program pid=" + std::to_string(first) +
                                " signal=" + std::to_string(signal) + "; starting it again"));
        EXPECT_TRUE(log.WaitFor(kPrefix + "display watcher started again pid="));
        const pid_t second = guard.WatcherPid();
        EXPECT_NE(second, first);
        EXPECT_TRUE(Running(second));
        EXPECT_EQ(log.Count("display watcher"), 2U);
    }
}

TEST(DisplayWatcherTest, AWatcherThatCannotBeStartedIsLoggedOnceAndTriedAgainUntilItRuns) {
    TestSupport::LogCapture log;
    const TestSupport::TempFolder folder("pondrell-watcher");
    const fs::path program = folder / "watcher";
    {
        // Tried every 50 ms, so that several tries fail before the program comes.
        ShareScreen::VirtualDisplayGuard guard({program.string(), 50ms});
        EXPECT_EQ(log.Count(kPrefix + "display watcher not started: cannot run " + program.string() +
                            ": No such file or directory; trying again every second"),
                  1U);
        EXPECT_EQ(guard.WatcherPid(), -1);
        // Whole at once: a program half written could run and crash.
        fs::copy_file(DISPLAY_WATCHER_PROGRAM, folder / "watcher.part");
        fs::rename(folder / "watcher.part", program);
        EXPECT_TRUE(log.WaitFor(kPrefix + "display watcher started again pid="));
        EXPECT_EQ(log.Count("display watcher not started"), 1U);
        EXPECT_EQ(log.Count("display watcher cannot be started"), 0U);
        // Logged as started only once its program runs.
        EXPECT_TRUE(Running(guard.WatcherPid()));
    }
    // Told of the end, the watcher ended with the guard.
    EXPECT_EQ(log.Count("display watcher still running at the end"), 0U);
}

}  // namespace
