// Receiver side: reception statistics, receiver reports and key-frame requests.
#include "RtcpReceivingSession.h"

#include <algorithm>
#include <cstdio>

#include "Rtc/RandomNumbers.h"
#include "Rtcp.h"
#include "RtpPacket.h"

namespace rtc {

namespace {
// RFC 3550 appendix A.1.
constexpr uint32_t kSequenceModulo = 1u << 16;
// Follows one RTP source at a time, answers its sender reports and requests missing packets or key
// frames. Each RTP packet updates the sequence and jitter statistics through OnRtp and then, if
// enabled, the NACK tracking; OnRtcp stores the sender report's time and builds its reply from the
// same statistics. This state is shared under mMutex, and helpers such as OnRtp and BuildReport
// take no lock themselves, so their caller must hold it. Replies are gathered under the lock and
// sent after its release.
constexpr uint32_t kMaxDropout = 3000;
// Packets fewer than this many behind the highest number count as late; those further back are
// treated as a jump.
constexpr uint32_t kMaxMisorder = 100;
constexpr uint32_t kMinSequential = 2;

// RFC 7022: a random CNAME per session.
std::string RandomCname() {
    // Two 8-digit hex numbers and the terminating zero.
    char text[17];
    std::snprintf(text, sizeof text, "%08x%08x", static_cast<unsigned>(RandomU32()), static_cast<unsigned>(RandomU32()));
    return text;
}

// Whole seconds and the remainder are scaled apart so that the products fit in 64 bits. 20 ms at
// 90000 Hz gives 1800. The result wraps at 32 bits like an RTP timestamp, and negative times count
// as 0.
uint32_t ToClockUnits(std::chrono::nanoseconds elapsed, uint32_t clockRate) {
    const auto nanoseconds = static_cast<uint64_t>(std::max<int64_t>(elapsed.count(), 0));
    return static_cast<uint32_t>((nanoseconds / 1000000000ull) * clockRate +
                                 (nanoseconds % 1000000000ull) * clockRate / 1000000000ull);
}
}  // namespace

RtcpReceivingSession::RtcpReceivingSession() : RtcpReceivingSession(nullptr) {}

// An empty clock is replaced by steady_clock. mEpoch is read through mNow, so the class must
// declare mNow first.
RtcpReceivingSession::RtcpReceivingSession(Clock now, NackRequests::Limits nackLimits)
    : mNow(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })),
      mEpoch(mNow()),
      mSsrc(RandomNonZeroU32()),
      mCname(RandomCname()),
      mNack(nackLimits) {}

uint32_t RtcpReceivingSession::ssrc() const {
    std::lock_guard lock(mMutex);
    return mSsrc;
}

uint32_t RtcpReceivingSession::mediaSsrc() const {
    std::lock_guard lock(mMutex);
    return mMediaSsrc;
}

void RtcpReceivingSession::media(const Description::Media& description) {
    std::lock_guard lock(mMutex);
    const auto types = description.payloadTypes();
    if (!types.empty()) {
        if (const auto* map = description.rtpMap(types.front())) {
            // A missing or non-positive rate leaves the previous one in use, which UpdateJitter
            // needs for its conversion.
            if (map->clockRate > 0) mClockRate = static_cast<uint32_t>(map->clockRate);
            mNackEnabled = std::find(map->rtcpFbs.begin(), map->rtcpFbs.end(), "nack") != map->rtcpFbs.end();
        }
    }
    // Once a packet has arrived, the SSRC seen in the stream takes precedence over the described
    // one.
    if (mSourceSeen) return;
    const auto ssrcs = description.ssrcs();
    if (!ssrcs.empty()) mMediaSsrc = ssrcs.front();
    AvoidOwnSsrc();
}

// Has to run after each change of mMediaSsrc. On a clash our own SSRC is redrawn, so later reports
// carry a new one.
void RtcpReceivingSession::AvoidOwnSsrc() {
    while (mSsrc == mMediaSsrc) mSsrc = RandomNonZeroU32();  // RFC 3550 8.2
}

