// The media handshake record of the Control and Media connections.
#include "MediaHandshake.h"

#include "Protocol/ByteOrder.h"

namespace Share {
namespace {

// Converts a media handshake between its struct and a fixed-size big-endian record.
// SerializeMediaHandshake and ParseMediaHandshake use the same field order and both refuse session
// id 0, which therefore works as "no session". The version is not part of the struct: the writer
// stamps this constant and the reader accepts no other value.
constexpr std::uint32_t kMediaHandshakeVersion = 1;

}  // namespace

const char* MediaHandshakeTypeName(MediaHandshakeType type) {
    switch (type) {
        case MediaHandshakeType::Offer:
            return "Offer";
        case MediaHandshakeType::Open:
            return "Open";
        case MediaHandshakeType::Ready:
            return "Ready";
    }
    return "Unknown";
}

std::vector<std::uint8_t> SerializeMediaHandshake(const MediaHandshake& handshake) {
    if (handshake.sessionId == 0) {
        return {};
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(kMediaHandshakeSize);
    ShareScreen::AppendBigEndianU32(bytes, kMediaHandshakeTag);
    ShareScreen::AppendBigEndianU32(bytes, kMediaHandshakeVersion);
    ShareScreen::AppendBigEndianU32(bytes, static_cast<std::uint32_t>(handshake.type));
    // The 64-bit id travels as two words, high first: 0x0000000500000007 is written as 5, then 7.
    ShareScreen::AppendBigEndianU32(bytes, static_cast<std::uint32_t>(handshake.sessionId >> 32));
    ShareScreen::AppendBigEndianU32(bytes, static_cast<std::uint32_t>(handshake.sessionId));
    return bytes;
}

bool ParseMediaHandshake(const std::vector<std::uint8_t>& bytes, MediaHandshake& out) {
    if (bytes.size() != kMediaHandshakeSize) {
        return false;
    }
    std::size_t offset = 0;
    std::uint32_t tag = 0, version = 0, type = 0, high = 0, low = 0;
    // The exact size check above guarantees these five 4-byte reads, so their results are not
    // tested.
    ShareScreen::ReadBigEndianU32(bytes, offset, tag);
    ShareScreen::ReadBigEndianU32(bytes, offset, version);
    ShareScreen::ReadBigEndianU32(bytes, offset, type);
    ShareScreen::ReadBigEndianU32(bytes, offset, high);
    ShareScreen::ReadBigEndianU32(bytes, offset, low);
    // Widen before shifting, as shifting a 32-bit value by 32 is undefined.
    const std::uint64_t sessionId = (static_cast<std::uint64_t>(high) << 32) | low;
    // The type is range-checked as a plain number, so the cast below yields one of the three named
    // values.
    if (tag != kMediaHandshakeTag || version != kMediaHandshakeVersion || type < 1 || type > 3 ||
        sessionId == 0) {
        return false;
    }
    out.type = static_cast<MediaHandshakeType>(type);
    out.sessionId = sessionId;
    return true;
}

}  // namespace Share
