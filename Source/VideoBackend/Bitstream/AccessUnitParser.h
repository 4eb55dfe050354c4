#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "AccessUnit.h"
#include "Failure.h"

namespace VideoBackend::videoNegotiation {

// Parses one access unit of codec "h264" or "h265" into an AccessUnit with its flags
// and, when the unit carries a complete set, its parameter sets.
//   H.264: normalizeH264AccessUnit; its faults are std::runtime_error.
//   HEVC: `parameterSets` are sets kept from earlier key frames, for PPS look-ups only.
//         irap false (our own streams): only IDR pictures are key frames and parameter
//         set ids must be 0. irap true (received streams): CRA and BLA count as well.
// Throws Failure "unexpected_format" for malformed HEVC, "unsupported_profile" for any
// other codec text. Safe on untrusted bytes.
AccessUnit parseAccessUnit(std::span<const std::uint8_t> data, std::string_view codec,
                           std::span<const std::uint8_t> parameterSets, bool irap);

inline AccessUnit parseAccessUnitIdr(std::span<const std::uint8_t> data, std::string_view codec,
                                     std::span<const std::uint8_t> parameterSets = {}) {
    return parseAccessUnit(data, codec, parameterSets, false);
}

inline AccessUnit parseAccessUnitIrap(std::span<const std::uint8_t> data, std::string_view codec,
                                      std::span<const std::uint8_t> parameterSets = {}) {
    return parseAccessUnit(data, codec, parameterSets, true);
}

// The NAL types of a unit for log lines, e.g. "35,32(VPS),33(SPS),34(PPS),20(IDR)" or
// "9,7,8,5"; at most 32 listed, then ",...". "invalid-annex-b" when the unit does not
// split. Never throws.
std::string describeNalUnits(std::span<const std::uint8_t> data, std::string_view codec);

}  // namespace VideoBackend::videoNegotiation
