#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace Share {

// Checks one Annex-B access unit (four-byte start codes) and reorders it for the
// decoder: all parameter sets first (H.264 SPS/PPS; H.265 VPS/SPS/PPS), then the other
// NAL units, each with its start code, in their order. Bytes before the first start code
// and units shorter than their NAL header are dropped. Fails when parameter sets are
// present (or required) but incomplete, or when no unit other than a parameter set
// remains. randomAccess: an H.264 IDR or an H.265 IRAP unit (types 16..21) is present.
bool InspectAccessUnit(std::span<const uint8_t> picture, bool isH265, std::vector<uint8_t>& normalized,
                       bool& randomAccess, bool requireParameterSets);

}  // namespace Share
