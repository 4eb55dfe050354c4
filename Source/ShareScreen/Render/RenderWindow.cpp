// The render window's life: Start and Stop from any thread, the render thread's body, its
// event loop, the local pointer and the debounced client size.
#include "RenderWindow.h"

#include <algorithm>

#include "Logging/LineScope.h"
#include "Logging/Logger.h"
#include "Platform/Render/SdlBackend.h"
#include "Platform/Text/Utf.h"
#include "RenderLog.h"
#include "RenderPresenter.h"

namespace ShareScreen {

namespace {

using Platform::Render::Event;
using Platform::Render::UserEvent;

// Bounds both ShowPointer loops below, so a counter that never crosses zero cannot hold the render
// thread for good.
constexpr int kMaxPointerCalls = 64;

const char* YesNo(bool value) { return value ? "YES" : "NO"; }

}  // namespace

// Empty backend and clock options get working defaults here, so the rest of the class uses both
// without checking. No thread or window exists until Start.
RenderWindow::RenderWindow(RenderWindowOptions options)
    : mBackend(options.backend ? std::move(options.backend) : std::make_unique<Platform::Render::SdlBackend>(
                                                 Platform::Render::SdlBackendOptions{.log = Logging::Log})),
      mClock(options.clock ? std::move(options.clock) : [] { return std::chrono::steady_clock::now(); }),
      mStartWait(options.startWait),
      mPanelFontPath(std::move(options.panelFontPath)),
      mStatusFontPath(std::move(options.statusFontPath)),
      mPresented(std::move(options.presented)) {}

// The thread's lambda captures this, and destroying a joinable std::thread terminates the process,
// so the run is ended first.
RenderWindow::~RenderWindow() { Stop(); }

// Returns true once the render thread has published a window id, and false for a zero size, a run
// that ended early or a wait longer than mStartWait. The timeout does not cancel the run: it goes
// on until Stop or its own end.
bool RenderWindow::Start(std::uint32_t width, std::uint32_t height, const std::wstring& title) {
    // Runs before the size check, so a call with an invalid size still closes the earlier window.
    Stop();
    if (width == 0 || height == 0) {
        LogRender("render window start failed: invalid size");
        return false;
    }
    LogRender("render window start requested resolution=%ux%u mode=fullscreen renderer=D3D11", width, height);
    std::uint64_t run = 0;
    {
        std::lock_guard lock(mutex);
        // Must be set before the thread exists: ThreadBody publishes its window only while this is
        // true, and the wait below would otherwise end at once.
        running = true;
        window = 0;
        frameBytes.reset();
        gpuFrame.reset();
        gpuDevice.reset();
        statusText = L"Waiting for video...";
        frameKind = kNoFrame;
        frameWidth = width;
        frameHeight = height;
        frameStride = 0;
        queuedFrameCount = 0;
        frameSequence = 0;
        statusPaintCount = 0;
        presentedFrameCount = 0;
        cursorHideCalls = 0;
        cursorState = ShareScreenCursorState{};
        cursorPixels.reset();
        cursorPixelWidth = cursorPixelHeight = 0;
        cursorLogicalWidth = cursorLogicalHeight = 0;
        cursorHotspotX = cursorHotspotY = 0;
        cursorRevision = 0;
        videoInfoReset = true;
        presentPending = false;
        frameSizeDebounce.Reset();
        // The first run is number 1. The thread keeps this copy and compares it with the number
        // carried by each user event, so a Close left over from run 1 does nothing in run 2.
        run = ++runNumber;
    }
    resources.reset();
    // The window's lines are those of the share that opens it, bounded as the caller's are.
    thread = std::thread([this, run, width, height, title = Platform::Text::WideToUtf8(title),
                          lines = Logging::LineScope::Current()]() mutable {
        const Logging::LineScope scope(std::move(lines));
        ThreadBody(run, width, height, std::move(title));
    });

    std::unique_lock lock(mutex);
    // The predicate covers a notification sent before the wait began as well as spurious wake-ups.
    // Testing running lets a failed start return at once instead of using up the whole timeout.
    stateChanged.wait_for(lock, mStartWait, [&] { return window != 0 || !running; });
    const bool open = window != 0;
    lock.unlock();
    LogRender("render window start result=%s", YesNo(open));
    return open;
}

// Ends the run in one of two ways, decided under the mutex. With a window published, a Close event
// ends the message loop; without one, the cleared running flag makes ThreadBody give up when it
// comes to publish. Calling it with no run active does no harm.
void RenderWindow::Stop() {
    bool active = false;
    std::uint64_t taken = 0;
    std::uint64_t run = 0;
    {
        std::lock_guard lock(mutex);
        active = running || window != 0;
        running = false;
        taken = window;
        run = runNumber;
    }
    if (taken != 0) {
        LogRender("render window close requested reason=StopReceiver/Stop");
        mBackend->PushUserEvent(UserEvent::Close, run);
    }
    if (thread.joinable()) {
        // A thread cannot join itself. This branch is taken when Stop is called on the render
        // thread, for example from inside the frame size callback.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
    if (active) LogRender("render window stopped");
}

bool RenderWindow::IsOpen() {
    std::lock_guard lock(mutex);
    // Both are needed: after Stop clears running, window keeps its id until the render thread
    // reaches EndRun.
    return running && window != 0;
}

std::shared_ptr<IGpuVideoDevice> RenderWindow::GpuDevice() {
    std::lock_guard lock(mutex);
    return gpuDevice;
}

void RenderWindow::SetFrameSizeCallback(std::function<bool(std::uint32_t, std::uint32_t)> callback) {
    std::lock_guard lock(mutex);
    // OnFrameSizeTimer calls a copy outside the lock, so a call to the previous callback may still
    // be in progress when this returns.
    frameSizeCallback = std::move(callback);
}

// The pointer and the drawing resources are released while the backend still works, and only then
// is it shut down. The window id is cleared last, so a non-zero id means teardown has not
// finished.
void RenderWindow::EndRun(bool windowWasOpen) {
    RestorePointer();
    ShutdownD3D();
    mBackend->Shutdown();
    {
        std::lock_guard lock(mutex);
        window = 0;
        running = false;
    }
    stateChanged.notify_all();
    if (windowWasOpen) LogRender("render window thread stopped");
}

// The render thread's whole run: create the window, set up drawing, publish the id, loop, tear
// down. Each early exit undoes what was set up so far, clears running and wakes Start.
void RenderWindow::ThreadBody(std::uint64_t run, std::uint32_t width, std::uint32_t height, std::string title) {
    LogRender("render window thread started");
    mDestroyed = false;
    // Picture numbers start again with each run.
    mObservedSequence = 0;
    // Starting the video subsystem stands where the window class is registered: a failure
    // is logged and creation still tried, which then fails with its own line.
    if (!mBackend->Initialize()) {
        LogRender("render window RegisterClassEx failed error=%s", mBackend->LastError().c_str());
    }
    // Without a known display the window falls back to 1x1 at the origin; the next line also
    // raises a zero or negative size to 1.
    const auto monitor = mBackend->PrimaryDisplayBounds().value_or(Platform::Render::Rect{0, 0, 1, 1});
    const Platform::Render::Rect bounds{monitor.x, monitor.y, std::max(1, monitor.width), std::max(1, monitor.height)};
    LogRender("render window create requested fullscreen=YES client=%dx%d source=%ux%u monitor=%d,%d,%d,%d",
              bounds.width, bounds.height, width, height, monitor.x, monitor.y, monitor.x + monitor.width,
              monitor.y + monitor.height);

    if (!mBackend->CreateWindow(title, bounds)) {
        // Copied before Shutdown, because the text is logged only after the backend is gone and
        // Start has been released.
        const std::string error = mBackend->LastError();
        mBackend->Shutdown();
        {
            std::lock_guard lock(mutex);
            running = false;
        }
        stateChanged.notify_all();
        LogRender("render window CreateWindowEx failed error=%s", error.c_str());
        return;
    }
    if (!InitializeD3D()) {
        mBackend->DestroyWindow();
        mBackend->Shutdown();
        {
            std::lock_guard lock(mutex);
            running = false;
        }
        stateChanged.notify_all();
        LogRender("render window start failed: D3D initialize failed");
        return;
    }
    // Zero means "no window" to Start, Stop and IsOpen, so a backend id of 0 is published as 1.
    const std::uint64_t id = std::max<std::uint64_t>(1, mBackend->NativeWindowId());
    bool published = false;
    {
        std::lock_guard lock(mutex);
        // A Stop that came while the window was being made has already given up on this
        // run and joins: publishing now would leave a window nobody closes.
        if (running && runNumber == run) {
            window = id;
            frameWidth = width;
            frameHeight = height;
            published = true;
        }
    }
    if (!published) {
        EndRun(false);
        return;
    }
    // Start may return from here on, which can be before the window is shown.
    stateChanged.notify_all();

    mBackend->ShowWindow(bounds);
    const auto flags = mBackend->BringToForeground();
    HidePointer();
    // Arms the first size check by hand, so it does not depend on a size event arriving after the
    // window is shown.
    ArmFrameSizeDebounce();
    LogRender("render window shown hwnd=%llu visible=%s foreground=%s active=%s focus=%s inputAttached=%s "
              "fullscreen=YES renderer=D3D11",
              static_cast<unsigned long long>(id), YesNo(mBackend->IsVisible()), YesNo(flags.foreground),
              YesNo(flags.active), YesNo(flags.focus), YesNo(flags.inputAttached));

    RunMessageLoop(run);
    EndRun(true);
}

void RenderWindow::RunMessageLoop(std::uint64_t run) {
    while (!mDestroyed) {
        int timeoutMs = -1;
        if (const auto deadline = frameSizeDebounce.Deadline()) {
            // Rounded up, so 0.4 ms left waits 1 ms rather than spinning on zero timeouts until
            // the deadline. A deadline already past gives a negative count, which the clamp turns
            // into 0.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Now()).count();
            timeoutMs = static_cast<int>(std::clamp<std::int64_t>(left, 0, FrameSizeDebounce::kDelay.count()));
        }
        Event event;
        const auto result = mBackend->WaitEvent(event, timeoutMs);
        if (result == Platform::Render::WaitResult::Failed) {
            LogRender("render window message loop failed win32Error=%s", mBackend->LastError().c_str());
            HandleDestroy();
            return;
        }
        if (result == Platform::Render::WaitResult::Event) HandleEvent(event, run);
        // Checked after each wake-up and not just after a timeout, so a steady stream of events
        // cannot hold back a size report that is due.
        if (!mDestroyed) OnFrameSizeTimer();
    }
}

void RenderWindow::HandleEvent(const Event& event, std::uint64_t run) {
    switch (event.type) {
        case Event::Type::User:
            if (event.run != run) break;  // posted to an earlier run
            if (event.user == UserEvent::Close) {
                Close("WM_CLOSE");
            } else if (event.user == UserEvent::VideoInfo) {
                UpdateVideoInfoWindow(0, 0, 0, nullptr);
                // The panel is drawn in the window's frame: draw it again.
                if (!PresentFrame()) PaintStatus();
            } else if (event.user == UserEvent::Present) {
                {
                    std::lock_guard lock(mutex);
                    // Cleared before drawing: clearing it after PresentFrame would wipe out a
                    // request made while the picture was being drawn.
                    presentPending = false;
                }
                // A failed present leaves the window to be painted with the status.
                if (!PresentFrame()) PaintStatus();
            }
            break;
        case Event::Type::KeyDown:
            if (event.key == Platform::Render::Key::Escape) {
                LogRender("render window close reason=Esc");
                Close("WM_CLOSE");
            } else if (event.key == Platform::Render::Key::F4 && event.alt) {
                LogRender("render window close reason=Alt+F4");
                Close("WM_CLOSE");
            }
            break;
        case Event::Type::CloseRequested: Close("WM_CLOSE"); break;
        case Event::Type::Exposed:
            if (!PresentFrame()) PaintStatus();
            break;
        case Event::Type::Minimized: frameSizeDebounce.Disarm(); break;
        case Event::Type::SizeChanged:
        case Event::Type::Restored:
            // The swap chain follows each size event at once, while the report to the callback
            // waits for the debounce.
            ResizeSwapChain();
            ArmFrameSizeDebounce();
            break;
        case Event::Type::DisplayChanged: ArmFrameSizeDebounce(); break;
        case Event::Type::Other: break;
    }
}

// Does not destroy the window itself. It sets mDestroyed through HandleDestroy, the message loop
// then returns, and EndRun shuts the backend down; until then IsOpen can still be true.
void RenderWindow::Close(const char* reason) {
    if (mDestroyed) return;
    LogRender("render window close reason=%s", reason);
    HandleDestroy();
}

void RenderWindow::HandleDestroy() {
    if (mDestroyed) return;
    mDestroyed = true;
    frameSizeDebounce.Disarm();
    LogRender("render window destroyed reason=WM_DESTROY");
    // Gives the pointer back before teardown starts. The second call in EndRun then finds
    // cursorHidden false and returns.
    RestorePointer();
}

void RenderWindow::ArmFrameSizeDebounce() {
    if (mBackend->IsMinimized()) {
        frameSizeDebounce.Disarm();
        return;
    }
    frameSizeDebounce.Arm(Now());
}

void RenderWindow::OnFrameSizeTimer() {
    if (!frameSizeDebounce.Deadline() || mBackend->IsMinimized()) return;
    if (!frameSizeDebounce.Fire(Now())) return;
    const auto client = mBackend->ClientSize();
    // A negative size becomes 0, since casting -1 to an unsigned 32-bit value would report
    // 4294967295.
    const std::int64_t width = std::max(0, client.width);
    const std::int64_t height = std::max(0, client.height);
    if (!frameSizeDebounce.ShouldReport(width, height)) return;
    std::function<bool(std::uint32_t, std::uint32_t)> callback;
    {
        std::lock_guard lock(mutex);
        // Copied so that the call below runs without the mutex, which is not recursive: a callback
        // that used IsOpen or SetFrameSizeCallback would otherwise deadlock.
        callback = frameSizeCallback;
    }
    if (callback && callback(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height))) {
        // A size counts as accepted only when the callback returns true; a refusal or an absent
        // callback leaves the debounce's record as it was.
        frameSizeDebounce.Accepted(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
    }
}

void RenderWindow::HidePointer() {
    cursorHidden = true;
    // The counter was already lowered in this run, and lowering it again would add calls that
    // RestorePointer has to undo.
    if (cursorHideCalls != 0) {
        mBackend->SetPointerShape(false);
        return;
    }
    const bool showingBefore = mBackend->PointerShowing();
    int counter = 0;
    if (showingBefore) {
        do {
            // The pointer shows while the counter is 0 or more. With steps of one, a counter of 1
            // goes to 0 and then -1, leaving cursorHideCalls at 2.
            counter = mBackend->ShowPointer(false);
            ++cursorHideCalls;
        } while (counter >= 0 && cursorHideCalls < kMaxPointerCalls);
    }
    mBackend->SetPointerShape(false);
    LogRender("render window cursor hidden showingBefore=%s hideCalls=%d counter=%d", YesNo(showingBefore),
              cursorHideCalls, counter);
}

void RenderWindow::RestorePointer() {
    if (!cursorHidden) return;
    cursorHidden = false;
    const int restoreCalls = cursorHideCalls;
    for (; cursorHideCalls > 0; --cursorHideCalls) mBackend->ShowPointer(true);
    // Undoing our own calls may still leave the pointer hidden, so one extra call reads the
    // counter. After an undo to 0 it returns 1 and is taken back, ending at 0; after an undo to -3
    // it returns -2, and the loop below adds two more calls to reach 0.
    int counter = mBackend->ShowPointer(true);
    int visibilityCalls = 1;
    if (counter > 0) {
        counter = mBackend->ShowPointer(false);
        visibilityCalls = 0;
    }
    while (counter < 0 && visibilityCalls < kMaxPointerCalls) {
        counter = mBackend->ShowPointer(true);
        ++visibilityCalls;
    }
    mBackend->SetPointerShape(true);
    LogRender("render window cursor restored restoreCalls=%d visibilityCalls=%d counter=%d", restoreCalls,
              visibilityCalls, counter);
}

// Only queues the request and does not wait. If that run has ended by the time the event is
// handled, the run number no longer matches a later run and the event is ignored.
void RenderWindow::PostClose() {
    std::uint64_t run = 0;
    {
        std::lock_guard lock(mutex);
        run = runNumber;
    }
    mBackend->PushUserEvent(UserEvent::Close, run);
}

}  // namespace ShareScreen