void RtcpReceivingSession::incoming(message_vector& messages, const message_callback& send) {
    message_vector replies;
    {
        std::lock_guard lock(mMutex);
        message_vector output;
        output.reserve(messages.size());
        for (auto& message : messages) {
            if (!message) continue;
            if (message->type == Message::Control) {
                // Control messages end here: they may produce a reply but are not passed on in
                // messages.
                if (auto reply = OnRtcp(*message)) replies.push_back(std::move(reply));
                continue;
            }
            const auto view = ParseRtpPacket(message->data(), message->size());
            if (!view) continue;
            // Must come before mNack.received, because a change of source resets mNack in here and
            // would wipe out the new packet's entry.
            OnRtp(view->ssrc, view->sequenceNumber, view->timestamp);
            if (mNackEnabled) mNack.received(view->sequenceNumber, mNow());
            output.push_back(std::move(message));
        }
        messages = std::move(output);
        if (mNackEnabled && mSourceSeen) {
            const auto missing = mNack.due(mNow());
            if (!missing.empty())
                replies.push_back(make_message(rtcp::BuildNack(mSsrc, mMediaSsrc, missing), Message::Control));
        }
    }
    // The lock is released by now, so a send callback may call into this session again.
    if (send)
        for (auto& reply : replies) send(std::move(reply));
}

bool RtcpReceivingSession::requestKeyframe(const message_callback& send) {
    binary pli;
    {
        std::lock_guard lock(mMutex);
        // Both SSRCs are read under one lock, since a new source can change the pair.
        pli = rtcp::BuildPli(mSsrc, mMediaSsrc);
    }
    if (send) send(make_message(std::move(pli), Message::Control));
    return true;
}

void RtcpReceivingSession::OnRtp(uint32_t ssrc, uint16_t sequence, uint32_t timestamp) {
    if (!mSourceSeen || ssrc != mMediaSsrc) {
        // A new source: start its statistics on probation (RFC 3550 A.1).
        mSourceSeen = true;
        mMediaSsrc = ssrc;
        AvoidOwnSsrc();
        mStats = SourceStatistics{};
        mNack.reset();
        InitSequence(sequence);
        // One below the first number, so that this packet already counts as in order. If 500 and
        // 501 arrive, probation goes from 2 to 1 to 0, and counting starts at 501.
        mStats.maxSequence = static_cast<uint16_t>(sequence - 1);
        mStats.probation = kMinSequential;
        // The stored time belongs to the previous source and must not show up in a report about
        // this one.
        mLastSenderReport.reset();
    }
    if (UpdateSequence(sequence)) UpdateJitter(timestamp);
}

void RtcpReceivingSession::InitSequence(uint16_t sequence) {
    mStats.baseSequence = sequence;
    mStats.maxSequence = sequence;
    // Lies outside the 16-bit range, so no received number can match it.
    mStats.badSequence = kSequenceModulo + 1;
    mStats.cycles = 0;
    mStats.received = 0;
    mStats.receivedPrior = 0;
    mStats.expectedPrior = 0;
}

// Returns true if the packet was counted; only then does OnRtp update the jitter.
bool RtcpReceivingSession::UpdateSequence(uint16_t sequence) {
    auto& s = mStats;
    const uint16_t delta = static_cast<uint16_t>(sequence - s.maxSequence);
    if (s.probation) {
        if (sequence == static_cast<uint16_t>(s.maxSequence + 1)) {
            --s.probation;
            s.maxSequence = sequence;
            if (s.probation == 0) {
                InitSequence(sequence);
                ++s.received;
                return true;
            }
        } else {
            // A gap restarts the run with this packet as its first, so one more in order is
            // enough.
            s.probation = kMinSequential - 1;
            s.maxSequence = sequence;
        }
        return false;
    }
    if (delta < kMaxDropout) {
        // With a maximum of 65534, packet 1 has delta 3 but a smaller number, so a cycle of 65536
        // is added. A duplicate has delta 0 and is counted as received again.
        if (sequence < s.maxSequence) s.cycles += kSequenceModulo;  // wrapped
        s.maxSequence = sequence;
    } else if (delta <= kSequenceModulo - kMaxMisorder) {
        if (sequence == s.badSequence) {
            InitSequence(sequence);  // the source restarted: two sequential packets
        } else {
            // A jump this large is refused at first, and the number after it is remembered; if
            // that one comes next, the statistics start over.
            s.badSequence = (sequence + 1u) & (kSequenceModulo - 1);
            return false;
        }
    }
    ++s.received;
    return true;
}

