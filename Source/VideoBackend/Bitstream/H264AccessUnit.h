#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "AccessUnit.h"

namespace VideoBackend::windows::video {

// The largest access unit the video backend takes or makes (33,554,400 bytes).
inline constexpr std::size_t kMaxAccessUnitBytes = 0x1FFFFE0;

// Turns one H.264 access unit, in Annex-B form or with 4-byte big-endian length
// prefixes, into an AccessUnit whose data holds every NAL unit behind 00 00 00 01,
// with the key-frame, picture and B-slice flags and the SPS/PPS when both are present.
// Input that begins with a start code is read as Annex-B. Throws std::runtime_error
// on malformed input. Safe on untrusted bytes.
AccessUnit normalizeH264AccessUnit(std::span<const std::uint8_t> bytes);

}  // namespace VideoBackend::windows::video
