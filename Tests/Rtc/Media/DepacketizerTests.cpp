// The depacketizer: single units, STAP-A and FU-A back into access units, and bad packets.
#include <gtest/gtest.h>

#include "Rtc/Media/NalUnitDepacketizer.h"
#include "Support/Rtp/RtpPacketBuilder.h"

namespace {

using rtc::binary;
using rtc::message_vector;
using TestSupport::Bytes;
using TestSupport::RtpPacketBuilder;

struct Packet {
    uint16_t sequence;
    bool marker;
    std::vector<std::byte> payload;
    // Packets of one frame share a timestamp, so cases name it only to start or revisit another
    // frame.
    uint32_t timestamp = 1000;
};

// Hands all packets over in one incoming call, which replaces them in the vector with the finished
// frames. Unfinished frames stay in the depacketizer, so a later Feed on the same object can
// complete them.
message_vector Feed(rtc::MediaHandler& depacketizer, const std::vector<Packet>& packets) {
    message_vector messages;
    for (const auto& p : packets) {
        RtpPacketBuilder b;
        b.sequence = p.sequence;
        b.marker = p.marker;
        b.timestamp = p.timestamp;
        b.payload = p.payload;
        messages.push_back(b.Message());
    }
    depacketizer.incoming(messages, nullptr);
    return messages;
}

// Copies only the byte part of the message, so that it compares with a plain binary.
binary Frame(const rtc::message_ptr& m) { return static_cast<const binary&>(*m); }

TEST(Depacketizer, H264StapAAndFuAAreUnpacked) {
    rtc::H264RtpDepacketizer d;
    // The STAP-A (0x18, type 24) holds units of 2 and 1 bytes. In the FU-A, 0x85 is the start bit
    // plus type 5, and 0x45 the end bit plus type 5. The unit's header is rebuilt from the top
    // three bits of 0x7C and that type: 0x60 | 5 = 0x65.
    const auto out = Feed(d, {
                                {10, false, Bytes({0x18, 0, 2, 0x67, 0xAA, 0, 1, 0x68})},  // STAP-A: SPS, PPS
                                {11, false, Bytes({0x7C, 0x85, 1, 2})},                    // FU-A start, IDR
                                {12, true, Bytes({0x7C, 0x45, 3})},                        // FU-A end
                            });
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(Frame(out[0]), Bytes({0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0, 0, 0, 1, 0x65, 1, 2, 3}));
}

TEST(Depacketizer, H265ApAndFuAreUnpacked) {
    rtc::H265RtpDepacketizer d;
    // The type sits in bits 1 to 6 of the first byte: 0x60 gives 48 (AP) and 0x62 gives 49 (FU).
    // 0x93 is the start bit plus type 19, so the rebuilt first byte is 19 << 1 = 0x26; the second
    // header byte, 0x01, is kept.
    const auto out = Feed(d, {
                                {1, false, Bytes({0x60, 0x01, 0, 3, 0x40, 0x01, 7, 0, 2, 0x42, 0x01})},  // AP
                                {2, false, Bytes({0x62, 0x01, 0x93, 9})},  // FU start, type 19
                                {3, true, Bytes({0x62, 0x01, 0x53, 8})},   // FU end
                            });
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(Frame(out[0]),
              Bytes({0, 0, 0, 1, 0x40, 0x01, 7, 0, 0, 0, 1, 0x42, 0x01, 0, 0, 0, 1, 0x26, 0x01, 9, 8}));
}

struct MalformedCase {
    // Becomes part of the test's name, so it must be unique and hold only letters and digits.
    const char* name;
    bool h265;
    std::vector<Packet> packets;
};

class DepacketizerMalformed : public testing::TestWithParam<MalformedCase> {};

// Each case drops its frame without throwing, and the next frame still comes out.
TEST_P(DepacketizerMalformed, DropsTheFrameAndRecovers) {
    const auto& c = GetParam();
    std::unique_ptr<rtc::MediaHandler> d;
    if (c.h265)
        d = std::make_unique<rtc::H265RtpDepacketizer>();
    else
        d = std::make_unique<rtc::H264RtpDepacketizer>();
    message_vector out;
    ASSERT_NO_THROW(out = Feed(*d, c.packets));
    EXPECT_TRUE(out.empty());

    // A new timestamp and a jump to sequence 100 set this packet apart from the case's own, so
    // whatever the bad frame left behind must not block it or join it.
    const auto good = c.h265 ? Bytes({0x02, 0x01, 5}) : Bytes({0x41, 5});
    out = Feed(*d, {{100, true, good, 2000}});
    ASSERT_EQ(out.size(), 1u);
    // The start code plus the unit: 4 + 2 = 6 bytes for H.264 and 4 + 3 = 7 for H.265. A unit left
    // over from the bad frame would make it longer.
    EXPECT_EQ(Frame(out[0]).size(), 4 + good.size());
}

// The cases cover packet types that are not unpacked, fragments without a proper start or end, and
// sizes that do not fit the payload. One bad part costs the whole frame: in H264StapZeroSize a
// valid one-byte unit follows the empty one, and in H264FuWithoutEnd a valid single unit follows
// the open fragment, yet nothing comes out.
INSTANTIATE_TEST_SUITE_P(
    Table, DepacketizerMalformed,
    testing::Values(
        MalformedCase{"H264StapB", false, {{1, true, Bytes({0x19, 0, 0, 0, 1, 0x41})}}},
        MalformedCase{"H264Mtap16", false, {{1, true, Bytes({0x1A, 0, 0, 0, 1, 0x41})}}},
        MalformedCase{"H264FuB", false, {{1, true, Bytes({0x1D, 0x85, 0, 0, 1})}}},
        MalformedCase{"H264Type0", false, {{1, true, Bytes({0x00, 1})}}},
        MalformedCase{"H264FuWithoutStart", false, {{1, false, Bytes({0x7C, 0x05, 1})}, {2, true, Bytes({0x7C, 0x45, 2})}}},
        MalformedCase{"H264FuWithoutEnd", false, {{1, false, Bytes({0x7C, 0x85, 1})}, {2, true, Bytes({0x41, 2})}}},
        MalformedCase{"H264FuStartAndEnd", false, {{1, true, Bytes({0x7C, 0xC5, 1})}}},
        MalformedCase{"H264FuTooShort", false, {{1, true, Bytes({0x7C})}}},
        MalformedCase{"H264StapTruncatedSize", false, {{1, true, Bytes({0x18, 0, 2, 0x67, 0xAA, 0})}}},
        MalformedCase{"H264StapUnitPastEnd", false, {{1, true, Bytes({0x18, 0, 9, 0x67, 0xAA})}}},
        MalformedCase{"H264StapZeroSize", false, {{1, true, Bytes({0x18, 0, 0, 0, 1, 0x41})}}},
        MalformedCase{"H264StapEmpty", false, {{1, true, Bytes({0x18})}}},
        MalformedCase{"H265Paci", true, {{1, true, Bytes({0x64, 0x01, 0, 0, 0x02, 0x01})}}},
        MalformedCase{"H265Reserved", true, {{1, true, Bytes({0x7E, 0x01, 0})}}},
        MalformedCase{"H265OneByte", true, {{1, true, Bytes({0x02})}}},
        MalformedCase{"H265FuWithoutStart", true, {{1, true, Bytes({0x63, 0x01, 0x53, 8})}}},
        MalformedCase{"H265FuTooShort", true, {{1, true, Bytes({0x63, 0x01})}}},
        MalformedCase{"H265ApUnitPastEnd", true, {{1, true, Bytes({0x60, 0x01, 0, 5, 0x40})}}}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(Depacketizer, SkipsPaddingCsrcsAndExtension) {
    rtc::H264RtpDepacketizer d;
    RtpPacketBuilder b;
    b.marker = true;
    // The payload starts at byte 28: 12 of fixed header, 2 * 4 of CSRCs and 4 + 4 of extension.
    // The padding must be cut from the end as well.
    b.csrcCount = 2;
    b.extensionWords = 1;
    b.padding = 3;
    b.payload = Bytes({0x41, 1, 2});
    message_vector messages{b.Message()};
    d.incoming(messages, nullptr);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(Frame(messages[0]), Bytes({0, 0, 0, 1, 0x41, 1, 2}));
}

TEST(Depacketizer, DropsMalformedRtpHeaders) {
    rtc::H264RtpDepacketizer d;
    RtpPacketBuilder b;
    b.marker = true;
    b.payload = Bytes({0x41, 1});
    auto tooShort = b.Bytes();
    // One byte short of the fixed 12-byte RTP header.
    tooShort.resize(11);
    auto badVersion = b.Bytes();
    // The top two bits now read version 1, where RTP has 2.
    badVersion[0] = std::byte{0x40};
    b.csrcCount = 5;  // CSRCs run past the end
    auto csrcPastEnd = b.Bytes();
    // Five CSRCs need 12 + 5 * 4 = 32 bytes.
    csrcPastEnd.resize(20);
    // The builder is reused, so the CSRC count is cleared to leave the padding as the only fault
    // in the last packet.
    b.csrcCount = 0;
    b.padding = 1;
    auto padding = b.Bytes();
    padding.back() = std::byte{200};  // padding count larger than the packet
    message_vector messages;
    for (auto* bytes : {&tooShort, &badVersion, &csrcPastEnd, &padding}) messages.push_back(rtc::make_message(*bytes));
    ASSERT_NO_THROW(d.incoming(messages, nullptr));
    EXPECT_TRUE(messages.empty());
}

TEST(Depacketizer, OrdersBySequenceAcrossWrapAndFlushesOnNewTimestamp) {
    rtc::H264RtpDepacketizer d;
    // By sequence the fragments run 65534, 65535, 0, though 0 arrives first. No packet has the
    // marker; the change to timestamp 2000 is what releases the frame, and packet 1 stays inside
    // the depacketizer for the next Feed.
    auto out = Feed(d, {
                          {0, false, Bytes({0x7C, 0x45, 3})},       // FU end, after the wrap
                          {65534, false, Bytes({0x7C, 0x85, 1})},   // FU start
                          {65535, false, Bytes({0x7C, 0x05, 2})},   // FU middle
                          {1, false, Bytes({0x41, 9}), 2000},       // next timestamp, no marker yet
                      });
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(Frame(out[0]), Bytes({0, 0, 0, 1, 0x65, 1, 2, 3}));
    EXPECT_EQ(out[0]->frameInfo->timestamp, 1000u);

    // Packet 1 from the previous call and packet 3 form the frame. Packet 2 lies between them by
    // sequence but belongs to the older timestamp, so it is left out and its absence does not
    // spoil the frame.
    out = Feed(d, {{2, false, Bytes({0x41, 7}), 1000},  // late: older than the frame being gathered
                  {3, true, Bytes({0x41, 8}), 2000}});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(Frame(out[0]), Bytes({0, 0, 0, 1, 0x41, 9, 0, 0, 0, 1, 0x41, 8}));

    out = Feed(d, {{4, true, Bytes({0x41, 7}), 2000}});  // the emitted timestamp again
    EXPECT_TRUE(out.empty());
}

TEST(Depacketizer, ControlMessagesKeepTheirPlace) {
    rtc::H264RtpDepacketizer d;
    RtpPacketBuilder b;
    b.marker = true;
    b.payload = Bytes({0x41, 1});
    auto control = rtc::make_message(Bytes({0x80, 200, 0, 0}), rtc::Message::Control);
    message_vector messages{control, b.Message()};
    d.incoming(messages, nullptr);
    ASSERT_EQ(messages.size(), 2u);
    // Compares pointers: the very same message must come through, still ahead of the frame.
    EXPECT_EQ(messages[0], control);
    EXPECT_EQ(messages[1]->type, rtc::Message::Binary);
}

}  // namespace
