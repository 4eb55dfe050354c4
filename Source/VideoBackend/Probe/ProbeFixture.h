#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "VideoBackend/Bitstream/AccessUnit.h"
#include "VideoBackend/Bitstream/VideoFormat.h"

// The built-in test streams of the capability probes: one four-picture stream (an IDR,
// then three P pictures that refer only to earlier ones) per codec and chroma, at
// 3840x2160, 8-bit, BT.709 limited range, stored as Base64 text.
namespace VideoBackend::windows::video {

// A test stream cut into its parts.
struct ProbeFixture {
    std::vector<std::uint8_t> parameterSets;  // VPS/SPS/PPS or SPS/PPS, each behind 00 00 00 01
    std::vector<AccessUnit> accessUnits;      // the pictures, in decoding order
};

// The Base64 text of the stream for codec ("h264", "h265") and chroma ("420", "422",
// "444"); empty for any other pair. The texts live in ProbeFixtureStreams.cpp, written
// by the fixture generator.
std::string_view probeFixtureBase64(std::string_view codec, std::string_view chroma);

// The built-in stream of the format's codec and chroma. Throws std::runtime_error
// "No independent codec probe fixture" when there is none, and the failures of
// probeFixtureFromBase64.
ProbeFixture loadProbeFixture(const VideoFormat& format);

// Decodes `text` and cuts the stream into parameter sets and pictures. Throws
// std::runtime_error "Probe Base64 length failed (0x80004005)" or "Probe Base64 failed
// (0x80004005)" for text that is not Base64, "Invalid fixture Annex B" where a unit does
// not start with a start code (or is empty), "Invalid I+3P fixture" unless there are
// exactly four pictures and the first is a key frame, and the access-unit parser's
// failures.
ProbeFixture probeFixtureFromBase64(std::string_view codec, std::string_view text);

}  // namespace VideoBackend::windows::video
