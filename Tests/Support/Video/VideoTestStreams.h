#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "VideoBackend/Color/ChromaFormat.h"

// Short H.264/HEVC streams encoded at test time with libx264/libx265 through libavcodec,
// and libavcodec's decoders as an independent oracle.
namespace TestSupport {

using Bytes = std::vector<std::uint8_t>;

struct StreamOptions {
    std::string codec = "h265";  // "h265" (libx265) or "h264" (libx264)
    std::uint32_t width = 320;
    std::uint32_t height = 240;
    VideoBackend::ChromaFormat chroma = VideoBackend::ChromaFormat::Chroma420;
    int frames = 4;
    std::int64_t bitRate = 2'000'000;
    std::string preset = "ultrafast";  // libx264: never ultrafast, it writes Baseline
    std::string tune = "zerolatency";  // empty for none
    std::string profile;               // libx264 profile ("main", "high422", "high444")
    std::string params;                // x265-params / x264-params, "key=value:key=value"
    bool forcedIdr = true;             // libx265: a forced I picture becomes a key frame
    std::set<int> forceKeyFrames;      // picture indexes sent as I pictures
    int gopSize = -1;                  // -1: the encoder's default
    int maxBFrames = -1;
};

// One packet (access unit, Annex-B) per entry, in decode order.
std::vector<Bytes> encodeStream(const StreamOptions& options);

// libx264 Main profile on one thread; zerolatency, or with B pictures (then without the
// tune) and a key frame every `gopSize` pictures.
std::vector<Bytes> encodeX264Main(std::uint32_t width, std::uint32_t height, int frames, int maxBFrames = 0,
                                  int gopSize = -1);

// The decode benchmarks' stream: 1080p libx264 Main at 20 Mbit/s with moving content and a
// single key frame.
std::vector<Bytes> encodeDecodeBenchmarkStream(int frames);

struct DecodedPicture {
    int width = 0;
    int height = 0;
    int format = 0;  // AVPixelFormat
    Bytes planes;    // every plane, rows tightly packed
};

// Decodes the units in order with libavcodec ("h264" or "h265") and drains the decoder.
// With `extradata` (an avcC record for "h264") the units carry 4-byte lengths instead of
// start codes. Throws std::runtime_error when a unit is refused.
std::vector<DecodedPicture> decodeStream(const std::string& codec, const std::vector<Bytes>& units,
                                         const Bytes& extradata = {});

// All units joined.
Bytes concat(const std::vector<Bytes>& units);

}  // namespace TestSupport
