// A typed packet and its frame: header plus payload, to bytes and back.
#include "Packet.h"

#include "ByteOrder.h"
#include "PacketHeader.h"

namespace Network {

// Builds a frame by asking the virtual SerializePayload for the bytes and putting length and type
// in front. ParseFrom is not the exact reverse: it takes payload bytes alone, with the header
// already removed, and leaves the type as it was.
void Packet::SerializePayload(std::vector<std::uint8_t>& out) const {
    out.clear();
}

bool Packet::ParsePayload(const std::uint8_t* data, std::size_t size) {
    return data != nullptr || size == 0;
}

std::vector<std::uint8_t> Packet::Serialize() const {
    std::vector<std::uint8_t> payload;
    SerializePayload(payload);
    if (payload.size() > kMaxPacketPayloadSize) {
        return {};
    }
    std::vector<std::uint8_t> frame;
    frame.reserve(payload.size() + kPacketHeaderSize);
    // The length counts the header too: a 5-byte payload is sent with length 13. The size check
    // above keeps this sum within 32 bits.
    AppendBigEndian32(frame, static_cast<std::uint32_t>(payload.size() + kPacketHeaderSize));
    AppendBigEndian32(frame, static_cast<std::uint32_t>(type_));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

bool Packet::ParseFrom(const std::uint8_t* data, std::size_t size) {
    if (data == nullptr && size > 0) {
        return false;
    }
    return ParsePayload(data, size);
}

void RawPacket::SerializePayload(std::vector<std::uint8_t>& out) const {
    out = payload_;
}

bool RawPacket::ParsePayload(const std::uint8_t* data, std::size_t size) {
    if (data == nullptr && size > 0) {
        return false;
    }
    if (size == 0) {
        // The old bytes go even when the new payload is empty; data may be null here.
        payload_.clear();
    } else {
        payload_.assign(data, data + size);
    }
    return true;
}

}  // namespace Network
