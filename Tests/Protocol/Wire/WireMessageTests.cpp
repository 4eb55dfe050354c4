// The data channel's framed messages, byte by byte, and what the reader refuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Network/Packet/PacketHeader.h"
#include "Protocol/Wire/WireMessage.h"

namespace Share {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Tests the data channel message, a 16-byte big-endian header of magic, version, type and length
// followed by the payload. SerializeWireMessage returns an empty vector for a type or size it
// refuses, and ParseWireMessage returns false. The cases go from exact bytes through the size
// limits to damaged copies of a valid message.
TEST(WireMessage, HeaderBytesAndRoundTrip) {
    const Bytes message = SerializeWireMessage(kWireMessageMouseCursor, {0xAB, 0xCD});
    const Bytes expected = {
        0x4B, 0x56, 0x41, 0x58,  // "KVAX"
        0x00, 0x00, 0x00, 0x02,  // version
        0x53, 0x43, 0x52, 0x55,  // 'SCRU'
        0x00, 0x00, 0x00, 0x02,  // length
        0xAB, 0xCD,
    };
    EXPECT_EQ(message, expected);
    // Two headers define this value separately, so this line catches one changing without the
    // other.
    EXPECT_EQ(kWireMessageMouseCursor, static_cast<std::uint32_t>(Network::PacketType::MouseCursor));

    std::uint32_t type = 0;
    Bytes payload;
    ASSERT_TRUE(ParseWireMessage(message, type, payload));
    EXPECT_EQ(type, kWireMessageMouseCursor);
    EXPECT_EQ(payload, (Bytes{0xAB, 0xCD}));
}

TEST(WireMessage, PayloadSizeLimits) {
    const Bytes largest(0x80000, 0x11);
    const Bytes message = SerializeWireMessage(kWireMessageImage, largest);
    // 0x80000 is 524288 payload bytes, plus 16 for the header; the limit itself is allowed.
    ASSERT_EQ(message.size(), 524304u);
    std::uint32_t type = 0;
    Bytes payload;
    ASSERT_TRUE(ParseWireMessage(message, type, payload));
    EXPECT_EQ(type, kWireMessageImage);
    EXPECT_EQ(payload, largest);

    EXPECT_TRUE(SerializeWireMessage(kWireMessageMouseCursor, Bytes(0x80001, 0)).empty());
    EXPECT_TRUE(SerializeWireMessage(kWireMessageMouseCursor, Bytes{}).empty());
    EXPECT_TRUE(
        SerializeWireMessage(static_cast<std::uint32_t>(Network::PacketType::ImageFrame), {1}).empty());
}

TEST(WireMessage, ReaderRejections) {
    const Bytes valid = SerializeWireMessage(kWireMessageMouseCursor, {1, 2, 3});
    auto changed = [&valid](std::size_t index, std::uint8_t value) {
        Bytes bytes = valid;
        bytes[index] = value;
        return bytes;
    };
    Bytes longer = valid;
    longer.push_back(0);
    Bytes emptyPayload(valid.begin(), valid.begin() + 16);
    // Byte 15 held the whole length of 3. Clearing it makes the length agree with the missing
    // payload, so only the ban on empty payloads refuses it.
    emptyPayload[15] = 0;
    Bytes oversized = valid;
    oversized[13] = 0x08;
    oversized[15] = 0x01;  // length 0x80001
    // The payload really is 0x80001 bytes long, so header and size agree and the limit alone must
    // refuse it.
    oversized.resize(16 + 0x80001, 0);
    const struct {
        const char* what;
        Bytes bytes;
    } rejected[] = {
        {"16 bytes, empty payload", emptyPayload},
        {"15 bytes", Bytes(valid.begin(), valid.begin() + 15)},
        {"one trailing byte", longer},
        {"one byte short", Bytes(valid.begin(), valid.end() - 1)},
        {"version 1", changed(7, 1)},
        {"type SCRF", changed(11, 0x46)},
        {"magic", changed(3, 0x59)},
        {"length 0x80001", oversized},
    };
    for (const auto& c : rejected) {
        std::uint32_t type = 0;
        // Preset so that the check below can prove a refused message leaves the caller's payload
        // as it was.
        Bytes payload = {9};
        EXPECT_FALSE(ParseWireMessage(c.bytes, type, payload)) << c.what;
        EXPECT_EQ(payload, Bytes{9}) << c.what;
    }
    EXPECT_TRUE(IsWireMessageType(0x53435249));
    EXPECT_FALSE(IsWireMessageType(0));
}

}  // namespace
}  // namespace Share
