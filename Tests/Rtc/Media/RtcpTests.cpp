// RTCP layouts, the receiving session's reports, the PLI handler and the sender's reports.
#include <gtest/gtest.h>

#include "Rtc/Media/PliHandler.h"
#include "Rtc/Media/Rtcp.h"
#include "Rtc/Media/RtcpReceivingSession.h"
#include "Rtc/Media/RtcpSrReporter.h"
#include "Support/Rtp/RtpPacketBuilder.h"

namespace {

using namespace std::chrono_literals;
using rtc::binary;
using rtc::message_vector;
using TestSupport::Bytes;
namespace rtcp = rtc::rtcp;

// Compares built RTCP packets with literal wire bytes and parses them back, then feeds such
// packets to the receiving session, the PLI handler and the sender reporter. Replies are caught
// through a callback or found in the message list afterwards. The session and the reporter read
// their time from variables owned by the tests, so intervals pass by assignment. This helper
// unwraps a compound that should hold one packet, and hands back an empty view when there is none,
// so a failed split does not index an empty list.
rtcp::PacketView Only(const binary& packet) {
    auto packets = rtcp::SplitCompound(packet.data(), packet.size());
    EXPECT_EQ(packets.size(), 1u);
    return packets.empty() ? rtcp::PacketView{} : packets[0];
}

TEST(RtcpCodec, SenderReportLayout) {
    // Nearly every byte differs from its neighbours, so a swapped field or byte order shows up in
    // the comparison. The length field counts 32-bit words minus one: 28 bytes are 7 words,
    // written as 6.
    const rtcp::SenderReport report{0x01020304, 0x0A0B0C0D0E0F1011ull, 0x12345678, 5, 1000};
    const binary bytes = rtcp::BuildSenderReport(report);
    EXPECT_EQ(bytes, Bytes({0x80, 200, 0, 6,               // V=2 RC=0, PT SR, 7 words
                            1, 2, 3, 4,                    // sender SSRC
                            0x0A, 0x0B, 0x0C, 0x0D,        // NTP seconds
                            0x0E, 0x0F, 0x10, 0x11,        // NTP fraction
                            0x12, 0x34, 0x56, 0x78,        // RTP timestamp
                            0, 0, 0, 5, 0, 0, 0x03, 0xE8}));  // packets, octets
    const auto parsed = rtcp::ParseSenderReport(Only(bytes));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->ntpTimestamp, report.ntpTimestamp);
    EXPECT_EQ(parsed->octetCount, 1000u);
}

TEST(RtcpCodec, ReceiverReportLayout) {
    // Cumulative loss is a signed 24-bit field, so -1 goes out as FF FF FF. The last value,
    // 0x18000, is 1.5 seconds in units of 1/65536 second.
    rtcp::ReceiverReport report{0xAABBCCDD, {{0x01020304, 0x40, -1, 0x00010005, 0x20, 0x7E808000, 0x18000}}};
    const binary bytes = rtcp::BuildReceiverReport(report);
    EXPECT_EQ(bytes, Bytes({0x81, 201, 0, 7,              // V=2 RC=1, PT RR, 8 words
                            0xAA, 0xBB, 0xCC, 0xDD,       // sender SSRC
                            1, 2, 3, 4,                   // source
                            0x40, 0xFF, 0xFF, 0xFF,       // fraction lost, cumulative lost -1
                            0, 1, 0, 5,                   // extended highest sequence
                            0, 0, 0, 0x20,                // jitter
                            0x7E, 0x80, 0x80, 0,          // LSR
                            0, 1, 0x80, 0}));             // DLSR
    const auto parsed = rtcp::ParseReceiverReport(Only(bytes));
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->blocks.size(), 1u);
    // Reading back must extend the sign from 24 bits; without that, -1 would come back as
    // 16777215.
    EXPECT_EQ(parsed->blocks[0].cumulativeLost, -1);
    EXPECT_EQ(parsed->blocks[0].extendedHighestSequence, 0x00010005u);
}

