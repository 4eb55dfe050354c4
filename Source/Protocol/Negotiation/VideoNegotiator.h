#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ShareScreenConfig.h"
#include "VideoNegotiationTypes.h"

namespace ShareScreen {

enum class VideoNegotiationState : std::uint32_t {
    Idle = 0,
    CapabilitiesSent = 1,
    OfferSent = 2,
    OfferAccepted = 3,
    Probing = 4,
    Ready = 5,
    Committed = 6,
};

using NegotiationClock = std::chrono::steady_clock;

// The state of one negotiation.
struct VideoNegotiationSession {
    VideoNegotiationState state = VideoNegotiationState::Idle;
    bool isSender = false;
    ShareScreenConfig config;
    std::uint32_t requestId = 0;
    std::uint32_t startRequestId = 0;  // handed to startSender
    VideoNegotiationOperation operation = VideoNegotiationOperation::Extend;
    VideoCapabilities localCapabilities;
    VideoCapabilities remoteCapabilities;
    std::vector<VideoStreamConfiguration> candidates;
    std::size_t candidateIndex = 0;
    VideoStreamConfiguration selected;
    std::uint32_t decodedFrames = 0;
    NegotiationClock::time_point deadline{};
    // Raised by every reset or replacement. An operation that decided on a copy writes it
    // back (or resets from it) only while the stored session still has the copy's value, so
    // a stale write-back cannot revive a negotiation that has just been ended.
    std::uint64_t generation = 0;
};

// All seven must be set. None is ever called with the negotiator's mutex held, so each may
// call back into the negotiator.
struct VideoNegotiatorCallbacks {
    std::function<bool(const VideoNegotiationMessage&)> sendMessage;
    std::function<VideoCapabilities(VideoCapabilityDirection, VideoNegotiationOperation, std::uint32_t requestId,
                                    const ShareScreenConfig&)>
        localCapabilities;
    std::function<bool(const ShareScreenConfig&, std::uint32_t startRequestId)> startSender;
    std::function<void(bool isSender)> stopped;
    std::function<void()> requestKeyFrame;
    std::function<void(const std::string&)> log;
    std::function<void()> failed;
};

// Runs one video negotiation at a time, as sender or receiver. Thread-safe: the engine calls
// it from its receive, monitor and decode threads.
class VideoNegotiator {
public:
    using Clock = NegotiationClock;
    using TimePoint = Clock::time_point;

    // `now` is read by every operation but Poll; tests give a fake one. Throws
    // std::invalid_argument when a callback is missing.
    explicit VideoNegotiator(VideoNegotiatorCallbacks callbacks, std::function<TimePoint()> now = Clock::now);
    VideoNegotiator(const VideoNegotiator&) = delete;
    VideoNegotiator& operator=(const VideoNegotiator&) = delete;

    bool BeginAsSender(const ShareScreenConfig& config, std::uint32_t requestId, VideoNegotiationOperation operation,
                       std::uint32_t startRequestId);
    void ArmAsReceiver(const ShareScreenConfig& config, std::uint32_t requestId);
    bool HandleMessage(const VideoNegotiationMessage& message);
    bool MatchesAcceptedOffer(std::uint32_t width, std::uint32_t height, bool h264) const;
    void SendProbeReady();
    void OnFrameDecoded(std::uint32_t width, std::uint32_t height, bool flag);
    bool IsActive() const;
    bool IsSenderActive() const;
    bool IsCommitted() const;
    VideoStreamConfiguration SelectedConfiguration() const;
    void Poll(TimePoint now);
    void Reset();

private:
    using Session = VideoNegotiationSession;

    Session Snapshot() const;
    // Stores the copy when the stored session is still of the copy's generation; with
    // newGeneration the copy replaces it as a new negotiation.
    bool WriteBack(Session& copy, bool newGeneration = false);
    bool ResetIfCurrent(std::uint64_t generation);
    bool IsCurrent(std::uint64_t generation) const;
    std::uint64_t Replace(Session session);

    bool HandleCapabilities(Session copy, const VideoNegotiationMessage& message);
    bool HandleOffer(Session copy, const VideoNegotiationMessage& message);
    bool HandleMatched(Session copy, const VideoNegotiationMessage& message);
    bool TakeAccept(Session copy);
    bool OfferNextCandidate(std::uint64_t generation, const std::string& reason, bool advance);
    bool Send(VideoNegotiationMessageType type, const Session& session, const std::string& reason = {},
              std::uint32_t decodedFrames = 0);
    void Abort(std::uint64_t generation, const std::string& reason);

    VideoNegotiatorCallbacks callbacks_;
    std::function<TimePoint()> now_;
    mutable std::mutex mutex_;
    Session session_;
    std::uint64_t lastGeneration_ = 0;
};

}  // namespace ShareScreen
