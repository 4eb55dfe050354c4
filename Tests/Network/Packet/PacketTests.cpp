// The frame header, packets and the packet factory, byte by byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "Network/Packet/Packet.h"
#include "Network/Packet/PacketFactory.h"
#include "Network/Packet/PacketHeader.h"

namespace Network {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The cast keeps the value: the code is 0x53435243, below 0x80000000, so it fits a signed int.
constexpr int kScrc = static_cast<int>(PacketType::ScreenCommand);

// The length and type are what the output must hold after parsing, in rejected rows too.
struct HeaderCase {
    Bytes bytes;
    bool accepted;
    std::uint32_t length;
    std::uint32_t type;
};

// Both fields are big-endian, and the length counts the eight header bytes themselves. So 7 is
// refused and 8, a frame without payload, is the smallest accepted; at the top 0x1000000 passes
// and 0x1000001 does not. Only the length field decides: the third row announces 0x1000000 bytes
// but supplies eight, and is accepted. The last row's ninth byte, 0xAA, must not reach either
// field.
TEST(PacketHeader, LengthLimitsAndFieldsStoredEvenWhenRejected) {
    const HeaderCase cases[] = {
        {{0x00, 0x00, 0x00, 0x07, 0x53, 0x43, 0x52, 0x43}, false, 7, 0x53435243},
        {{0x00, 0x00, 0x00, 0x08, 0x53, 0x43, 0x52, 0x43}, true, 8, 0x53435243},
        {{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03}, true, 0x1000000, 3},
        {{0x01, 0x00, 0x00, 0x01, 0x51, 0x4D, 0x50, 0x51}, false, 0x1000001, 0x514D5051},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA}, false, 0xFFFFFFFF, 0xFFFFFFFF},
    };
    for (const auto& c : cases) {
        // A fresh header for each row keeps the values of an earlier row from satisfying the
        // checks.
        PacketHeader header;
        EXPECT_EQ(ParsePacketHeader(c.bytes.data(), c.bytes.size(), header), c.accepted) << c.length;
        EXPECT_EQ(header.length, c.length);
        EXPECT_EQ(header.type, c.type);
    }
}

// Unlike a bad length, which is still stored, input that cannot supply eight bytes must write
// nothing. The values 123 and 456 appear nowhere in the input, so any write would show.
TEST(PacketHeader, ShortOrNullInputLeavesOutputUntouched) {
    const Bytes seven = {0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00};
    PacketHeader header{123, 456};
    EXPECT_FALSE(ParsePacketHeader(seven.data(), seven.size(), header));
    // The size claimed here is sufficient, so only a check of the pointer itself can refuse this
    // call.
    EXPECT_FALSE(ParsePacketHeader(nullptr, 8, header));
    EXPECT_FALSE(ParsePacketHeader(seven.data(), 0, header));
    EXPECT_EQ(header.length, 123u);
    EXPECT_EQ(header.type, 456u);
}

// Codes are matched whole: 0x53435200 shares its first three bytes with several named codes and is
// still unknown.
TEST(PacketTypeName, EveryCodeAndUnknown) {
    const struct {
        std::uint32_t code;
        const char* name;
    } cases[] = {
        {0, "Empty Packet"},
        {3, "Legacy Discovery Ping"},
        {0x514D5051, "Discovery Probe Request"},
        {0x514D5052, "Discovery Probe Response"},
        {0x53434D48, "Media Connection Handshake"},
        {0x53435243, "Screen Command"},
        {0x53435246, "Image Frame"},
        {0x53435253, "RTC Signaling"},
        {0x53435254, "RTP V2 Signaling"},
        {0x53435255, "Mouse Cursor"},
        {0x5343564E, "Video Negotiation"},
        {1, "Unknown Packet Type"},
        {0x53435200, "Unknown Packet Type"},
        {0xFFFFFFFF, "Unknown Packet Type"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PacketTypeName(c.code), c.name) << std::hex << c.code;
    }
}

// The length written is the payload size plus 8: three payload bytes give 11, or 0x0B, and an
// empty payload gives 8.
TEST(Packet, SerializeWritesLengthTypeAndPayload) {
    EXPECT_EQ(RawPacket(kScrc, Bytes{1, 2, 3}).Serialize(),
              (Bytes{0x00, 0x00, 0x00, 0x0B, 0x53, 0x43, 0x52, 0x43, 1, 2, 3}));
    EXPECT_EQ(RawPacket(kScrc).Serialize(), (Bytes{0x00, 0x00, 0x00, 0x08, 0x53, 0x43, 0x52, 0x43}));
    // The base class has an empty payload.
    EXPECT_EQ(Packet(3).Serialize(), (Bytes{0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x03}));
}