TEST(RtcpCodec, SdesPliAndFirLayouts) {
    // The item takes four bytes: type 1, length 2 and the two letters. The list needs at least one
    // closing zero and must end on a word boundary, so a full word of zeros follows.
    const binary sdes = rtcp::BuildSdesCname(0x01020304, "ab");
    EXPECT_EQ(sdes, Bytes({0x81, 202, 0, 3, 1, 2, 3, 4, 1, 2, 'a', 'b', 0, 0, 0, 0}));
    const auto names = rtcp::ParseSdes(Only(sdes));
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, (std::vector<std::pair<uint32_t, std::string>>{{0x01020304, "ab"}}));

    const binary pli = rtcp::BuildPli(0x11111111, 0x22222222);
    // The low five bits of the first byte hold the feedback format, 1 for PLI, where the reports
    // hold their block count.
    EXPECT_EQ(pli, Bytes({0x81, 206, 0, 2, 0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x22}));
    const auto pliParsed = rtcp::ParsePayloadSpecificFeedback(Only(pli));
    ASSERT_TRUE(pliParsed);
    EXPECT_EQ(pliParsed->format, rtcp::kFmtPli);
    EXPECT_EQ(pliParsed->mediaSsrc, 0x22222222u);

    const binary fir = rtcp::BuildFir(0x11111111, 0x33333333, 7);
    // FIR leaves the media SSRC in the common header at zero and names its target in the entry,
    // next to the command's sequence number.
    EXPECT_EQ(fir, Bytes({0x84, 206, 0, 4, 0x11, 0x11, 0x11, 0x11, 0, 0, 0, 0, 0x33, 0x33, 0x33, 0x33, 7, 0, 0, 0}));
    const auto firParsed = rtcp::ParsePayloadSpecificFeedback(Only(fir));
    ASSERT_TRUE(firParsed);
    EXPECT_EQ(firParsed->firEntries, (std::vector<std::pair<uint32_t, uint8_t>>{{0x33333333, 7}}));
}

TEST(RtcpCodec, CompoundParsingStopsAtTheFirstBadHeader) {
    binary compound = rtcp::BuildPli(1, 2);
    rtcp::AppendTo(compound, Bytes({0x00, 206, 0, 0}));  // version 0
    rtcp::AppendTo(compound, rtcp::BuildPli(3, 4));
    // The third packet is well formed but is not reached: after a bad header there is no reliable
    // length to find the next one by.
    EXPECT_EQ(rtcp::SplitCompound(compound.data(), compound.size()).size(), 1u);

    binary pastEnd = rtcp::BuildPli(1, 2);
    // A length of 9 means ten words, while the packet has 12 bytes.
    pastEnd[3] = std::byte{9};  // claims 40 bytes
    EXPECT_TRUE(rtcp::SplitCompound(pastEnd.data(), pastEnd.size()).empty());

    binary badPadding = rtcp::BuildPli(1, 2);
    // Sets the padding bit, which makes the last byte a padding count. The count includes itself,
    // so zero is impossible.
    badPadding[0] |= std::byte{0x20};
    badPadding.back() = std::byte{0};  // padding count 0
    EXPECT_TRUE(rtcp::SplitCompound(badPadding.data(), badPadding.size()).empty());

    // The header and length of this packet and the next are consistent, so splitting accepts them;
    // it is the parser of the contents that has to refuse.
    const auto truncatedSdes = Bytes({0x81, 202, 0, 1, 1, 2, 3, 4});  // chunk without its end
    EXPECT_FALSE(rtcp::ParseSdes(Only(truncatedSdes)));
    const auto shortRr = Bytes({0x81, 201, 0, 1, 1, 2, 3, 4});  // RC=1 without the block
    EXPECT_FALSE(rtcp::ParseReceiverReport(Only(shortRr)));
}

struct NackCase {
    const char* name;
    std::vector<uint16_t> sequences;
    std::vector<unsigned> fci;  // the FCI bytes on the wire
    // Differs from the input when a number was named twice, since the repeat is not sent.
    std::vector<uint16_t> readBack;
};

