#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Integer access for the wire records. "Host" order is little-endian, the byte order of the
// sending PC that the Screen Command, the media frame header and the RTP V2 signaling frame
// use; the cursor messages, the media handshake and the data-channel frame are big-endian.
// Readers take a running offset, fail without reading when too few bytes remain, and
// advance the offset on success.
namespace ShareScreen {

void AppendHostU32(std::vector<std::uint8_t>& out, std::uint32_t value);
void AppendHostU64(std::vector<std::uint8_t>& out, std::uint64_t value);
bool ReadHostU32(std::span<const std::uint8_t> bytes, std::size_t& offset, std::uint32_t& value);
bool ReadHostU64(std::span<const std::uint8_t> bytes, std::size_t& offset, std::uint64_t& value);

void AppendBigEndianU32(std::vector<std::uint8_t>& out, std::uint32_t value);
bool ReadBigEndianU32(std::span<const std::uint8_t> bytes, std::size_t& offset, std::uint32_t& value);

}  // namespace ShareScreen
