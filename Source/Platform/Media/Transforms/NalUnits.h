#pragma once

#include <cstdint>
#include <span>
#include <vector>

// Annex-B scanning inside the media stand-in (the video backend has its own checked
// parsers; this only finds parameter sets in an encoder's own output).
namespace Platform::Media {

// The SPS and PPS (H.264) or VPS, SPS and PPS (HEVC) of an Annex-B packet, each behind
// 00 00 00 01, in stream order; empty when there are none.
std::vector<std::uint8_t> CutParameterSets(std::span<const std::uint8_t> packet, bool hevc);

// The packet without its parameter sets.
std::vector<std::uint8_t> StripParameterSets(std::span<const std::uint8_t> packet, bool hevc);

}  // namespace Platform::Media
