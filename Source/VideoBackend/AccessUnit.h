#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace VideoBackend {

// One coded picture with its parameter sets. Every NAL unit in `data` and
// `parameterSets` stands behind the start code 00 00 00 01, in stream order.
struct AccessUnit {
    std::vector<std::uint8_t> data;
    // VPS/SPS/PPS (HEVC) or SPS/PPS (H.264); empty unless the unit carries a complete set.
    std::vector<std::uint8_t> parameterSets;
    std::uint64_t timestampNs = 0;  // set by the encoders; 0 after parsing
    bool keyFrame = false;          // starts a decodable sequence
    bool hasPicture = false;        // holds at least one slice
    bool hasBSlices = false;
    std::int32_t pictureNalType = -1;  // HEVC NAL type shared by the slices; -1 without slices and for H.264
    bool rasl = false;                 // HEVC RASL_N or RASL_R picture
    std::uint32_t width = 0;           // set by the encoders; 0 after parsing
    std::uint32_t height = 0;
    std::string codec = "h264";  // "h264" or "h265"
    // Each SEI unit (H.264 type 6, H.265 prefix SEI) in `data`: offset of its header and size.
    std::vector<std::pair<std::size_t, std::size_t>> seiUnits;
};

}  // namespace VideoBackend