TEST(RtcpCodec, GenericNackPacksNeighboursIntoOneEntryAndReadsBack) {
    // An entry is a first number and a 16-bit mask for the sixteen after it. For 5, 6 and 21 the
    // mask has bit 0 for 6 and bit 15 for 21, giving 0x8001; 22 would need a bit 16 and so opens a
    // new entry. The distance is taken modulo 65536, so 0 and 1 are the first two bits after
    // 65535.
    const NackCase cases[] = {
        {"one packet", {1000}, {0x03, 0xE8, 0, 0}, {1000}},
        {"the next sixteen share the entry", {5, 6, 21}, {0, 5, 0x80, 0x01}, {5, 6, 21}},
        {"seventeen apart starts a new entry", {5, 22}, {0, 5, 0, 0, 0, 22, 0, 0}, {5, 22}},
        {"across the wrap", {65535, 0, 1}, {0xFF, 0xFF, 0, 3}, {65535, 0, 1}},
        {"named twice, sent once", {7, 7, 8}, {0, 7, 0, 1}, {7, 8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const binary packet = rtcp::BuildNack(0x11111111, 0x22222222, c.sequences);
        // The fixed part is three words, which the length field counts as two; every four FCI
        // bytes add one. One entry gives 3.
        std::vector<unsigned> header = {0x81, 205, 0, static_cast<unsigned>(2 + c.fci.size() / 4),
                                        0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x22};
        header.insert(header.end(), c.fci.begin(), c.fci.end());
        binary expected;
        for (unsigned byte : header) expected.push_back(static_cast<std::byte>(byte));
        EXPECT_EQ(packet, expected);
        const auto parsed = rtcp::ParseNack(Only(packet), 1024);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->senderSsrc, 0x11111111u);
        EXPECT_EQ(parsed->mediaSsrc, 0x22222222u);
        EXPECT_EQ(parsed->sequences, c.readBack);
    }
}

TEST(RtcpCodec, GenericNackBounds) {
    // With nothing to ask for there is no packet at all, not one with an empty list.
    EXPECT_TRUE(rtcp::BuildNack(1, 2, {}).empty());

    // Every other number: one entry each would need more room than a NACK takes.
    std::vector<uint16_t> spread;
    // Numbers 20 apart are out of reach of each other's masks, so each needs its own entry, and
    // there are twice as many as fit.
    for (unsigned i = 0; i < 2 * rtcp::kMaxNackEntries; ++i) spread.push_back(static_cast<uint16_t>(i * 20));
    const binary capped = rtcp::BuildNack(1, 2, spread);
    EXPECT_EQ(capped.size(), 12 + 4 * rtcp::kMaxNackEntries);
    const auto cappedBack = rtcp::ParseNack(Only(capped), 100000);
    ASSERT_TRUE(cappedBack);
    // The first numbers are kept and the rest are left out.
    EXPECT_EQ(cappedBack->sequences,
              std::vector<uint16_t>(spread.begin(), spread.begin() + rtcp::kMaxNackEntries));

    // A peer's NACK naming every bit of many entries is read only up to the limit.
    binary flood = Bytes({0x81, 205, 0x01, 0x03, 0, 0, 0, 1, 0, 0, 0, 2});  // 257 entries
    // An entry with a full mask names 17 numbers, so 257 entries name 4369 counting repeats, far
    // above the limit of 100 passed below.
    for (unsigned i = 0; i < 257; ++i) rtcp::AppendTo(flood, Bytes({i >> 8, i & 0xFF, 0xFF, 0xFF}));
    const auto limited = rtcp::ParseNack(Only(flood), 100);
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->sequences.size(), 100u);

    // Not a generic NACK: another format, the PLI's packet type, no FCI at all.
    EXPECT_FALSE(rtcp::ParseNack(Only(Bytes({0x83, 205, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 1, 0, 0})), 10));
    EXPECT_FALSE(rtcp::ParseNack(Only(rtcp::BuildPli(1, 2)), 10));
    EXPECT_FALSE(rtcp::ParseNack(Only(Bytes({0x81, 205, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2})), 10));
}

