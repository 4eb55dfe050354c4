// The media handshake record, byte by byte, and what the reader refuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Protocol/Wire/MediaHandshake.h"

namespace Share {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Fixes the 20-byte handshake record: five big-endian 32-bit words, with the 64-bit session split
// into a high and a low half. Records are serialized and compared with these bytes or parsed back,
// and the rejection table derives its bad records from this same valid one. The writer refuses
// session 0 but not an unknown type, while the reader refuses both.
const Bytes kOffer = {
    0x4B, 0x56, 0x4D, 0x48,  // "KVMH"
    0x00, 0x00, 0x00, 0x01,  // version
    0x00, 0x00, 0x00, 0x01,  // Offer
    0x00, 0x00, 0x00, 0x01,  // session high
    0x00, 0x00, 0x00, 0x02,  // session low
};

TEST(MediaHandshake, GoldenBytesAndRoundTrip) {
    EXPECT_EQ(SerializeMediaHandshake({MediaHandshakeType::Offer, 0x0000000100000002ull}), kOffer);
    // One session has only its high half set and the other only its low half, so a zero check or a
    // join that looks at one half would fail here.
    for (const MediaHandshake sent : {MediaHandshake{MediaHandshakeType::Open, 0xFFFFFFFF00000000ull},
                                      MediaHandshake{MediaHandshakeType::Ready, 1}}) {
        MediaHandshake received;
        ASSERT_TRUE(ParseMediaHandshake(SerializeMediaHandshake(sent), received));
        EXPECT_EQ(received.type, sent.type);
        EXPECT_EQ(received.sessionId, sent.sessionId);
    }
    EXPECT_TRUE(SerializeMediaHandshake({MediaHandshakeType::Offer, 0}).empty());
    // The type is written unchecked.
    EXPECT_EQ(SerializeMediaHandshake({static_cast<MediaHandshakeType>(9), 5})[11], 9);
}

TEST(MediaHandshake, ReaderRejections) {
    auto changed = [](std::size_t index, std::uint8_t value) {
        Bytes bytes = kOffer;
        bytes[index] = value;
        return bytes;
    };
    Bytes sessionZero = kOffer;
    // Bytes 15 and 19 are the only non-zero session bytes in the sample, so clearing both gives
    // session 0.
    sessionZero[15] = 0;
    sessionZero[19] = 0;
    Bytes longer = kOffer;
    longer.push_back(0);
    const struct {
        const char* what;
        Bytes bytes;
    } rejected[] = {
        {"session 0", sessionZero},
        {"type 0", changed(11, 0)},
        {"type 4", changed(11, 4)},
        {"version 2", changed(7, 2)},
        {"tag", changed(0, 0x4C)},
        {"21 bytes", longer},
        {"19 bytes", Bytes(kOffer.begin(), kOffer.end() - 1)},
    };
    for (const auto& c : rejected) {
        // Preset to recognizable values, because a refused record must leave the caller's output
        // untouched.
        MediaHandshake out{MediaHandshakeType::Ready, 99};
        EXPECT_FALSE(ParseMediaHandshake(c.bytes, out)) << c.what;
        EXPECT_EQ(out.type, MediaHandshakeType::Ready) << c.what;
        EXPECT_EQ(out.sessionId, 99u) << c.what;
    }
}

TEST(MediaHandshake, TypeNames) {
    EXPECT_STREQ(MediaHandshakeTypeName(MediaHandshakeType::Offer), "Offer");
    EXPECT_STREQ(MediaHandshakeTypeName(MediaHandshakeType::Open), "Open");
    EXPECT_STREQ(MediaHandshakeTypeName(MediaHandshakeType::Ready), "Ready");
    EXPECT_STREQ(MediaHandshakeTypeName(static_cast<MediaHandshakeType>(0)), "Unknown");
    EXPECT_STREQ(MediaHandshakeTypeName(static_cast<MediaHandshakeType>(4)), "Unknown");
}

}  // namespace
}  // namespace Share
