// The packetizer's single-NAL and fragmentation-unit packets.
#include <gtest/gtest.h>

#include <numeric>

#include "Rtc/Media/NalUnitDepacketizer.h"
#include "Rtc/Media/NalUnitPacketizer.h"
#include "Support/Rtp/RtpPacketBuilder.h"

namespace {

using rtc::binary;
using rtc::message_vector;
using TestSupport::Bytes;

// Wraps patterned NAL units into access units, runs them through a packetizer and reads the
// resulting RTP bytes at fixed offsets: a 12-byte header, then the payload. The packetizer's
// configuration comes back with the packets, because sending a unit updates the timestamp and
// sequence number in it. The round-trip tests feed the same packets to the matching depacketizer
// and compare the outcome with the input.
unsigned At(const rtc::Message& m, std::size_t i) { return std::to_integer<unsigned>(m.at(i)); }

// A NAL unit of the given total size whose header is `header` and body counts upward.
binary Nal(std::size_t size, std::initializer_list<unsigned> header) {
    // The header bytes count towards the size. The pattern is zero only at multiples of 256, so
    // two zeros never meet and the body holds no start code.
    binary nal = Bytes(header);
    while (nal.size() < size) nal.push_back(static_cast<std::byte>(nal.size() * 7));
    // Shortens the unit only if the header alone is longer than the size; otherwise the loop has
    // already stopped at the exact length.
    nal.resize(size);
    return nal;
}

binary AccessUnit(const std::vector<binary>& nals) {
    binary unit;
    for (const auto& nal : nals) {
        // The 4-byte code matches the LongStartSequence separator that the packetizers and
        // depacketizers here are created with.
        auto code = Bytes({0, 0, 0, 1});
        unit.insert(unit.end(), code.begin(), code.end());
        unit.insert(unit.end(), nal.begin(), nal.end());
    }
    return unit;
}

struct Packetized {
    std::shared_ptr<rtc::RtpPacketizationConfig> config;
    message_vector packets;
};

Packetized Packetize(bool h265, const binary& unit, uint32_t timestamp = 0x01020304) {
    auto config = std::make_shared<rtc::RtpPacketizationConfig>(0xCAFEBABE, "c", 96, 90000);
    std::shared_ptr<rtc::MediaHandler> packetizer;
    if (h265)
        packetizer = std::make_shared<rtc::H265RtpPacketizer>(rtc::NalUnit::Separator::LongStartSequence, config);
    else
        packetizer = std::make_shared<rtc::H264RtpPacketizer>(rtc::NalUnit::Separator::LongStartSequence, config);
    // The timestamp travels with the frame, not through the configuration, which is created
    // without one.
    message_vector messages{rtc::make_message(unit, rtc::Message::Binary, std::make_shared<rtc::FrameInfo>(timestamp))};
    packetizer->outgoingChain(messages, nullptr);
    return {config, std::move(messages)};
}

// The list is taken by value, so the caller's list keeps its packets when the handler replaces the
// contents with frames.
message_vector Depacketize(bool h265, message_vector packets) {
    std::shared_ptr<rtc::MediaHandler> depacketizer;
    if (h265)
        depacketizer = std::make_shared<rtc::H265RtpDepacketizer>(rtc::NalUnit::Separator::LongStartSequence);
    else
        depacketizer = std::make_shared<rtc::H264RtpDepacketizer>(rtc::NalUnit::Separator::LongStartSequence);
    depacketizer->incomingChain(packets, nullptr);
    return packets;
}

struct SplitCase {
    const char* name;
    bool h265;
    std::size_t nalSize;
    std::size_t packets;
};

class PacketizerSplit : public testing::TestWithParam<SplitCase> {};

// Single NAL up to 1100 bytes; above it the fewest FU pieces of at most 1100 payload
// bytes (FU headers included), sizes within one byte of each other, S first, E last.
TEST_P(PacketizerSplit, SplitsAtTheFragmentLimit) {
    const auto& c = GetParam();
    const binary nal = c.h265 ? Nal(c.nalSize, {0x26, 0x01}) : Nal(c.nalSize, {0x65});
    const auto result = Packetize(c.h265, AccessUnit({nal}));
    ASSERT_EQ(result.packets.size(), c.packets);

    // H.264 has a one-byte FU indicator and a one-byte FU header; H.265 has a two-byte payload
    // header before its FU header.
    const std::size_t fuHeader = c.h265 ? 3 : 2;
    // Starting from the opposite extremes lets the first packet set both values.
    std::size_t smallest = SIZE_MAX, largest = 0;
    for (std::size_t i = 0; i < result.packets.size(); ++i) {
        const auto& packet = *result.packets[i];
        const std::size_t payload = packet.size() - 12;
        EXPECT_LE(payload, 1100u);
        smallest = std::min(smallest, payload);
        largest = std::max(largest, payload);
        if (c.packets == 1) {
            // An unsplit NAL unit is the payload as it stands, its own header included.
            EXPECT_EQ(binary(packet.begin() + 12, packet.end()), nal);
            continue;
        }
        // The FU header is the last of the FU bytes: offset 13 for H.264, 14 for H.265.
        const unsigned fu = At(packet, 12 + fuHeader - 1);
        EXPECT_EQ((fu & 0x80) != 0, i == 0) << "start bit on packet " << i;
        EXPECT_EQ((fu & 0x40) != 0, i + 1 == c.packets) << "end bit on packet " << i;
        // The type must be that of the original NAL unit: 0x65 & 0x1F is 5, and 0x26 >> 1 is 19.
        EXPECT_EQ(fu & (c.h265 ? 0x3F : 0x1F), c.h265 ? 19u : 5u);
    }
    EXPECT_LE(largest - smallest, 1u);
}

// The NAL header is not repeated in the fragments, so 5000 bytes of H.264 leave 4999 to split at
// up to 1098 a piece: five packets. For H.265 it is 4998 at up to 1097, again five. At 1101 bytes
// the body just misses fitting one piece and is cut into two near halves.
INSTANTIATE_TEST_SUITE_P(Table, PacketizerSplit,
                         testing::Values(SplitCase{"H264At1100", false, 1100, 1},
                                         SplitCase{"H264At1101", false, 1101, 2},
                                         SplitCase{"H264Idr5000", false, 5000, 5},
                                         SplitCase{"H265At1100", true, 1100, 1},
                                         SplitCase{"H265At1101", true, 1101, 2},
                                         SplitCase{"H265Idr5000", true, 5000, 5}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(Packetizer, H264FuIndicatorKeepsNriAndHeaderTypeGoesToFu) {
    const auto result = Packetize(false, AccessUnit({Nal(3000, {0x65})}));  // NRI 3, IDR
    // 2999 bytes at up to 1098 each need three fragments, so the check below also covers a middle
    // one.
    ASSERT_EQ(result.packets.size(), 3u);
    for (const auto& packet : result.packets) EXPECT_EQ(At(*packet, 12), 0x7Cu);  // 0x60 | 28
}

TEST(Packetizer, H265FuCopiesForbiddenBitLayerIdAndTid) {
    // F=1, type 19, LayerId 0b100101 (high bit in byte 0), TID 3.
    const auto result = Packetize(true, AccessUnit({Nal(2000, {0xA7, 0x2B})}));
    ASSERT_EQ(result.packets.size(), 2u);
    // 49 shifted left by one is 0x62; with the forbidden bit 0x80 and the low bit of 0xA7 that
    // gives 0xE3.
    EXPECT_EQ(At(*result.packets[0], 12), 0xE3u);  // F | type 49 | LayerId high bit
    EXPECT_EQ(At(*result.packets[0], 13), 0x2Bu);
    EXPECT_EQ(At(*result.packets[0], 14), 0x80u | 19u);
    EXPECT_EQ(At(*result.packets[1], 14), 0x40u | 19u);
}

TEST(Packetizer, HeaderFieldsMarkerAndTimestampOverTheWholeUnit) {
    const auto result = Packetize(false, AccessUnit({Nal(20, {0x67}), Nal(5, {0x68}), Nal(2500, {0x65})}), 777);
    // One packet for each parameter set and three for the 2499 bytes left of the slice.
    ASSERT_EQ(result.packets.size(), 5u);
    // The test does not set the first sequence number, so it is read from the first packet. The
    // 16-bit casts below keep the comparison right if the numbers wrap.
    const uint16_t firstSequence = static_cast<uint16_t>(At(*result.packets[0], 2) << 8 | At(*result.packets[0], 3));
    for (std::size_t i = 0; i < result.packets.size(); ++i) {
        const auto& p = *result.packets[i];
        EXPECT_EQ(At(p, 0), 0x80u);  // V=2, no padding, extension or CSRC
        // The marker ends the access unit, not a NAL unit, so the parameter sets and the first
        // fragments go without it.
        EXPECT_EQ(At(p, 1), (i + 1 == result.packets.size() ? 0x80u : 0u) | 96u);
        EXPECT_EQ(static_cast<uint16_t>(At(p, 2) << 8 | At(p, 3)), static_cast<uint16_t>(firstSequence + i));
        EXPECT_EQ((At(p, 4) << 24) | (At(p, 5) << 16) | (At(p, 6) << 8) | At(p, 7), 777u);
        EXPECT_EQ((At(p, 8) << 24) | (At(p, 9) << 16) | (At(p, 10) << 8) | At(p, 11), 0xCAFEBABEu);
    }
    EXPECT_EQ(result.config->timestamp, 777u);
    // After five packets the configuration holds the number the next packet will take.
    EXPECT_EQ(result.config->sequenceNumber, static_cast<uint16_t>(firstSequence + 5));
}

TEST(Packetizer, SendsNothingWithoutStartCodeAndSkipsEmptyUnits) {
    // The bytes look like an IDR slice, but with no start code no unit is found, and the input
    // message does not stay in the list either.
    EXPECT_TRUE(Packetize(false, Bytes({0x65, 1, 2, 3})).packets.empty());
    EXPECT_TRUE(Packetize(false, {}).packets.empty());
    // Bytes before the first start code and an empty unit between two start codes.
    const auto result = Packetize(false, Bytes({9, 9, 0, 0, 0, 1, 0, 0, 0, 1, 0x41, 5}));
    ASSERT_EQ(result.packets.size(), 1u);
    EXPECT_EQ(binary(result.packets[0]->begin() + 12, result.packets[0]->end()), Bytes({0x41, 5}));
}

TEST(Packetizer, ControlMessagesPassThrough) {
    auto config = std::make_shared<rtc::RtpPacketizationConfig>(1, "c", 96, 90000);
    rtc::H264RtpPacketizer packetizer(rtc::NalUnit::Separator::LongStartSequence, config);
    auto control = rtc::make_message(Bytes({0x81, 206, 0, 2}), rtc::Message::Control);
    message_vector messages{control};
    packetizer.outgoing(messages, nullptr);
    ASSERT_EQ(messages.size(), 1u);
    // Compares pointers: the very same message must still be there, not a copy.
    EXPECT_EQ(messages[0], control);
}

class RoundTrip : public testing::TestWithParam<bool> {};

TEST_P(RoundTrip, PictureComesOutByteForByte) {
    const bool h265 = GetParam();
    // Both pictures mix single packets with fragments. The last unit sits at the limit: 1100 bytes
    // stay whole for H.265, 1101 are split for H.264.
    const auto unit = h265 ? AccessUnit({Nal(30, {0x40, 0x01}), Nal(12, {0x42, 0x01}), Nal(8, {0x44, 0x01}),
                                         Nal(7000, {0x26, 0x01}), Nal(1100, {0x02, 0x01})})
                           : AccessUnit({Nal(30, {0x67}), Nal(6, {0x68}), Nal(7000, {0x65}), Nal(1101, {0x41})});
    auto packetized = Packetize(h265, unit, 4242);
    const auto frames = Depacketize(h265, packetized.packets);
    ASSERT_EQ(frames.size(), 1u);
    // The cast compares the bytes alone, start codes included, which the depacketizer has to put
    // back.
    EXPECT_EQ(static_cast<const binary&>(*frames[0]), unit);
    ASSERT_TRUE(frames[0]->frameInfo);
    EXPECT_EQ(frames[0]->frameInfo->timestamp, 4242u);
    // The input frame was given a timestamp but no payload type, so 96 can only come from the RTP
    // headers.
    EXPECT_EQ(frames[0]->frameInfo->payloadType, 96u);
}

INSTANTIATE_TEST_SUITE_P(Codecs, RoundTrip, testing::Values(false, true),
                         [](const auto& param) { return param.param ? "H265" : "H264"; });

}  // namespace