TEST(RtcpCodec, NtpAndDelayArithmetic) {
    // The system clock counts from 1970 while NTP counts from 1900, so its zero is already a large
    // NTP value.
    const auto epoch = std::chrono::system_clock::time_point{};
    EXPECT_EQ(rtcp::ToNtpTimestamp(epoch), 0x83AA7E8000000000ull);  // 2208988800 s after 1900
    EXPECT_EQ(rtcp::ToNtpTimestamp(epoch + 1500ms), 0x83AA7E8180000000ull);
    // The middle bits are the low half of the seconds, 0x7E81, and the high half of the fraction,
    // 0x8000.
    EXPECT_EQ(rtcp::MiddleNtpBits(0x83AA7E8180000000ull), 0x7E818000u);
    EXPECT_EQ(rtcp::DelayInNtpShortUnits(1500ms), 0x00018000u);
    // A negative delay is held at zero; cast to unsigned it would turn into a huge one.
    EXPECT_EQ(rtcp::DelayInNtpShortUnits(-5ms), 0u);
    // The 32-bit field ends just short of 65536 seconds, about 18 hours, so a whole day sticks at
    // the maximum instead of wrapping.
    EXPECT_EQ(rtcp::DelayInNtpShortUnits(std::chrono::hours(24)), 0xFFFFFFFFu);
}

// The payload is four bytes long, which the octet count in the sender report test relies on. The
// default SSRC is the source the session tests treat as their own.
rtc::message_ptr Rtp(uint16_t sequence, uint32_t ssrc = 0x5EED, uint32_t timestamp = 0) {
    TestSupport::RtpPacketBuilder b;
    b.sequence = sequence;
    b.ssrc = ssrc;
    b.timestamp = timestamp;
    b.payload = Bytes({0x41, 1, 2, 3});
    return b.Message();
}

rtc::message_ptr Control(const binary& bytes) { return rtc::make_message(bytes, rtc::Message::Control); }

struct Captured {
    message_vector sent;
    rtc::message_callback Callback() {
        // The callback keeps a pointer to this object, so the object must stay in place for as
        // long as the callback may be called.
        return [this](rtc::message_ptr m) { sent.push_back(std::move(m)); };
    }
};

class ReceivingSession : public testing::Test {
protected:
    // The session's clock reads this member on each call, so a test moves time by adding to it. It
    // is declared before the session and is therefore set when the session is built.
    std::chrono::steady_clock::time_point now{std::chrono::seconds(100)};
    std::shared_ptr<rtc::RtcpReceivingSession> session =
        std::make_shared<rtc::RtcpReceivingSession>([this] { return now; });
    Captured captured;

    // Sends a sender report from the 0x5EED source and returns the block of the newest captured
    // reply. The result is empty both when there is no reply and when the receiver report has no
    // block, so a test that needs to tell these apart looks at the captured messages.
    std::optional<rtcp::ReportBlock> ReportAfterSenderReport(uint64_t ntp = 0x0000AAAABBBB0000ull) {
        message_vector messages{Control(rtcp::BuildSenderReport({0x5EED, ntp, 0, 0, 0}))};
        session->incoming(messages, captured.Callback());
        EXPECT_TRUE(messages.empty()) << "RTCP is swallowed";
        if (captured.sent.empty()) return std::nullopt;
        const auto& reply = *captured.sent.back();
        auto packets = rtcp::SplitCompound(reply.data(), reply.size());
        EXPECT_EQ(packets.size(), 2u);  // RR + SDES
        if (packets.size() != 2) return std::nullopt;
        const auto rr = rtcp::ParseReceiverReport(packets[0]);
        EXPECT_TRUE(rr && rr->ssrc == session->ssrc());
        EXPECT_TRUE(rtcp::ParseSdes(packets[1]));
        if (!rr || rr->blocks.empty()) return std::nullopt;
        return rr->blocks[0];
    }

