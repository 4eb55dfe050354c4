// The framed messages of the RTP V2 data channel.
#include "WireMessage.h"

#include "Protocol/ByteOrder.h"

namespace Share {

// Frames a payload with a big-endian header and takes it apart again. SerializeWireMessage and
// ParseWireMessage apply the same limits, with IsWireMessageType as their common list of permitted
// types, so a type added there is accepted in both directions at once.
bool IsWireMessageType(std::uint32_t type) {
    return type == kWireMessageMouseCursor || type == kWireMessageImage;
}

std::vector<std::uint8_t> SerializeWireMessage(std::uint32_t type, const std::vector<std::uint8_t>& payload) {
    if (!IsWireMessageType(type) || payload.empty() || payload.size() > kWireMessageMaxPayloadSize) {
        return {};
    }
    std::vector<std::uint8_t> message;
    message.reserve(kWireMessageHeaderSize + payload.size());
    ShareScreen::AppendBigEndianU32(message, kWireMessageMagic);
    ShareScreen::AppendBigEndianU32(message, kWireMessageVersion);
    ShareScreen::AppendBigEndianU32(message, type);
    // The size limit above keeps this cast from losing bits.
    ShareScreen::AppendBigEndianU32(message, static_cast<std::uint32_t>(payload.size()));
    message.insert(message.end(), payload.begin(), payload.end());
    return message;
}

bool ParseWireMessage(const std::vector<std::uint8_t>& message, std::uint32_t& type,
                      std::vector<std::uint8_t>& payload) {
    // Guarantees the four 4-byte reads below, whose results are not tested.
    if (message.size() < kWireMessageHeaderSize) {
        return false;
    }
    std::size_t offset = 0;
    std::uint32_t magic = 0, version = 0, length = 0;
    ShareScreen::ReadBigEndianU32(message, offset, magic);
    ShareScreen::ReadBigEndianU32(message, offset, version);
    ShareScreen::ReadBigEndianU32(message, offset, type);
    ShareScreen::ReadBigEndianU32(message, offset, length);
    // The declared length is bounded before it is compared with the real size.
    if (magic != kWireMessageMagic || version != kWireMessageVersion || !IsWireMessageType(type) ||
        length < 1 || length > kWireMessageMaxPayloadSize) {
        return false;
    }
    // One buffer holds exactly one message: length 10 needs 26 bytes, and a second message
    // appended to it makes the parse fail.
    if (message.size() != kWireMessageHeaderSize + static_cast<std::size_t>(length)) {
        return false;
    }
    // Replaces the old contents of `payload`, which earlier failures leave as they were.
    payload.assign(message.begin() + kWireMessageHeaderSize, message.end());
    return true;
}

}  // namespace Share