TEST(Packet, SerializeRefusesPayloadBeyondFrameLimit) {
    // Writer and parser must agree on the limit, so the largest payload that serializes is parsed
    // again below.
    const Bytes largest = RawPacket(kScrc, Bytes(kMaxPacketPayloadSize, 0x5A)).Serialize();
    ASSERT_EQ(largest.size(), kMaxPacketLength);
    PacketHeader header;
    EXPECT_TRUE(ParsePacketHeader(largest.data(), largest.size(), header));
    EXPECT_EQ(header.length, kMaxPacketLength);

    // One byte over the limit yields an empty vector. That cannot be confused with a frame, since
    // even a packet without payload serializes to eight bytes.
    EXPECT_TRUE(RawPacket(kScrc, Bytes(kMaxPacketPayloadSize + 1, 0x5A)).Serialize().empty());
}

// A null pointer is an error only with a nonzero size. The failed call must leave the old payload
// {9, 9} in place, while null with size 0 is a valid empty payload and replaces it.
TEST(Packet, ParseFromRulesForNullAndEmpty) {
    RawPacket raw(kScrc, Bytes{9, 9});
    EXPECT_FALSE(raw.ParseFrom(nullptr, 5));
    EXPECT_EQ(raw.Payload(), (Bytes{9, 9}));
    EXPECT_TRUE(raw.ParseFrom(nullptr, 0));
    EXPECT_TRUE(raw.Payload().empty());
    const Bytes data = {4, 5, 6};
    EXPECT_TRUE(raw.ParseFrom(data.data(), data.size()));
    EXPECT_EQ(raw.Payload(), data);

    // The base class applies the same null rule, yet accepts these three bytes even though its own
    // payload is empty.
    Packet base(0);
    EXPECT_FALSE(base.ParseFrom(nullptr, 1));
    EXPECT_TRUE(base.ParseFrom(nullptr, 0));
    EXPECT_TRUE(base.ParseFrom(data.data(), data.size()));
}

// A packet class that chooses its own type and refuses payloads it does not like.
class PickyPacket : public Packet {
public:
    PickyPacket() : Packet(42) {}
    // Only the size counts: the factory tests below get a packet for two bytes and null for three.
    bool ParsePayload(const std::uint8_t*, std::size_t size) override { return size == 2; }
};

// The result is null both for an empty pointer and for a packet of another class, so one check
// against null covers both. The unique_ptr keeps ownership.
RawPacket* AsRaw(const std::unique_ptr<Packet>& packet) {
    return dynamic_cast<RawPacket*>(packet.get());
}

// With no creator registered, the factory falls back to RawPacket for known and unknown codes
// alike, and the packet carries the code it was asked for.
TEST(PacketFactory, DefaultMakesRawPacketsWithTheFrameType) {
    PacketFactory factory;
    auto empty = factory.Create(kScrc, nullptr, 0);
    ASSERT_NE(AsRaw(empty), nullptr);
    EXPECT_EQ(empty->Type(), kScrc);
    EXPECT_TRUE(AsRaw(empty)->Payload().empty());

    // When the packet refuses its payload, here null with size 5, the caller gets null and not a
    // packet left empty.
    EXPECT_EQ(factory.Create(kScrc, nullptr, 5), nullptr);

    const Bytes payload = {7, 8, 9};
    auto unknown = factory.Create(0x12345678, payload.data(), payload.size());
    ASSERT_NE(AsRaw(unknown), nullptr);
    EXPECT_EQ(unknown->Type(), 0x12345678);
    EXPECT_EQ(AsRaw(unknown)->Payload(), payload);
}

// The steps share one factory and build on each other: each registration is judged against the
// creator the step before left in place, so their order matters.
TEST(PacketFactory, CreatorsRegisterOverrideAndUnregister) {
    PacketFactory factory;
    const Bytes two = {1, 2};
    const Bytes three = {1, 2, 3};

    factory.RegisterCreator(kScrc, [] { return std::make_unique<PickyPacket>(); });
    auto picky = factory.Create(kScrc, two.data(), two.size());
    ASSERT_NE(dynamic_cast<PickyPacket*>(picky.get()), nullptr);
    EXPECT_EQ(picky->Type(), kScrc);  // the creator's own type 42 is overwritten
    EXPECT_EQ(factory.Create(kScrc, three.data(), three.size()), nullptr);

    factory.RegisterCreator(kScrc, PacketFactory::Creator{});  // ignored: the old one stays
    EXPECT_NE(dynamic_cast<PickyPacket*>(factory.Create(kScrc, two.data(), two.size()).get()), nullptr);

    // A creator that returns null makes Create return null, with no fallback to RawPacket. Two
    // bytes would have satisfied PickyPacket, so this also shows that a second registration
    // replaces the first.
    factory.RegisterCreator(kScrc, [] { return std::unique_ptr<Packet>(); });
    EXPECT_EQ(factory.Create(kScrc, two.data(), two.size()), nullptr);

    factory.UnregisterCreator(kScrc);
    // Three bytes were refused while PickyPacket was registered; getting them back in a RawPacket
    // proves the default is restored.
    auto raw = factory.Create(kScrc, three.data(), three.size());
    ASSERT_NE(AsRaw(raw), nullptr);
    EXPECT_EQ(AsRaw(raw)->Payload(), three);
}

}  // namespace
}  // namespace Network