    // Each packet goes in as a list of its own, so the session handles them as separate arrivals
    // at the same clock time.
    void Feed(std::initializer_list<uint16_t> sequences) {
        for (uint16_t s : sequences) {
            message_vector messages{Rtp(s)};
            session->incoming(messages, captured.Callback());
            EXPECT_EQ(messages.size(), 1u) << "RTP passes on";
        }
    }
};

TEST_F(ReceivingSession, ExtendedHighestSequenceAcrossWrapAndLsr) {
    Feed({65533, 65534, 65535, 0, 1});
    const auto block = ReportAfterSenderReport(0x0000AAAABBBB0000ull);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->ssrc, 0x5EEDu);
    // The step from 65535 to 0 counts one cycle in the upper 16 bits; the lower 16 hold the last
    // number, 1.
    EXPECT_EQ(block->extendedHighestSequence, 0x00010001u);
    EXPECT_EQ(block->cumulativeLost, 0);
    EXPECT_EQ(block->fractionLost, 0);
    // These are the middle 32 bits of the NTP time sent; the delay below is zero because the clock
    // has not moved since.
    EXPECT_EQ(block->lastSenderReport, 0xAAAABBBBu);
    EXPECT_EQ(block->delaySinceLastSenderReport, 0u);
}

TEST_F(ReceivingSession, CountsLossPerInterval) {
    Feed({1, 2, 3, 5});  // 1 is probation, 4 is lost
    auto block = ReportAfterSenderReport();
    ASSERT_TRUE(block);
    EXPECT_EQ(block->cumulativeLost, 1);
    // Counting starts at 2, so 2 to 5 are four expected packets with one missing: 256 * 1 / 4 is
    // 64.
    EXPECT_EQ(block->fractionLost, 64);  // 1 of 4
    Feed({6, 7});
    block = ReportAfterSenderReport();
    ASSERT_TRUE(block);
    // The total carries over from the first report, while the fraction covers just 6 and 7, which
    // both arrived.
    EXPECT_EQ(block->cumulativeLost, 1);
    EXPECT_EQ(block->fractionLost, 0);
}

TEST_F(ReceivingSession, NoReportBlockBeforeRtpAndIgnoresForeignSenderReports) {
    EXPECT_FALSE(ReportAfterSenderReport());
    ASSERT_EQ(captured.sent.size(), 1u);  // an RR without blocks still goes out
    Feed({1, 2});
    message_vector messages{Control(rtcp::BuildSenderReport({0x0BAD, 1, 0, 0, 0}))};
    session->incoming(messages, captured.Callback());
    // The count is still the one from the first report: once RTP has fixed the source, a sender
    // report from another one gets no answer.
    EXPECT_EQ(captured.sent.size(), 1u);
}

TEST_F(ReceivingSession, PliBeforeRtpNamesTheOfferedSsrc) {
    rtc::Description::Media media("video", "video", rtc::Description::Direction::RecvOnly);
    media.addSSRC(0xABCD, "x");
    // The description is the only place the session can learn an SSRC from before the first RTP
    // packet.
    session->mediaChain(media);
    EXPECT_TRUE(session->requestKeyframe(captured.Callback()));
    ASSERT_EQ(captured.sent.size(), 1u);
    EXPECT_EQ(captured.sent[0]->type, rtc::Message::Control);
    const auto pli = rtcp::ParsePayloadSpecificFeedback(Only(*captured.sent[0]));
    ASSERT_TRUE(pli);
    EXPECT_EQ(pli->format, rtcp::kFmtPli);
    EXPECT_EQ(pli->senderSsrc, session->ssrc());
    EXPECT_NE(pli->senderSsrc, 0u);
    EXPECT_EQ(pli->mediaSsrc, 0xABCDu);

    Feed({9});  // the RTP source takes over
    session->requestKeyframe(captured.Callback());
    // The second captured message is the new PLI; it names the SSRC seen in RTP and no longer the
    // offered one.
    EXPECT_EQ(rtcp::ParsePayloadSpecificFeedback(Only(*captured.sent[1]))->mediaSsrc, 0x5EEDu);
}

