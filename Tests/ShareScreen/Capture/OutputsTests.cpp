/*
 * Checks how monitors are chosen and measured: which one is primary, what DPI its millimetres give
 * and what size the primary display has. The choice is tested on plain lists of monitors, while
 * the other tests ask a shared Xvfb server with a 1920x1080 screen. The last test asks for the
 * size on several threads in forked processes, where a crash becomes a bad exit status and does
 * not end the test run.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Platform/X11/Outputs.h"
#include "Support/X11/XvfbServer.h"

namespace Platform::X11 {
namespace {

Monitor monitor(const std::string& name, MonitorRect rect, bool primary = false, int widthMm = 0, int heightMm = 0) {
    return {name, rect, primary, widthMm, heightMm};
}

TEST(Outputs, PrimaryIsTheFlaggedMonitorElseTheOneHoldingTheOrigin) {
    struct Case {
        const char* name;
        std::vector<Monitor> monitors;
        std::string primary;  // empty: none
    };
    // The monitor L starts at (-100, -50) and is 200x100, so x runs to 99 and y to 49: the origin
    // lies inside it without being its corner.
    const std::vector<Case> cases = {
        {"FlagWins", {monitor("A", {0, 0, 100, 100}), monitor("B", {100, 0, 100, 100}, true)}, "B"},
        {"OriginWithoutFlag", {monitor("RIGHT", {1920, 0, 100, 100}), monitor("screen", {0, 0, 1920, 1080})}, "screen"},
        {"OriginInsideNegativeMonitor", {monitor("L", {-100, -50, 200, 100})}, "L"},
        {"NoneAtOrigin", {monitor("far", {10, 10, 100, 100})}, ""},
        {"NoMonitors", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = PrimaryMonitor(c.monitors);
        // A missing monitor becomes an empty name, so the cases without a primary share this
        // comparison.
        EXPECT_EQ(found ? found->name : std::string(), c.primary);
    }
}

class OutputsOnXvfb : public ::testing::Test {
protected:
    bool serverRunning = (TestSupport::SharedXvfb(), true);
    TestSupport::XTestClient client;
};

TEST_F(OutputsOnXvfb, DpiComesFromMillimetresAndNeverFallsBelow96) {
    auto connection = ThreadConnection();
    ASSERT_TRUE(connection);
    const auto screen = FindMonitor(*connection, "screen");
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->widthMm, 508);
    struct Case {
        const char* name;
        Monitor monitor;
        std::uint32_t x, y;
    };
    // Each axis is pixels * 25.4 / millimetres. Xvfb has 508 mm, or 20 inches, so 1920 / 20 = 96.
    // Dense has 10 inches: 1920 / 10 = 192 and 1080 / 10 = 108. Sparse would give 100 / 20 = 5 and
    // is raised to 96, which is also the answer when the millimetres are 0.
    const Case cases[] = {
        {"Xvfb", *screen, 96, 96},
        {"Dense", monitor("D", {0, 0, 1920, 1080}, false, 254, 254), 192, 108},
        {"Sparse", monitor("S", {0, 0, 100, 100}, false, 508, 508), 96, 96},
        {"NoMillimetres", monitor("N", {0, 0, 100, 100}), 96, 96},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MonitorDpi dpi = DpiOf(*connection, c.monitor);
        EXPECT_EQ(dpi.x, c.x);
        EXPECT_EQ(dpi.y, c.y);
    }
}

TEST_F(OutputsOnXvfb, PrimaryDisplaySizeFollowsTheFlagAndIsZeroWithoutDisplay) {
    DisplaySize size = PrimaryDisplaySize();
    EXPECT_EQ(size.width, 1920);
    EXPECT_EQ(size.height, 1080);

    client.SetMonitor("FLAGGED", {960, 0, 960, 540}, true);
    size = PrimaryDisplaySize();
    // Deleted before the checks, because the monitor lives in the shared server and would change
    // the primary for later tests.
    client.DeleteMonitor("FLAGGED");
    EXPECT_EQ(size.width, 960);
    EXPECT_EQ(size.height, 540);

    // size still holds 960x540 here, so the zeros below have to come from this call.
    TestSupport::RunWithDisplay("", [&] { size = PrimaryDisplaySize(); });
    EXPECT_EQ(size.width, 0);
    EXPECT_EQ(size.height, 0);
}

// At the program's start two threads size the screen at the same moment, each opening and
// closing a display of its own: the first use of the X extensions in a process, done at once
// on two threads, corrupted the heap. Each round is a fresh process (a fork made before any
// extension was used here), whose threads start together.
TEST(OutputsFirstUse, ScreenSizedOnSeveralThreadsAtOnceInAFreshProcess) {
    TestSupport::SharedXvfb();
    constexpr int kRounds = 300;
    constexpr int kThreads = 4;
    int failed = 0;
    for (int round = 0; round < kRounds; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::atomic<int> waiting{kThreads};
            std::atomic<int> wrong{0};
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&] {
                    --waiting;
                    // Each thread counts itself in and spins until the count is 0, so all of them
                    // leave the loop at nearly the same moment. A sleeping wait would spread them
                    // out and make a clash less likely.
                    while (waiting.load() > 0) {
                    }
                    const DisplaySize size = PrimaryDisplaySize();
                    if (size.width != 1920 || size.height != 1080) ++wrong;
                });
            }
            for (auto& thread : threads) thread.join();
            // _Exit skips the exit handlers and static destructors the child copied from the
            // parent, so it cannot tear down what the parent still uses.
            std::_Exit(wrong.load() == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child killed by a signal fails WIFEXITED, and one that saw a wrong size exits with 1;
        // both count as a failed round.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    }
    EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace Platform::X11
