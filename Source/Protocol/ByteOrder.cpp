/*
 * Appends integers to a byte vector and reads them back from a span, in either byte order. The
 * little-endian functions work by shifts, so the bytes come out the same on any machine; the
 * big-endian ones pass the work to Bitstream. Readers check the room first and change `offset` and
 * `value` only on success, so calls can be chained over one record.
 */
#include "Protocol/ByteOrder.h"

#include "Bitstream/BigEndian.h"

namespace ShareScreen {
namespace {

// The first test keeps the subtraction from wrapping below zero when `offset` already lies past
// the end.
bool HasRoom(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t count) {
    return offset <= bytes.size() && bytes.size() - offset >= count;
}

}  // namespace

void AppendHostU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    // Lowest byte first: 0x11223344 is appended as 44 33 22 11.
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

void AppendHostU64(std::vector<std::uint8_t>& out, std::uint64_t value) {
    for (int shift = 0; shift < 64; shift += 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

bool ReadHostU32(std::span<const std::uint8_t> bytes, std::size_t& offset, std::uint32_t& value) {
    if (!HasRoom(bytes, offset, 4)) {
        return false;
    }
    std::uint32_t result = 0;
    // Starts at the last byte, the most significant one, and shifts it up as the lower ones
    // follow.
    for (int i = 3; i >= 0; --i) {
        result = (result << 8) | bytes[offset + static_cast<std::size_t>(i)];
    }
    value = result;
    offset += 4;
    return true;
}

bool ReadHostU64(std::span<const std::uint8_t> bytes, std::size_t& offset, std::uint64_t& value) {
    if (!HasRoom(bytes, offset, 8)) {
        return false;
    }
    std::uint64_t result = 0;
    for (int i = 7; i >= 0; --i) {
        result = (result << 8) | bytes[offset + static_cast<std::size_t>(i)];
    }
    value = result;
    offset += 8;
    return true;
}

void AppendBigEndianU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    Bitstream::AppendU32BigEndian(out, value);
}

bool ReadBigEndianU32(std::span<const std::uint8_t> bytes, std::size_t& offset, std::uint32_t& value) {
    if (!HasRoom(bytes, offset, 4)) {
        return false;
    }
    value = Bitstream::LoadU32BigEndian(bytes.data() + offset);
    offset += 4;
    return true;
}

}  // namespace ShareScreen