TEST_F(ReceivingSession, AnswersOnlyTheOfferedSourceBeforeRtp) {
    rtc::Description::Media media("video", "video", rtc::Description::Direction::RecvOnly);
    media.addSSRC(0x5EED);
    session->mediaChain(media);
    message_vector messages{Control(rtcp::BuildSenderReport({0x0BAD, 1, 0, 0, 0}))};  // another source
    session->incoming(messages, captured.Callback());
    EXPECT_TRUE(captured.sent.empty());
    messages = {Control(rtcp::BuildSenderReport({0x5EED, 0x0000123456780000ull, 0, 0, 0}))};
    session->incoming(messages, captured.Callback());
    ASSERT_EQ(captured.sent.size(), 1u);
    Feed({1, 2, 3});
    const auto block = ReportAfterSenderReport(0x0000ABCDEF010000ull);
    ASSERT_TRUE(block);
    // The block quotes the newer of the two sender reports, so the earlier one, answered before
    // RTP arrived, must not stick.
    EXPECT_EQ(block->lastSenderReport, 0xABCDEF01u);
    EXPECT_EQ(block->extendedHighestSequence, 3u);
}

TEST_F(ReceivingSession, AsksForMissingPacketsWithNackOnlyWhenTheDescriptionOffersIt) {
    for (const bool offered : {false, true}) {
        SCOPED_TRACE(offered ? "nack offered" : "no nack");
        // A fresh session and an empty capture for each round keep the sequence numbers and
        // requests of the first from showing up in the second.
        session = std::make_shared<rtc::RtcpReceivingSession>([this] { return now; });
        captured.sent.clear();
        rtc::Description::Media media("video", "video", rtc::Description::Direction::RecvOnly);
        // "nack pli" covers picture loss alone; the plain "nack" added below is what turns on
        // requests for single packets.
        rtc::Description::RtpMap map{96, "H264", 90000, {}, {"nack pli"}};
        if (offered) map.rtcpFbs.push_back("nack");
        media.addRtpMap(map);
        session->mediaChain(media);

        Feed({10, 11, 14});  // 12 and 13 are missing
        if (!offered) {
            EXPECT_TRUE(captured.sent.empty());
            continue;
        }
        ASSERT_EQ(captured.sent.size(), 1u) << "asked at once";
        EXPECT_EQ(captured.sent[0]->type, rtc::Message::Control);
        const auto nack = rtcp::ParseNack(Only(*captured.sent[0]), 100);
        ASSERT_TRUE(nack);
        EXPECT_EQ(nack->senderSsrc, session->ssrc());
        EXPECT_EQ(nack->mediaSsrc, 0x5EEDu);
        EXPECT_EQ(nack->sequences, (std::vector<uint16_t>{12, 13}));

        Feed({13});  // resent; 12 is still missing and asked for again later
        // The clock has not moved, so 12 is not due again and the arrival of 13 triggers no new
        // request.
        EXPECT_EQ(captured.sent.size(), 1u);
        // Moving the clock calls nothing in the session by itself; the arrival of 15 gives it the
        // occasion to ask again.
        now += 100ms;
        Feed({15});
        ASSERT_EQ(captured.sent.size(), 2u);
        EXPECT_EQ(rtcp::ParseNack(Only(*captured.sent[1]), 100)->sequences, std::vector<uint16_t>{12});
    }
}

TEST_F(ReceivingSession, DropsMalformedRtp) {
    auto bad = Rtp(1);
    // One byte short of the fixed RTP header.
    bad->resize(11);
    message_vector messages{bad, Rtp(2)};
    session->incoming(messages, captured.Callback());
    // The bad packet is taken out on its own; the good one in the same list stays.
    EXPECT_EQ(messages.size(), 1u);
}

