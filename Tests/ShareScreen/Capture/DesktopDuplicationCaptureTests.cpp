/*
 * Drives DesktopDuplicationCapture through whole sessions on virtual X screens: argument checks,
 * pacing, retries, monitor changes, both frame paths and stopping. SteppingClock moves only when
 * the capture thread reads it or a test advances it, so frame spacing can be compared exactly.
 * FrameLog records each frame on the delivering thread and lets the test thread wait for a number
 * of them. Counts keep growing over a test, so the tests note the count first and then wait for
 * some more. Cleanup on the shared server comes before the assertions where a test adds a monitor.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Gpu/Device.h"
#include "ShareScreen/Picture/D3D11VideoFrame.h"
#include "ShareScreen/Capture/DesktopDuplicationCapture.h"
#include "Support/LogCapture.h"
#include "Support/X11/ScreenPattern.h"
#include "Support/X11/XvfbServer.h"

namespace ShareScreen {
namespace {

using namespace std::chrono_literals;
using TimePoint = DesktopDuplicationCapture::TimePoint;

constexpr int kScreenWidth = 1920;
constexpr int kScreenHeight = 1080;
constexpr auto kWait = std::chrono::seconds(30);
const std::string kInvalid =
    "[Pondrell Screen][ShareScreen] screen capture start failed: invalid dimensions or handlers";

// Moves on by `step` at every reading from another thread than the test's own. The
// capture thread reads it once an iteration, so frame times fall on its grid and pacing
// can be checked to the millisecond however loaded the machine is; Start's waiting on
// the test's thread only looks.
class SteppingClock {
public:
    explicit SteppingClock(std::chrono::milliseconds step) : step_(std::chrono::nanoseconds(step).count()) {}

    TimePoint Now() {
        if (std::this_thread::get_id() == owner_) {
            return Peek();
        }
        // fetch_add returns the value from before the step, so a Peek right after this reading is
        // one step ahead of it. Delivery times are all taken by Peek, so the shift cancels out in
        // their differences.
        return origin_ + std::chrono::nanoseconds(ticks_.fetch_add(step_.load()));
    }
    // The time without moving it.
    TimePoint Peek() const { return origin_ + std::chrono::nanoseconds(ticks_.load()); }
    void Advance(std::chrono::milliseconds by) { ticks_ += std::chrono::nanoseconds(by).count(); }
    void SetStep(std::chrono::milliseconds step) { step_ = std::chrono::nanoseconds(step).count(); }
    // The function holds `this`, so the clock has to outlive the capture that reads it.
    std::function<TimePoint()> Function() {
        return [this] { return Now(); };
    }

private:
    const TimePoint origin_ = TimePoint{} + std::chrono::hours(1);
    // Taken at construction, so the clock must be created on the thread that calls Start; a clock
    // built elsewhere would move whenever the test looked at it.
    const std::thread::id owner_ = std::this_thread::get_id();
    std::atomic<std::int64_t> ticks_{0};
    std::atomic<std::int64_t> step_;
};

struct Delivery {
    TimePoint at;
    std::thread::id thread;
    CapturedFrame frame;
};

// Every frame handed out, with the clock's time and the delivering thread.
class FrameLog {
public:
    explicit FrameLog(SteppingClock& clock) : clock_(clock) {}

    DesktopDuplicationCapture::FrameHandler Handler() {
        return [this](CapturedFrame frame) {
            {
                std::lock_guard<std::mutex> guard(lock_);
                // Time and thread are noted under the lock that also guards the list, and before
                // onFrame runs, so time that onFrame adds does not count towards this frame.
                deliveries_.push_back({clock_.Peek(), std::this_thread::get_id(), std::move(frame)});
            }
            changed_.notify_all();
            if (onFrame) {
                // Called after the lock is released because hooks call Count(), which takes the
                // same non-recursive mutex and would deadlock.
                onFrame();
            }
        };
    }
    std::size_t Count() const {
        std::lock_guard<std::mutex> guard(lock_);
        return deliveries_.size();
    }
    // Waits for `count` deliveries in all and returns them.
    std::vector<Delivery> WaitFor(std::size_t count) {
        std::unique_lock<std::mutex> guard(lock_);
        // Gives up after kWait and returns what there is, so callers check the size before
        // indexing. The result is a copy because the capture thread may go on appending.
        changed_.wait_for(guard, kWait, [&] { return deliveries_.size() >= count; });
        return deliveries_;
    }

    // Runs on the capture thread after each delivery was recorded.
    std::function<void()> onFrame;

private:
    SteppingClock& clock_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Delivery> deliveries_;
};

std::int64_t millisBetween(TimePoint from, TimePoint to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

std::shared_ptr<IGpuVideoDevice> makeDevice() {
    return std::make_shared<D3D11VideoDevice>(Platform::Gpu::Device::create(Platform::Gpu::DeviceOptions{}));
}

class CaptureSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        client.Fill(0, 0, kScreenWidth, kScreenHeight, 0x204060);
        // Set once per test; the tests that stop `capture` and start it again rely on the handler
        // staying in place.
        capture.SetFrameHandler(frames.Handler());
    }

    // Run for its effect: the shared server has to be up before `client` is constructed on the
    // next line.
    bool serverRunning = (TestSupport::SharedXvfb(), true);
    TestSupport::XTestClient client;
    TestSupport::LogCapture logs;
    SteppingClock clock{2ms};
    FrameLog frames{clock};
    std::atomic<int> cursorImages{0};
    std::atomic<int> cursorStates{0};
    // Last, so it stops before what its handlers use goes away.
    DesktopDuplicationCapture capture{clock.Function()};

    void SetCountingCursorHandlers() {
        // The comma counts the message and then returns true, which tells the capture that it was
        // accepted.
        capture.SetCursorHandlers([this](const ShareScreenCursorImage&) { return ++cursorImages, true; },
                                  [this](const ShareScreenCursorState&) { return ++cursorStates, true; });
    }
};

TEST_F(CaptureSessionTest, StartChecksItsArguments) {
    struct Case {
        const char* name;
        int width, height, fps;
        bool cursor;
        bool frameHandler, cursorHandlers;
        bool display;
        bool started;
        std::string line;  // a line Start writes
    };
    // The accepted rows show how values are adjusted: a size of 0 becomes 1920x1080, 0 fps becomes
    // 1 and 120 fps becomes 60. The refused rows share one message, so the case name in the trace
    // is what tells them apart.
    const Case cases[] = {
        {"ZeroSizeTakesThePrimarySize", 0, 0, 30, false, true, false, true, true,
         "Desktop Duplication capture started resolution=1920x1080 fps=30 cursor=NO"},
        {"ZeroFpsGivesOne", 640, 360, 0, false, true, false, true, true,
         "resolution=640x360 fps=1 cursor=NO"},
        {"FpsAbove60GivesSixty", 640, 360, 120, true, true, true, true, true,
         "resolution=640x360 fps=60 cursor=YES"},
        {"NoDisplayForZeroSize", 0, 0, 30, false, true, false, false, false, kInvalid},
        {"NegativeWidth", -1280, 720, 30, false, true, false, true, false, kInvalid},
        {"NegativeHeight", 1280, -720, 30, false, true, false, true, false, kInvalid},
        {"NoFrameHandler", 1280, 720, 30, false, false, false, true, false, kInvalid},
        {"CursorWithoutCursorHandlers", 1280, 720, 30, true, true, false, true, false, kInvalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logs.Clear();
        // A new session for each case, so handlers set for one row cannot hide that they are
        // missing in the next.
        DesktopDuplicationCapture session;
        session.SetFrameHandler(c.frameHandler ? frames.Handler() : nullptr);
        if (c.cursorHandlers) {
            session.SetCursorHandlers([](const ShareScreenCursorImage&) { return true; },
                                      [](const ShareScreenCursorState&) { return true; });
        }
        bool started = false;
        const auto start = [&] { started = session.Start(c.width, c.height, c.fps, c.cursor, L"", nullptr); };
        if (c.display) {
            start();
        } else {
            TestSupport::RunWithDisplay("", start);
        }
        EXPECT_EQ(started, c.started);
        EXPECT_EQ(session.IsRunning(), c.started);
        EXPECT_EQ(logs.Count(c.line), 1u);
        if (c.started) {
            // `frames` is shared by the cases and keeps growing, so the wait is for one more than
            // there are now. The previous session was stopped before this one began, so the last
            // entry belongs to this case.
            const auto delivered = frames.WaitFor(frames.Count() + 1);
            EXPECT_EQ(delivered.back().frame.width, c.width == 0 ? kScreenWidth : c.width);
            EXPECT_EQ(delivered.back().frame.height, c.height == 0 ? kScreenHeight : c.height);
        } else {
            EXPECT_EQ(logs.Count("capture thread started"), 0u) << "nothing starts";
        }
        // Also reached by sessions that were refused, so Stop must be harmless when nothing was
        // started.
        session.Stop();
        EXPECT_FALSE(session.IsRunning());
    }
}

struct RateCase {
    const char* name;
    int fps;
    // Whole milliseconds, rounded down: 1000 / 60 gives 16 and 1000 / 7 gives 142. With a clock
    // step that does not divide this, deliveries would fall between grid points and the exact
    // comparison would fail.
    std::int64_t intervalMs;
    std::chrono::milliseconds clockStep;  // divides the interval
};

class CaptureRateTest : public CaptureSessionTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(CaptureRateTest, UnchangedScreenIsDeliveredAgainAtEveryInterval) {
    const RateCase& c = GetParam();
    // Has to come before Start, since the capture thread reads the clock from its first iteration.
    clock.SetStep(c.clockStep);
    ASSERT_TRUE(capture.Start(640, 360, c.fps, false, L"", makeDevice()));
    const std::size_t first = frames.Count();
    const auto delivered = frames.WaitFor(first + 4);
    ASSERT_GE(delivered.size(), first + 4);
    // Four frames give three gaps. Starting at first + 1 leaves out the gap before `first`, which
    // may include the time spent starting up.
    for (std::size_t i = first + 1; i < first + 4; ++i) {
        EXPECT_EQ(millisBetween(delivered[i - 1].at, delivered[i].at), c.intervalMs) << "frame " << i;
        // Comparing pointers shows that an unchanged screen hands out the existing frame object
        // again and makes no new one.
        EXPECT_EQ(delivered[i].frame.gpuFrame, delivered[first].frame.gpuFrame) << "the same picture again";
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, CaptureRateTest,
                         ::testing::Values(RateCase{"Sixty", 60, 16, 2ms}, RateCase{"Seven", 7, 142, 2ms},
                                           RateCase{"ZeroMeansOne", 0, 1000, 8ms},
                                           RateCase{"AboveSixtyMeansSixty", 120, 16, 2ms}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(CaptureSessionTest, HandlerLateByThreeIntervalsGetsOneFrameThenTheGridAgain) {
    std::atomic<bool> block{false};
    std::atomic<std::size_t> blocked{0};
    frames.onFrame = [&] {
        // exchange tests and clears the flag in one step, so exactly one delivery is held up.
        if (block.exchange(false)) {
            // The log records a frame before calling this hook, so the last index, Count() - 1, is
            // the frame being handled now.
            blocked = frames.Count() - 1;
            // Stands in for a handler that takes three 16 ms intervals; only the clock moves, so
            // the test does not have to sleep.
            clock.Advance(48ms);
        }
    };
    ASSERT_TRUE(capture.Start(640, 360, 60, false, L"", makeDevice()));
    // Set after Start has returned, so the delay hits a running session and not its startup.
    block = true;
    const std::size_t first = frames.Count();
    // One more frame than is needed to trigger the block: deliveries come one after another, so
    // the second shows that the hook has finished with the first and `blocked` is set.
    frames.WaitFor(first + 2);
    ASSERT_FALSE(block.load());
    const auto delivered = frames.WaitFor(blocked + 4);
    ASSERT_GE(delivered.size(), blocked + 4);
    // The blocked frame's time was taken before it blocked.
    const TimePoint t0 = delivered[blocked].at;
    const std::int64_t late = millisBetween(t0, delivered[blocked + 1].at);
    EXPECT_GE(late, 48) << "one late frame";
    EXPECT_LT(late, 64) << "no burst of the missed ones";
    // Grid points after t0 are 16, 32, 48, 64 and 80 ms. If the late frame comes at 50, a schedule
    // restarted from it would give 66; keeping the old grid gives 64, then 80.
    EXPECT_EQ(millisBetween(t0, delivered[blocked + 2].at), 64) << "back on the interval grid";
    EXPECT_EQ(millisBetween(delivered[blocked + 2].at, delivered[blocked + 3].at), 16);
}

TEST_F(CaptureSessionTest, UnknownDisplayRetriesOnceAClockSecondAndFailsAfterFive) {
    // At 50 ms a reading, the five seconds pass in about a hundred iterations of the capture
    // thread, not in real time.
    clock.SetStep(50ms);
    const TimePoint before = clock.Peek();
    EXPECT_FALSE(capture.Start(640, 360, 30, false, L"NOSUCH", nullptr));
    EXPECT_GE(millisBetween(before, clock.Peek()), 5000);
    const std::size_t retries =
        logs.Count("[Pondrell Screen][ShareScreen] Desktop Duplication unavailable; retrying");
    // One retry per clock second over five seconds gives five, or six if one falls on the edge of
    // the time limit.
    EXPECT_GE(retries, 5u);
    EXPECT_LE(retries, 6u);
    EXPECT_EQ(logs.Count("Cursor-free capture failed: no image from selected display within 5000 ms"), 1u);
    EXPECT_EQ(logs.Count("Desktop Duplication capture thread stopped"), 1u) << "the thread is gone";
    EXPECT_FALSE(capture.IsRunning());
    EXPECT_EQ(frames.Count(), 0u);
}

TEST_F(CaptureSessionTest, NamedMonitorIsCapturedAndOnlyItsRectangle) {
    const Platform::X11::MonitorRect rect{960, 0, 960, 1080};
    client.SetMonitor("VDISP", rect);
    const auto screen = TestSupport::PatternBgrx(kScreenWidth, kScreenHeight, 5);
    client.PutBgra(0, 0, kScreenWidth, kScreenHeight, screen);
    const bool started = capture.Start(960, 1080, 30, false, L"VDISP", nullptr);
    const auto delivered = frames.WaitFor(1);
    // Stopping and deleting the monitor come before the assertions, because a failed ASSERT leaves
    // the test at once and VDISP would stay on the shared server.
    capture.Stop();
    client.DeleteMonitor("VDISP");
    ASSERT_TRUE(started);
    ASSERT_FALSE(delivered.empty());
    EXPECT_EQ(logs.Count("Desktop Duplication output ready source=960x1080 dpi=96x96"), 1u);
    EXPECT_TRUE(delivered.back().frame.bgra == TestSupport::OpaquePart(screen, kScreenWidth, rect));
}

TEST_F(CaptureSessionTest, MemoryPathHalvesA2560By1440ScreenPixelForPixel) {
    // The shared screen is 1920x1080, so the larger size needs a server of its own.
    TestSupport::XvfbServer large(2560, 1440, 24);
    const auto screen = TestSupport::PatternBgrx(2560, 1440, 9);
    bool started = false;
    std::vector<Delivery> delivered;
    TestSupport::RunWithDisplay(large.DisplayName(), [&] {
        // The fixture's client belongs to the shared server, so another is opened here, while the
        // display is switched to the large one.
        TestSupport::XTestClient drawer;
        drawer.PutBgra(0, 0, 2560, 1440, screen);
        started = capture.Start(1280, 720, 30, false, L"", nullptr);
        delivered = frames.WaitFor(1);
        // Stopped inside the lambda, so the session ends while its display is still the selected
        // one.
        capture.Stop();
    });
    ASSERT_TRUE(started);
    ASSERT_FALSE(delivered.empty());
    const CapturedFrame& frame = delivered.back().frame;
    EXPECT_EQ(frame.width, 1280);
    EXPECT_EQ(frame.height, 720);
    // Started without a device, so the pixels come in `bgra` already scaled, and there is no GPU
    // frame.
    EXPECT_FALSE(frame.gpuFrame);
    EXPECT_TRUE(frame.bgra == TestSupport::OpaquePart(screen, 2560, {0, 0, 2560, 1440}, 2));
}

TEST_F(CaptureSessionTest, GpuPathFrameReportsTheSessionSizeOverAScreenSizedTextureOnTheDevice) {
    const auto device = makeDevice();
    ASSERT_TRUE(capture.Start(1280, 720, 30, false, L"", device));
    const auto delivered = frames.WaitFor(1);
    ASSERT_FALSE(delivered.empty());
    const CapturedFrame& frame = delivered.back().frame;
    EXPECT_EQ(frame.width, 1280);
    EXPECT_EQ(frame.height, 720);
    EXPECT_TRUE(frame.bgra.empty());
    const auto gpu = std::dynamic_pointer_cast<D3D11VideoFrame>(frame.gpuFrame);
    ASSERT_TRUE(gpu);
    // The GPU path does not scale: the frame says 1280x720 while its texture stays 1920x1080. Code
    // that reads the texture has to take its size from `desc`, not from the frame.
    EXPECT_EQ(gpu->desc.Width, 1920u);
    EXPECT_EQ(gpu->desc.Height, 1080u);
    EXPECT_EQ(gpu->desc.Format, Platform::Gpu::DXGI_FORMAT_B8G8R8A8_UNORM);
    // The texture must live on the very device passed to Start, so that its owner can use it
    // without a copy between devices. The static cast is valid because makeDevice creates a
    // D3D11VideoDevice.
    EXPECT_EQ(gpu->texture->GetDevice(), std::static_pointer_cast<D3D11VideoDevice>(device)->device);
}

TEST_F(CaptureSessionTest, MonitorGeometryChangeRecreatesTheOutputAndFramesKeepTheStartSize) {
    DesktopDuplicationCapture session;  // the real clock: the 250 ms retry passes by itself
    session.SetFrameHandler(frames.Handler());
    client.SetMonitor("GEOM", {0, 0, 800, 600});
    ASSERT_TRUE(session.Start(800, 600, 30, false, L"GEOM", nullptr));
    client.SetMonitor("GEOM", {0, 0, 640, 480});
    client.Fill(0, 0, 16, 16, 0xFF0000);  // the change shows with the next picture
    // Results are kept in variables and checked after the cleanup below, so a failure does not
    // leave GEOM on the shared server.
    const bool lost = logs.WaitFor("Desktop Duplication access lost; recreating capture session", 1, kWait);
    const bool reopened = logs.WaitFor("Desktop Duplication output ready source=640x480", 1, kWait);
    // Counted after the new output was logged; waiting for two more frames goes past one that was
    // already on its way.
    const std::size_t after = frames.Count();
    const auto delivered = frames.WaitFor(after + 2);
    session.Stop();
    client.DeleteMonitor("GEOM");
    EXPECT_TRUE(lost);
    EXPECT_TRUE(reopened);
    ASSERT_GE(delivered.size(), after + 2);
    // The source is now 640x480, yet frames keep the 800x600 agreed at Start, so a receiver set up
    // for that size needs no change.
    EXPECT_EQ(delivered.back().frame.width, 800);
    EXPECT_EQ(delivered.back().frame.height, 600);
    EXPECT_EQ(delivered.back().frame.bgra.size(), std::size_t{800} * 600 * 4);
}

TEST_F(CaptureSessionTest, CursorMessagesOnlyWhenTheCursorIsShared) {
    // Handlers are set for both rounds, so the silence of the first comes from the `shared` flag
    // and not from a missing handler.
    SetCountingCursorHandlers();
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "shared" : "not shared");
        cursorImages = 0;
        cursorStates = 0;
        ASSERT_TRUE(capture.Start(640, 360, 60, shared, L"", makeDevice()));
        // x is 100 in the first round and 101 in the second, so the pointer really moves each
        // time.
        client.WarpPointer(100 + shared, 100);
        frames.WaitFor(frames.Count() + 5);
        // The counters are read only after this, when the session is no longer running and cannot
        // add to them.
        capture.Stop();
        EXPECT_EQ(cursorStates > 0, shared);
        EXPECT_EQ(cursorImages > 0, shared);
    }
}

TEST_F(CaptureSessionTest, StopFromTheFrameHandlerThenStartLeavesOneDeliveringThread) {
    std::atomic<bool> stopInHandler{true};
    frames.onFrame = [&] {
        // Only the first frame stops the session; without the exchange the second session would
        // stop itself too.
        if (stopInHandler.exchange(false)) {
            // Runs on the capture thread, which cannot wait for its own end, so Stop has to return
            // while that thread is still unwinding.
            capture.Stop();
        }
    };
    ASSERT_TRUE(capture.Start(640, 360, 60, false, L"", makeDevice()));
    // The stop happens on another thread at a moment the test does not control, so the log line is
    // awaited before IsRunning is checked.
    ASSERT_TRUE(logs.WaitFor("Desktop Duplication capture stopped", 1, kWait));
    EXPECT_FALSE(capture.IsRunning());

    ASSERT_TRUE(capture.Start(640, 360, 60, false, L"", makeDevice()));
    EXPECT_TRUE(capture.IsRunning());
    const std::size_t second = frames.Count();
    const auto delivered = frames.WaitFor(second + 10);
    ASSERT_GE(delivered.size(), second + 10);
    std::set<std::thread::id> threads;
    for (std::size_t i = second; i < delivered.size(); ++i) {
        threads.insert(delivered[i].thread);
    }
    // A first thread still delivering after the restart would show up here as a second id.
    EXPECT_EQ(threads.size(), 1u);
    capture.Stop();
    // Two lines, one per session, prove that the thread which stopped itself has ended as well.
    EXPECT_TRUE(logs.WaitFor("Desktop Duplication capture thread stopped", 2, kWait));
}

}  // namespace
}  // namespace ShareScreen