void RtcpReceivingSession::UpdateJitter(uint32_t timestamp) {
    const uint32_t arrival = ToClockUnits(mNow() - mEpoch, mClockRate);
    // The two clocks have unrelated starting points, but the fixed offset cancels out when two
    // transit values are subtracted.
    const uint32_t transit = arrival - timestamp;
    if (mStats.haveTransit) {
        int32_t difference = static_cast<int32_t>(transit - mStats.transit);
        // Negated as unsigned, because the most negative int32_t has no positive counterpart.
        const uint32_t magnitude =
            difference < 0 ? 0u - static_cast<uint32_t>(difference) : static_cast<uint32_t>(difference);
        // Jitter is kept at 16 times its value to avoid fractions: from 0, a difference of 160
        // stores 160, and BuildReport gives 10.
        mStats.jitter += magnitude - ((mStats.jitter + 8) >> 4);
    }
    mStats.transit = transit;
    mStats.haveTransit = true;
}

message_ptr RtcpReceivingSession::OnRtcp(const Message& message) {
    bool answer = false;
    for (const auto& packet : rtcp::SplitCompound(message.data(), message.size())) {
        const auto report = rtcp::ParseSenderReport(packet);
        // While the media SSRC is still 0, a report from any sender is accepted. Several in one
        // compound lead to a single reply.
        if (!report || (mMediaSsrc != 0 && report->ssrc != mMediaSsrc)) continue;
        mLastSenderReport = rtcp::MiddleNtpBits(report->ntpTimestamp);
        mLastSenderReportArrival = mNow();
        answer = true;
    }
    if (!answer) return nullptr;
    return make_message(BuildReport(), Message::Control);
}

// Each call closes the current loss interval by moving the prior counts forward, so it must run
// only for a report that is to be sent. Before the source has passed probation, the report has no
// block.
binary RtcpReceivingSession::BuildReport() {
    rtcp::ReceiverReport report;
    report.ssrc = mSsrc;
    auto& s = mStats;
    if (mSourceSeen && s.probation == 0) {
        rtcp::ReportBlock block;
        block.ssrc = mMediaSsrc;
        const uint32_t extendedMax = s.cycles + s.maxSequence;
        // With base 501 and maximum 510, 10 packets were expected; if 8 came, 2 are lost.
        // Duplicates can make the loss negative, hence the signed arithmetic below.
        const uint32_t expected = extendedMax - s.baseSequence + 1;
        block.extendedHighestSequence = extendedMax;
        const int64_t lost = static_cast<int64_t>(expected) - static_cast<int64_t>(s.received);
        block.cumulativeLost = static_cast<int32_t>(std::clamp<int64_t>(lost, -0x800000, 0x7FFFFF));
        const uint32_t expectedInterval = expected - s.expectedPrior;
        const uint32_t receivedInterval = s.received - s.receivedPrior;
        s.expectedPrior = expected;
        s.receivedPrior = s.received;
        const int64_t lostInterval = static_cast<int64_t>(expectedInterval) - static_cast<int64_t>(receivedInterval);
        // The fraction is in 1/256 units: 2 lost of 10 gives 512 / 10 = 51. Losing all would give
        // 256, which does not fit the byte, so it is capped at 255.
        if (expectedInterval != 0 && lostInterval > 0)
            block.fractionLost = static_cast<uint8_t>(std::min<int64_t>((lostInterval << 8) / expectedInterval, 255));
        block.jitter = s.jitter >> 4;
        // Until a sender report has arrived, both fields stay 0.
        if (mLastSenderReport) {
            block.lastSenderReport = *mLastSenderReport;
            block.delaySinceLastSenderReport = rtcp::DelayInNtpShortUnits(mNow() - mLastSenderReportArrival);
        }
        report.blocks.push_back(block);
    }
    // RFC 3550 wants the report first in a compound packet, followed by the SDES with the CNAME.
    binary compound = rtcp::BuildReceiverReport(report);
    rtcp::AppendTo(compound, rtcp::BuildSdesCname(mSsrc, mCname));
    return compound;
}

}  // namespace rtc
