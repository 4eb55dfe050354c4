#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "MediaHandler.h"
#include "RtpPacketizationConfig.h"

namespace rtc {

// Sender side: counts the RTP packets and payload octets of its config's SSRC as they
// go out and, at most once a second and only while packets flow, appends a compound
// sender report + SDES (CNAME from the config) to the outgoing messages.
class RtcpSrReporter final : public MediaHandler {
public:
    using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
    using WallClock = std::function<std::chrono::system_clock::time_point()>;

    explicit RtcpSrReporter(std::shared_ptr<RtpPacketizationConfig> config);
    // Clocks for tests; empty functions mean the real clocks.
    RtcpSrReporter(std::shared_ptr<RtpPacketizationConfig> config, SteadyClock steadyNow, WallClock wallNow);

    void outgoing(message_vector& messages, const message_callback& send) override;

    uint32_t packetCount() const { return mPacketCount; }
    uint32_t payloadOctets() const { return mPayloadOctets; }

    const std::shared_ptr<RtpPacketizationConfig> rtpConfig;

private:
    SteadyClock mSteadyNow;
    WallClock mWallNow;
    uint32_t mPacketCount = 0;
    uint32_t mPayloadOctets = 0;  // wraps, as RFC 3550 6.4.1 allows
    uint32_t mLastRtpTimestamp = 0;
    std::optional<std::chrono::steady_clock::time_point> mLastReport;
};

}  // namespace rtc
