#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "MediaHandler.h"
#include "NackRequests.h"

namespace rtc {

// Receiver side: keeps the RFC 3550 appendix A reception statistics of the media
// source, answers every sender report of that source with a compound receiver report
// + SDES, sends a PLI when asked for a key frame, and swallows all incoming RTCP. When
// the description offers the feedback "nack", it asks for missing packets of the source
// with generic NACKs (NackRequests says when), checked on every datagram that arrives.
// Malformed RTP is dropped; valid RTP passes on. The RTCP it sends names its own random
// SSRC as sender; the media source is the first SSRC of the description given to
// media() until RTP packets name it. Safe to call from several threads.
class RtcpReceivingSession final : public MediaHandler {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    RtcpReceivingSession();
    // For tests: empty now means the steady clock.
    explicit RtcpReceivingSession(Clock now, NackRequests::Limits nackLimits = {});

    void media(const Description::Media& description) override;
    void incoming(message_vector& messages, const message_callback& send) override;
    bool requestKeyframe(const message_callback& send) override;

    uint32_t ssrc() const;
    uint32_t mediaSsrc() const;

private:
    // RFC 3550 appendix A.1 and A.8.
    struct SourceStatistics {
        uint16_t maxSequence = 0;
        uint32_t cycles = 0;
        uint32_t baseSequence = 0;
        uint32_t badSequence = 0;
        uint32_t probation = 0;
        uint32_t received = 0;
        uint32_t expectedPrior = 0;
        uint32_t receivedPrior = 0;
        uint32_t transit = 0;
        uint32_t jitter = 0;  // scaled by 16
        bool haveTransit = false;
    };

    void OnRtp(uint32_t ssrc, uint16_t sequence, uint32_t timestamp);
    void InitSequence(uint16_t sequence);
    bool UpdateSequence(uint16_t sequence);
    void UpdateJitter(uint32_t timestamp);
    message_ptr OnRtcp(const Message& message);
    binary BuildReport();
    void AvoidOwnSsrc();

    const Clock mNow;
    const std::chrono::steady_clock::time_point mEpoch;
    mutable std::mutex mMutex;
    uint32_t mSsrc;
    std::string mCname;
    uint32_t mMediaSsrc = 0;
    uint32_t mClockRate = 90000;
    bool mSourceSeen = false;
    SourceStatistics mStats;
    bool mNackEnabled = false;
    NackRequests mNack;
    std::optional<uint32_t> mLastSenderReport;  // middle NTP bits
    std::chrono::steady_clock::time_point mLastSenderReportArrival;
};

}  // namespace rtc
