#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Protocol/ShareScreenCodec.h"

// The frame marker: one 64-bit value (the sender's capture time in microseconds of its
// monotonic clock) carried inside the bitstream as a user-data-unregistered SEI message, so
// it reaches the receiver unchanged over either media path. Stateless; any thread.
namespace ShareScreen {

// "PondrellScreen" followed by 0x01 0x00.
inline constexpr std::array<std::uint8_t, 16> FrameMarkerId = {'P', 'o', 'n', 'd', 'r', 'e', 'l', 'l',
                                                               'S', 'c', 'r', 'e', 'e', 'n', 0x01, 0x00};

// Puts the marker NAL unit at the very front of an Annex-B access unit (before any access
// unit delimiter or parameter set). False, with the unit unchanged, when the value is 0, the
// unit is empty or the codec is neither H.264 nor H.265.
bool InsertFrameMarker(ShareScreenCodec codec, std::uint64_t value, std::vector<std::uint8_t>& accessUnit);

// The first non-zero marker value in an Annex-B access unit; 0 when there is none. H.264 reads
// H.264 NAL units, any other codec value H.265 ones. Safe on any input.
std::uint64_t ReadFrameMarker(ShareScreenCodec codec, const std::uint8_t* data, std::size_t size);
// The same for one NAL unit (header first, no start code): its marker value when it is an SEI
// unit holding one, else 0.
std::uint64_t ReadFrameMarkerInUnit(ShareScreenCodec codec, const std::uint8_t* nal, std::size_t size);

}  // namespace ShareScreen
