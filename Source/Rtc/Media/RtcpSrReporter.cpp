// Sender side: counts sent RTP and appends a sender report at most once a second.
#include "RtcpSrReporter.h"

#include <stdexcept>

#include "Rtcp.h"
#include "RtpPacket.h"

namespace rtc {

namespace {
// The gap is measured on the steady clock, so a change of the wall clock neither holds reports
// back nor bunches them.
constexpr auto kReportInterval = std::chrono::seconds(1);
}

RtcpSrReporter::RtcpSrReporter(std::shared_ptr<RtpPacketizationConfig> config)
    : RtcpSrReporter(std::move(config), nullptr, nullptr) {}

RtcpSrReporter::RtcpSrReporter(std::shared_ptr<RtpPacketizationConfig> config, SteadyClock steadyNow,
                               WallClock wallNow)
    : rtpConfig(std::move(config)), mSteadyNow(std::move(steadyNow)), mWallNow(std::move(wallNow)) {
    if (!rtpConfig) throw std::invalid_argument("sender reporter needs a packetization config");
    if (!mSteadyNow) mSteadyNow = [] { return std::chrono::steady_clock::now(); };
    if (!mWallNow) mWallNow = [] { return std::chrono::system_clock::now(); };
}

void RtcpSrReporter::outgoing(message_vector& messages, const message_callback&) {
    bool sent = false;
    for (const auto& message : messages) {
        // Control messages are skipped here, so RTCP in the batch never reaches the RTP parser or
        // the counts.
        if (!message || message->type != Message::Binary) continue;
        const auto view = ParseRtpPacket(message->data(), message->size());
        if (!view || view->ssrc != rtpConfig->ssrc) continue;
        ++mPacketCount;
        // Unsigned arithmetic wraps modulo 2^32: 4294967290 plus a 10-octet payload gives 4.
        mPayloadOctets += static_cast<uint32_t>(view->payloadSize);
        mLastRtpTimestamp = view->timestamp;
        sent = true;
    }
    if (!sent) return;

    const auto now = mSteadyNow();
    // Counting is already done, so packets of a skipped interval show up in the next report. After
    // a report at 0 s, a batch at 0.4 s is only counted, and one at exactly 1 s reports both. The
    // first batch reports at once.
    if (mLastReport && now - *mLastReport < kReportInterval) return;
    mLastReport = now;

    rtcp::SenderReport report;
    report.ssrc = rtpConfig->ssrc;
    report.ntpTimestamp = rtcp::ToNtpTimestamp(mWallNow());
    report.rtpTimestamp = mLastRtpTimestamp;
    report.packetCount = mPacketCount;
    report.octetCount = mPayloadOctets;
    binary compound = rtcp::BuildSenderReport(report);
    rtcp::AppendTo(compound, rtcp::BuildSdesCname(rtpConfig->ssrc, rtpConfig->cname));
    // Appended after the loop, because growing the vector inside it would invalidate the
    // iteration.
    messages.push_back(make_message(std::move(compound), Message::Control));
}

}  // namespace rtc
