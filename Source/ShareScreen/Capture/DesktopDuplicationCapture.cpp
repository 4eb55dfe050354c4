// The sender's capture session: its capture thread, its frame pacing and its handlers.
#include "DesktopDuplicationCapture.h"

#include <algorithm>
#include <atomic>

#include "Platform/Com/Apartment.h"
#include "Platform/Text/Utf.h"
#include "Platform/X11/DpiAwareness.h"
#include "Platform/X11/Outputs.h"
#include "CaptureLog.h"
#include "CaptureOutput.h"
#include "CursorStep.h"

namespace ShareScreen {

namespace {

using TimePoint = DesktopDuplicationCapture::TimePoint;
using std::chrono::milliseconds;

// Measured on the session's clock, which a test may supply. The failure text in Start spells out
// 5000 ms, so change both together.
constexpr auto kFirstImageWait = milliseconds(5000);
// Real sleeps between looks at the first-picture flag while the clock runs.
constexpr auto kFirstImagePoll = milliseconds(10);
constexpr auto kOpenRetry = std::chrono::seconds(1);
constexpr auto kAccessLostRetry = milliseconds(250);
constexpr auto kClosedPause = milliseconds(16);
constexpr auto kDevicePause = milliseconds(1);

}  // namespace

// Start fills in everything before the thread exists, and afterwards only the two atomic flags
// change, so the thread reads the rest without a lock.
struct DesktopDuplicationCapture::Run {
    std::atomic<bool> running{true};
    std::atomic<bool> firstImageSeen{false};
    int width = 0;
    int height = 0;
    int fps = 1;
    bool cursorEnabled = false;
    std::string displayName;
    std::shared_ptr<IGpuVideoDevice> device;
    FrameHandler frameHandler;
    CursorImageHandler cursorImageHandler;
    CursorStateHandler cursorStateHandler;
    std::function<TimePoint()> now;
};

namespace {

using Run = DesktopDuplicationCapture::Run;

// A frame carries either packed bytes or a GPU texture; a default one has neither, which keeps the
// frame handler quiet until the first picture.
bool hasPicture(const CapturedFrame& frame) {
    return !frame.bgra.empty() || frame.gpuFrame;
}

void openOutput(Run& run, CaptureOutputState& output, TimePoint now, TimePoint& nextFrameAt,
                TimePoint& retryAt) {
    if (output.OpenOutput(run.displayName, run.device)) {
        // Frame pacing restarts here, so a picture is due at once and the time spent closed is not
        // counted as missed frames.
        nextFrameAt = now;
        LogCaptureSession("Desktop Duplication output ready source=" + std::to_string(output.sourceWidth) +
                          "x" + std::to_string(output.sourceHeight) + " dpi=" + std::to_string(output.dpiX) +
                          "x" + std::to_string(output.dpiY));
    } else {
        retryAt = now + kOpenRetry;
        LogCaptureSession("Desktop Duplication unavailable; retrying");
    }
}

// Each pass opens the output if it is due, captures one tick, feeds the pointer step, hands out a
// frame if one is due, and then pauses. A lost output is closed and reopened by a later pass,
// while latest keeps the last picture.
void captureLoop(Run& run) {
    // Whole milliseconds: 60 fps gives 16 and 30 fps gives 33. The interval must stay above zero,
    // or the catch-up loop below would never end.
    const milliseconds interval(1000 / std::max(1, run.fps));
    // The clock is read once an iteration; the pointer's timers see that same reading.
    TimePoint now = run.now();
    TimePoint nextFrameAt = now;
    // The earliest possible time, so the first pass tries to open the output without waiting.
    TimePoint retryAt = TimePoint::min();
    // The clock passed in refers to the local now, so that variable has to be declared before
    // cursor and outlive it.
    CursorStep cursor(run.cursorEnabled, run.cursorImageHandler, run.cursorStateHandler,
                      [&now] { return now; });
    CapturedFrame latest;
    CaptureOutputState output;
    while (run.running.load(std::memory_order_acquire)) {
        now = run.now();
        if (!output.open && now >= retryAt) {
            openOutput(run, output, now, nextFrameAt, retryAt);
        }
        if (output.open) {
            CaptureTick tick;
            if (!output.CaptureOneFrame(run.width, run.height, tick)) {
                LogCaptureSession("Desktop Duplication access lost; recreating capture session");
                output.Close();
                retryAt = now + kAccessLostRetry;
                // Skips the pointer and the frame for this pass; the next one finds the output
                // closed and pauses there until the retry is due.
                continue;
            }
            if (tick.hasImage) {
                run.firstImageSeen = true;
                // Kept across passes, since a tick without an image leaves the previous picture to
                // be sent again.
                latest = std::move(tick.image);
            }
            cursor.Observe(tick, output.dpiX, output.dpiY);
        }
        cursor.Emit();
        if (hasPicture(latest) && now >= nextFrameAt && run.frameHandler) {
            run.frameHandler(latest);
            // Skips missed slots instead of sending a burst: with an interval of 33, a slot at 100
            // and now at 170, one frame goes out and the next slot is 199.
            while (nextFrameAt <= now) {
                nextFrameAt += interval;
            }
        }
        if (!output.open) {
            // Keeps the loop from spinning while it waits for retryAt; the pointer's refreshes
            // still run on each of these passes.
            std::this_thread::sleep_for(kClosedPause);
        } else if (run.device) {
            std::this_thread::sleep_for(kDevicePause);
        }
    }
}

// The shared pointer is taken by value, so the Run stays alive until this thread ends, even when
// Stop has detached it and dropped the session's own reference.
void captureThread(std::shared_ptr<Run> run) {
    // Set before the loop opens an output, so that sizes and positions are read under this
    // awareness from the start.
    const auto previousDpi = Platform::X11::SetThreadDpiAwarenessContext(
        Platform::X11::DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    const auto apartment = Platform::Com::CoInitializeEx(nullptr, Platform::Com::COINIT_MULTITHREADED);
    LogCaptureSession("Desktop Duplication capture thread started");
    captureLoop(*run);
    // CoUninitialize has to balance a successful CoInitializeEx only; after a failed one it would
    // undo an initialization this thread does not own.
    if (Platform::Com::Succeeded(apartment)) {
        Platform::Com::CoUninitialize();
    }
    if (previousDpi != 0) {
        Platform::X11::SetThreadDpiAwarenessContext(previousDpi);
    }
    LogCaptureSession("Desktop Duplication capture thread stopped");
}

}  // namespace

DesktopDuplicationCapture::DesktopDuplicationCapture(std::function<TimePoint()> now) : now_(std::move(now)) {}

DesktopDuplicationCapture::~DesktopDuplicationCapture() {
    Stop();
}

void DesktopDuplicationCapture::SetFrameHandler(FrameHandler handler) {
    std::lock_guard<std::mutex> guard(lock_);
    frameHandler_ = std::move(handler);
}

void DesktopDuplicationCapture::SetCursorHandlers(CursorImageHandler imageHandler,
                                                  CursorStateHandler stateHandler) {
    std::lock_guard<std::mutex> guard(lock_);
    cursorImageHandler_ = std::move(imageHandler);
    cursorStateHandler_ = std::move(stateHandler);
}

bool DesktopDuplicationCapture::Start(int width, int height, int fps, bool cursor, std::wstring displayName,
                                      std::shared_ptr<IGpuVideoDevice> device) {
    // The earlier run ends first, even if the new settings are then refused.
    Stop();
    auto run = std::make_shared<Run>();
    run->width = width == 0 ? PrimaryDisplayWidth() : width;
    run->height = height == 0 ? PrimaryDisplayHeight() : height;
    run->fps = std::clamp(fps, 1, 60);
    run->cursorEnabled = cursor;
    run->displayName = Platform::Text::WideToUtf8(displayName);
    run->device = std::move(device);
    run->now = now_;
    {
        std::lock_guard<std::mutex> guard(lock_);
        run->frameHandler = frameHandler_;
        run->cursorImageHandler = cursorImageHandler_;
        run->cursorStateHandler = cursorStateHandler_;
    }
    // A negative size would reach the scaler as a huge buffer: refused like 0.
    if (run->width <= 0 || run->height <= 0 || !run->frameHandler ||
        (cursor && (!run->cursorImageHandler || !run->cursorStateHandler))) {
        LogCaptureSession("screen capture start failed: invalid dimensions or handlers");
        return false;
    }
    {
        // run_ and thread_ are set under one lock, so a Stop from another thread finds both or
        // neither.
        std::lock_guard<std::mutex> guard(lock_);
        run_ = run;
        thread_ = std::thread(captureThread, run);
    }
    const TimePoint waitStarted = now_();
    // Waits without holding lock_, because a handler on the capture thread may call Stop or
    // IsRunning, which take it.
    while (!run->firstImageSeen.load() && now_() - waitStarted < kFirstImageWait) {
        std::this_thread::sleep_for(kFirstImagePoll);
    }
    if (run->firstImageSeen.load()) {
        LogCaptureSession("Desktop Duplication capture started resolution=" + std::to_string(run->width) +
                          "x" + std::to_string(run->height) + " fps=" + std::to_string(run->fps) +
                          " cursor=" + (cursor ? "YES" : "NO"));
        return true;
    }
    // Ends the thread that never delivered a picture, so a false result leaves no run behind.
    Stop();
    LogCaptureSession("Cursor-free capture failed: no image from selected display within 5000 ms");
    return false;
}

// Takes the run and thread out under the lock, then joins without it; joining under the lock would
// deadlock with a handler that calls back into the session. A second call finds both empty and
// does nothing.
void DesktopDuplicationCapture::Stop() {
    std::shared_ptr<Run> run;
    std::thread thread;
    {
        std::lock_guard<std::mutex> guard(lock_);
        run = std::move(run_);
        thread = std::move(thread_);
    }
    // The exchange clears the flag that the loop tests and tells whether this call was the one
    // that ended the run, so the stop is logged once.
    const bool wasRunning = run && run->running.exchange(false);
    if (thread.joinable()) {
        // A thread cannot join itself. When a handler calls Stop, the thread is detached and
        // leaves its loop after the handler returns.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
    if (wasRunning) {
        LogCaptureSession("Desktop Duplication capture stopped");
    }
}

// Already true while Start still waits for the first picture.
bool DesktopDuplicationCapture::IsRunning() const {
    std::lock_guard<std::mutex> guard(lock_);
    return run_ && run_->running.load();
}

int DesktopDuplicationCapture::PrimaryDisplayWidth() {
    return Platform::X11::PrimaryDisplaySize().width;
}

int DesktopDuplicationCapture::PrimaryDisplayHeight() {
    return Platform::X11::PrimaryDisplaySize().height;
}

}  // namespace ShareScreen
