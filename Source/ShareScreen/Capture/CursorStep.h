#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "Protocol/Wire/CursorMessages.h"
#include "PointerSources.h"

// The pointer's messages of one capture run: what each capture step saw of the pointer
// becomes numbered cursor images and states, offered to their handlers until accepted,
// with a resting pointer re-sent every second and the image every two seconds.
namespace ShareScreen {

class CursorStep {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;
    using ImageHandler = std::function<bool(const ShareScreenCursorImage&)>;
    using StateHandler = std::function<bool(const ShareScreenCursorState&)>;

    // Numbering starts at 1. The handlers may be empty when `cursorEnabled` is false.
    CursorStep(bool cursorEnabled, ImageHandler imageHandler, StateHandler stateHandler,
               std::function<TimePoint()> now = Clock::now);

    // A step's position and shape, with the output's DPI.
    void Observe(const PointerFields& tick, std::uint32_t dpiX, std::uint32_t dpiY);
    // Offers the pending image, refreshes the last one, then the state.
    void Emit();

private:
    void EmitImage(TimePoint now);
    void EmitState(TimePoint now);

    bool cursorEnabled_;
    ImageHandler imageHandler_;
    StateHandler stateHandler_;
    std::function<TimePoint()> now_;

    std::uint32_t lastImageRevision_ = 0;
    std::uint32_t lastStateSequence_ = 0;
    ShareScreenCursorImage lastSentImage_;
    ShareScreenCursorImage pendingImage_;
    bool hasPendingImage_ = false;
    TimePoint lastImageSentAt_ = TimePoint::min();
    ShareScreenCursorState currentState_;
    ShareScreenCursorState lastSentState_;
    bool hasCursorState_ = false;
    bool stateSent_ = false;
    TimePoint lastStateSentAt_;
};

}  // namespace ShareScreen
