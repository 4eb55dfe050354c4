// Part of the engine: clock synchronisation with the peer and key-frame requests.
#include <chrono>
#include <string>

#include "ShareScreenManagerImpl.h"

namespace ShareScreen {

namespace {
// Replies that took longer than five seconds give no sample.
constexpr std::uint64_t kMaxTimeSyncRoundTripUs = 5'000'000;
constexpr std::chrono::seconds kKeyFrameRequestInterval{1};
}  // namespace

// Resets the samples and starts the first round; each accepted reply then triggers the next
// request until the set is complete. The offset is marked invalid before it is zeroed, so a reader
// that checks the mark does not take the zero for a measurement.
void ShareScreenManager::Impl::StartTimeSync() {
    {
        std::lock_guard lock(timeSyncMutex);
        timeSyncSamples.Reset();
        timeSyncPendingSequence = 0;
        timeSyncOriginUs = 0;
    }
    clockOffsetValid.store(false);
    senderMinusReceiverUs.store(0);
    Log("time synchronization started samples=5");
    SendTimeSyncRequest();
}

void ShareScreenManager::Impl::SendTimeSyncRequest() {
    std::uint32_t id = 0;
    std::uint64_t origin = 0;
    {
        std::lock_guard lock(timeSyncMutex);
        // At most one request is under way, so a reply can be matched by a single id and origin
        // time.
        if (!receiving.load() || timeSyncPendingSequence != 0 || timeSyncSamples.IsComplete()) return;
        id = timeSyncSequence + 1;
        // Zero means that nothing is pending, so the counter skips it when it wraps: 4294967295 is
        // followed by 1.
        if (id == 0) id = 1;
        timeSyncSequence = id;
        origin = SteadyNowMicroseconds();
        // Noted before the send, so that even a very fast reply finds its request.
        timeSyncPendingSequence = id;
        timeSyncOriginUs = origin;
    }
    if (SendScreenCommand(MakeTimeSyncCommand(ScreenCommandKind::TimeSyncRequest, id, origin, 0, 0))) return;
    {
        std::lock_guard lock(timeSyncMutex);
        timeSyncPendingSequence = 0;
    }
    Log("time synchronization stopped reason=request-send-failed");
}

void ShareScreenManager::Impl::HandleTimeSyncResponse(const ScreenCommand& response) {
    // Read before the lock, so that waiting for the mutex does not count as travel time.
    const std::uint64_t arrivalUs = SteadyNowMicroseconds();
    bool complete = false;
    {
        std::lock_guard lock(timeSyncMutex);
        // Both id and origin time have to match, which rejects late and repeated replies.
        if (!receiving.load() || response.requestId == 0 || response.requestId != timeSyncPendingSequence ||
            response.originTimeUs != timeSyncOriginUs) {
            return;
        }
        TimeSyncSample sample;
        if (!ComputeTimeSyncSample(timeSyncOriginUs, response.receiveTimeUs, response.transmitTimeUs, arrivalUs,
                                   sample) ||
            sample.roundTripUs > kMaxTimeSyncRoundTripUs) {
            return;
        }
        timeSyncPendingSequence = 0;
        timeSyncOriginUs = 0;
        timeSyncSamples.Add(sample);
        complete = timeSyncSamples.IsComplete();
        if (complete) {
            TimeSyncSample best;
            timeSyncSamples.Best(best);
            // The offset is stored before the mark is set, so a reader that sees it as valid gets
            // the new value.
            senderMinusReceiverUs.store(best.offsetUs);
            clockOffsetValid.store(true);
            Log("time synchronization completed bestRttUs=" + std::to_string(best.roundTripUs) +
                " senderMinusReceiverUs=" + std::to_string(best.offsetUs));
        }
    }
    // Called after the lock is released, since the next request takes the same mutex.
    if (!complete) SendTimeSyncRequest();
}

bool ShareScreenManager::Impl::RequestKeyFrame(const char* reason) {
    const TimePoint now = Now();
    std::uint64_t suppressed = 0;
    {
        std::lock_guard lock(keyFrameRequestMutex);
        if (lastKeyFrameRequest != TimePoint{} && now - lastKeyFrameRequest < kKeyFrameRequestInterval) {
            suppressedKeyFrameRequests += 1;
            return false;
        }
        // Set before the dispatch, so a request that fails to go out also uses up its second.
        lastKeyFrameRequest = now;
        suppressed = suppressedKeyFrameRequests;
        suppressedKeyFrameRequests = 0;
    }
    Log(std::string("RequestKeyFrame dispatch reason=") + reason + " suppressedSinceLast=" + std::to_string(suppressed));
    // Both routes are tried, and one success is enough for true.
    const bool rtcp = rtpTransport.IsConnected() && rtpTransport.RequestKeyFrame();
    const bool controlTcp = SendCommand(ScreenCommandKind::RequestKeyFrame, 0, 0, 0, 0, 0);
    Log(std::string("RequestKeyFrame dispatched controlTcp=") + YesNo(controlTcp) + " rtcp=" + YesNo(rtcp));
    return controlTcp || rtcp;
}

// The empty time point means no earlier request, so the next one passes without delay.
void ShareScreenManager::Impl::ResetKeyFrameThrottle() {
    std::lock_guard lock(keyFrameRequestMutex);
    lastKeyFrameRequest = TimePoint{};
    suppressedKeyFrameRequests = 0;
}

}  // namespace ShareScreen
