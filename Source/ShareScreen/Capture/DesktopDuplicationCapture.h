#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ShareScreen/Picture/CapturedFrame.h"
#include "CursorStep.h"
#include "ShareScreen/Picture/GpuVideoFrame.h"

// The sender's screen capture session: one capture thread opens the display's output,
// takes its pictures without the pointer, follows the pointer, and hands out one frame
// per interval, the last picture again while the screen does not change. Handlers are
// called on the capture thread.
namespace ShareScreen {

class DesktopDuplicationCapture {
public:
    using TimePoint = CursorStep::TimePoint;
    using FrameHandler = std::function<void(CapturedFrame)>;
    using CursorImageHandler = CursorStep::ImageHandler;
    using CursorStateHandler = CursorStep::StateHandler;

    // `now` times the first-picture wait of Start, the output retries, the frame pacing
    // and the pointer's refreshes; tests give a clock of their own.
    explicit DesktopDuplicationCapture(std::function<TimePoint()> now = CursorStep::Clock::now);
    ~DesktopDuplicationCapture();
    DesktopDuplicationCapture(const DesktopDuplicationCapture&) = delete;
    DesktopDuplicationCapture& operator=(const DesktopDuplicationCapture&) = delete;

    void SetFrameHandler(FrameHandler handler);
    void SetCursorHandlers(CursorImageHandler imageHandler, CursorStateHandler stateHandler);

    // Width and height 0 take the primary display's size; fps is held to 1..60. An empty
    // display name means the primary display. With a device, frames are textures on it;
    // without, packed BGRA at width x height. True once the first picture came (within
    // five clock seconds). The handlers are copied: changing them later affects only the
    // next run.
    bool Start(int width, int height, int fps, bool cursor, std::wstring displayName,
               std::shared_ptr<IGpuVideoDevice> device);
    // Safe from a handler: the capture thread then ends on its own after the handler.
    void Stop();
    bool IsRunning() const;

    static int PrimaryDisplayWidth();
    static int PrimaryDisplayHeight();

    // What one run's thread reads: its own copy of the settings and handlers, and its
    // own flags, so a thread left to end on its own never touches a later run.
    struct Run;

private:
    std::function<TimePoint()> now_;
    mutable std::mutex lock_;  // everything below: Stop may come from the capture thread
    FrameHandler frameHandler_;
    CursorImageHandler cursorImageHandler_;
    CursorStateHandler cursorStateHandler_;
    std::shared_ptr<Run> run_;
    std::thread thread_;
};

}  // namespace ShareScreen
