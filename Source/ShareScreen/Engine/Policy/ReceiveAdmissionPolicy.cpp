// Which received pictures the decode queue takes, and when it starts over at a key frame.
#include "ReceiveAdmissionPolicy.h"

namespace ShareScreen {

// Judges each arriving picture against the queue counts it is given and answers with flags,
// holding no queue itself. Reset closes the key frame window and refuses other pictures until
// Decide takes a key frame; both overflow cases go through it.
void ReceiveAdmissionPolicy::Reset() {
    waitingForKeyFrame = true;
    keyFrameWindowEnd = TimePoint{};
}

AdmissionDecision ReceiveAdmissionPolicy::Decide(bool keyFrame, std::uint64_t bytes, std::uint64_t queuedFrames,
                                                 std::uint64_t queuedBytes, TimePoint now) {
    // Tested before the key frame case, so a key frame above the byte limit is refused too.
    if (bytes > kDecodeQueueMaxBytes) {
        Reset();
        return {false, true, true, kDecodeQueueCapacity};
    }
    if (keyFrame) {
        waitingForKeyFrame = false;
        keyFrameWindowEnd = now + kDecodeQueueKeyFrameGrace;
        return {true, true, false, kDecodeQueueKeyFrameCapacity};
    }
    if (waitingForKeyFrame) return {false, false, true, kDecodeQueueCapacity};
    const std::uint64_t limit = now < keyFrameWindowEnd ? kDecodeQueueKeyFrameCapacity : kDecodeQueueCapacity;
    if (queuedFrames >= limit || queuedBytes + bytes > kDecodeQueueMaxBytes) {
        Reset();
        return {false, true, true, limit};
    }
    return {true, false, false, limit};
}

}  // namespace ShareScreen