TEST(PliHandlerTest, ReactsToPliAndFirOnly) {
    struct Case {
        const char* name;
        binary compound;
        int calls;
    };
    // The PLI comes third, so the handler has to walk the whole compound and not just look at its
    // first packet.
    binary rrAndPli = rtcp::BuildReceiverReport({1, {}});
    rtcp::AppendTo(rrAndPli, rtcp::BuildSdesCname(1, "x"));
    rtcp::AppendTo(rrAndPli, rtcp::BuildPli(1, 2));
    binary oldFir = Bytes({0x80, 196, 0, 1, 0, 0, 0, 2});  // H.261 FIR (RFC 2032)
    // The length leaves room for the sender SSRC only, so this does not parse as a PLI despite its
    // type and format.
    binary shortPli = Bytes({0x81, 206, 0, 1, 0, 0, 0, 1});
    const std::vector<Case> cases{{"rr+sdes+pli", rrAndPli, 1},
                                  {"fir", rtcp::BuildFir(1, 2, 0), 1},
                                  {"rr only", rtcp::BuildReceiverReport({1, {}}), 0},
                                  {"pt 196", oldFir, 0},
                                  {"pli without media ssrc", shortPli, 0}};
    for (const auto& c : cases) {
        int calls = 0;
        rtc::PliHandler handler([&] { ++calls; });
        message_vector messages{Control(c.compound)};
        handler.incoming(messages, nullptr);
        EXPECT_EQ(calls, c.calls) << c.name;
        // The handler only listens: the control message stays in the list for others, whether or
        // not it led to a call.
        EXPECT_EQ(messages.size(), 1u) << c.name;
    }
}

TEST(SrReporter, ReportsAtMostOnceASecondWhilePacketsFlow) {
    auto config = std::make_shared<rtc::RtpPacketizationConfig>(0x5EED, "pondrell-screen-video", 96, 90000);
    // Two clocks are passed in: the steady one spaces the reports, the wall clock supplies the NTP
    // time written into them. The wall time stays fixed, so the expected value can be spelled out.
    std::chrono::steady_clock::time_point now{std::chrono::seconds(5)};
    const auto wall = std::chrono::system_clock::time_point{} + 1500ms;
    rtc::RtcpSrReporter reporter(config, [&] { return now; }, [&] { return wall; });

    // Returns the list as the reporter leaves it, so a size one above the input means a report was
    // appended.
    auto send = [&](std::initializer_list<rtc::message_ptr> packets) {
        message_vector messages(packets);
        reporter.outgoing(messages, nullptr);
        return messages;
    };
    message_vector nothing;
    reporter.outgoing(nothing, nullptr);
    EXPECT_TRUE(nothing.empty()) << "no report without packets";

    // The third packet belongs to another source: it passes through but is not counted, so the
    // list ends as three packets and one report.
    auto out = send({Rtp(1, 0x5EED, 77), Rtp(2, 0x5EED, 78), Rtp(3, 0x0BAD, 79)});
    ASSERT_EQ(out.size(), 4u);
    ASSERT_EQ(out.back()->type, rtc::Message::Control);
    auto packets = rtcp::SplitCompound(out.back()->data(), out.back()->size());
    ASSERT_EQ(packets.size(), 2u);
    const auto sr = rtcp::ParseSenderReport(packets[0]);
    ASSERT_TRUE(sr);
    EXPECT_EQ(sr->ssrc, 0x5EEDu);
    EXPECT_EQ(sr->packetCount, 2u);
    // Two payloads of four bytes; the RTP headers do not count.
    EXPECT_EQ(sr->octetCount, 8u);
    // Taken from the last counted packet, not from the foreign one with 79 that followed.
    EXPECT_EQ(sr->rtpTimestamp, 78u);
    EXPECT_EQ(sr->ntpTimestamp, 0x83AA7E8180000000ull);
    EXPECT_EQ((*rtcp::ParseSdes(packets[1]))[0].second, "pondrell-screen-video");

    now += 999ms;
    EXPECT_EQ(send({Rtp(4, 0x5EED)}).size(), 1u);
    // This makes exactly 1000 ms since the first report, and the limit is inclusive.
    now += 1ms;
    EXPECT_EQ(send({Rtp(5, 0x5EED)}).size(), 2u);
    // Packets 1, 2, 4 and 5: those sent between reports count as well, the foreign one does not.
    EXPECT_EQ(reporter.packetCount(), 4u);
}

}  // namespace
