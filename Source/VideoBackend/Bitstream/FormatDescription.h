#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "Json/JsonValue.h"
#include "Failure.h"

// What a bitstream's parameter sets say it is, as the one JSON record that encoders,
// decoders, probes and the share engine compare against:
//   {"bitDepth", "chroma", "codec", "color": {"matrix", "primaries", "range", "transfer"},
//    ["height",] "level", "profile", "tier"[, "width"]}
// Faults throw Failure "unexpected_format"; the H.264 normalisation that runs first
// throws std::runtime_error. Safe on untrusted bytes.
namespace VideoBackend::videoNegotiation {

// HEVC when the first NAL unit is a VPS, SPS or PPS, else H.264. `bytes` holds the
// parameter sets (an AccessUnit's parameterSets, or a whole access unit).
JsonValue describeFormat(std::span<const std::uint8_t> bytes, bool includeSize);

// The first NAL unit, read with the HEVC header rule, has type 32, 33 or 34.
bool startsWithHevcParameterSet(std::span<const std::uint8_t> bytes);

JsonValue describeHevcFormat(std::span<const std::uint8_t> bytes, bool includeSize);
JsonValue describeH264Format(std::span<const std::uint8_t> bytes, bool includeSize);

// SDP format parameters of HEVC parameter sets
// ("profile-id=1;tier-flag=0;level-id=153;tx-mode=SRST"), or of H.264 ones.
std::string buildHevcFmtp(std::span<const std::uint8_t> parameterSets);

}  // namespace VideoBackend::videoNegotiation
