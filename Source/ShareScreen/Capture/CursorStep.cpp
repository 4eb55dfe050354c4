// The pointer's cursor images and states of one capture run, numbered and re-sent while resting.
#include "CursorStep.h"

#include <sstream>

#include "Logging/Logger.h"
#include "CursorImage.h"

namespace ShareScreen {

namespace {

// Observe keeps the newest position and at most one image waiting to go out; Emit then offers the
// image before the state, both timed by one clock reading. A number becomes the last one used only
// when a handler returns true, so a refused message is offered again on a later Emit. Nothing here
// takes a lock, so both calls belong on one thread.
bool sameImage(const ShareScreenCursorImage& a, const ShareScreenCursorImage& b) {
    return a.png == b.png && a.logicalWidth == b.logicalWidth && a.logicalHeight == b.logicalHeight &&
           a.hotspotX == b.hotspotX && a.hotspotY == b.hotspotY;
}

}  // namespace

// now_ is declared before lastStateSentAt_ in the class, so it is already set when it is called
// here; keep that order.
CursorStep::CursorStep(bool cursorEnabled, ImageHandler imageHandler, StateHandler stateHandler,
                       std::function<TimePoint()> now)
    : cursorEnabled_(cursorEnabled),
      imageHandler_(std::move(imageHandler)),
      stateHandler_(std::move(stateHandler)),
      now_(std::move(now)),
      lastStateSentAt_(now_()) {}

void CursorStep::Observe(const PointerFields& tick, std::uint32_t dpiX, std::uint32_t dpiY) {
    if (tick.hasPosition) {
        currentState_.visible = cursorEnabled_ && tick.visible;
        currentState_.x = tick.x;
        currentState_.y = tick.y;
        hasCursorState_ = true;
    }
    if (!cursorEnabled_ || !tick.hasShape) {
        return;
    }
    ShareScreenCursorImage image;
    if (!EncodeCursorImage(tick.shape, dpiX, dpiY, image)) {
        return;
    }
    // Compared with the waiting image first: if A was sent, B waits and the pointer turns back to
    // A, then A must replace B.
    if (sameImage(image, hasPendingImage_ ? pendingImage_ : lastSentImage_)) {
        return;
    }
    // Counts from the last accepted image: after revision 4, B waits as 5, and a C that replaces
    // it is also 5.
    image.revision = NextNonZero(lastImageRevision_);
    pendingImage_ = std::move(image);
    hasPendingImage_ = true;
}

void CursorStep::Emit() {
    const TimePoint now = now_();
    EmitImage(now);
    EmitState(now);
}

void CursorStep::EmitImage(TimePoint now) {
    if (hasPendingImage_ && imageHandler_ && imageHandler_(pendingImage_)) {
        lastImageSentAt_ = now;
        lastImageRevision_ = pendingImage_.revision;
        lastSentImage_ = std::move(pendingImage_);
        pendingImage_ = ShareScreenCursorImage{};
        hasPendingImage_ = false;
        std::ostringstream line;
        line << "[Pondrell Screen][ShareScreen] Desktop Duplication cursor image sent revision="
             << lastSentImage_.revision << " pixels=" << lastSentImage_.pixelWidth << "x"
             << lastSentImage_.pixelHeight << " points=" << lastSentImage_.logicalWidth << "x"
             << lastSentImage_.logicalHeight;
        Logging::Log(line.str());
    }
    // The revision test must come before the subtraction: lastImageSentAt_ starts at
    // TimePoint::min(), and taking that from a clock reading would overflow. While a newer image
    // waits, the old one is not refreshed.
    if (cursorEnabled_ && !hasPendingImage_ && lastSentImage_.revision != 0 &&
        now - lastImageSentAt_ >= std::chrono::seconds(2) && imageHandler_ && imageHandler_(lastSentImage_)) {
        lastImageSentAt_ = now;
    }
}

void CursorStep::EmitState(TimePoint now) {
    if (!cursorEnabled_ || !hasCursorState_) {
        return;
    }
    const bool unchanged = currentState_.visible == lastSentState_.visible && currentState_.x == lastSentState_.x &&
                           currentState_.y == lastSentState_.y;
    // The first state goes out even if it equals the default one, because stateSent_ is still
    // false.
    if (stateSent_ && unchanged && now - lastStateSentAt_ < std::chrono::seconds(1)) {
        return;
    }
    currentState_.sequence = NextNonZero(lastStateSequence_);
    if (stateHandler_ && stateHandler_(currentState_)) {
        lastStateSequence_ = currentState_.sequence;
        lastSentState_ = currentState_;
        stateSent_ = true;
        lastStateSentAt_ = now;
    }
}

}  // namespace ShareScreen
