#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Protocol/ShareScreenCodec.h"

namespace ShareScreen {

inline constexpr std::uint32_t kMediaFrameMagic = 0x514D5353;
inline constexpr std::size_t kMediaFrameHeaderSize = 32;

// The header in front of one encoded picture ('SCRF' payload, and inside RTP V2).
// Little-endian, eight u32 in this order, then exactly payloadLength picture bytes:
//   0 magic  4 version (1)  8 codec  12 sequence  16 width  20 height  24 payloadLength  28 keyFrame
struct MediaFrameHeader {
    std::uint32_t magic = kMediaFrameMagic;
    std::uint32_t version = 1;
    std::uint32_t codec = static_cast<std::uint32_t>(ShareScreenCodec::H264);
    std::uint32_t sequence = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t payloadLength = 0;
    std::uint32_t keyFrame = 0;
};

// Validates nothing; a length above 0xFFFFFFFF is stored as 0xFFFFFFFF, which no payload
// then matches.
MediaFrameHeader MakeMediaFrameHeader(ShareScreenCodec codec, std::uint32_t sequence, std::uint32_t width,
                                      std::uint32_t height, std::uint64_t payloadLength, bool keyFrame);

// Header then payload; empty when a header field is invalid or payloadLength is not the
// payload's size.
std::vector<std::uint8_t> SerializeMediaFrame(const MediaFrameHeader& header,
                                              const std::vector<std::uint8_t>& payload);

// On success `data` points at byte 32 of `bytes` (no copy; valid while `bytes` lives) and
// `size` is payloadLength. `header` is written while reading: use it only after success.
bool ParseMediaFrame(const std::vector<std::uint8_t>& bytes, MediaFrameHeader& header,
                     const std::uint8_t*& data, std::size_t& size);

}  // namespace ShareScreen
