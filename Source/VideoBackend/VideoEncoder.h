#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "VideoBackend/Bitstream/AccessUnit.h"
#include "VideoBackend/Mf/CodecPolicy.h"
#include "VideoBackend/Bitstream/EncoderFormat.h"
#include "VideoBackend/Bitstream/VideoFormat.h"

namespace VideoBackend::windows::video {

class MfEncoder;
class VplEncoder;

// The one encoder the rest of the program uses. It picks its back-end once, at
// construction: for HEVC (unless software only) the oneVPL encoder after a four-picture
// low-delay warm-up, else the Media Foundation encoder; every later call goes to that
// back-end. No thread of its own; used by one thread at a time.
class VideoEncoder {
public:
    // Takes one text line; may be empty (then nothing is logged).
    using LogFunction = std::function<void(const std::string&)>;

    // Throws std::runtime_error when no back-end opens.
    VideoEncoder(std::uint64_t nativeSize, AccelerationMode mode, LogFunction log, std::uint32_t fps,
                 bool rewriteSpsColor, VideoFormat format, std::uint32_t bitrate);
    ~VideoEncoder();
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    // One raw picture (NV12, YUY2 or AYUV by the format's chroma, tightly packed) in, one
    // Annex-B access unit with its parameter sets out. Throws std::runtime_error.
    AccessUnit encode(std::span<const std::uint8_t> picture, std::uint64_t timestampNs, std::stop_token stop,
                      bool forceIdr);

    // Applies from the next picture. False when the rate is out of the back-end's range
    // or refused; only the oneVPL back-end may throw.
    bool setBitrate(std::uint32_t bps);

    const EncoderFormat& negotiatedFormat() const;

    // True when `codecs` holds "h264".
    static bool containsH264(std::span<const std::string> codecs);

    // BGRA rows (`pitch` bytes apart) to tightly packed NV12 in BT.709 limited range.
    // Throws std::runtime_error on a bad size, pitch or a short input.
    static std::vector<std::uint8_t> bgraToNv12(std::span<const std::uint8_t> bgra, std::uint64_t nativeSize,
                                                std::uint64_t pitch);

private:
    // Declared in this order so that the oneVPL encoder is released first.
    std::unique_ptr<MfEncoder> mf_;
    std::unique_ptr<VplEncoder> vpl_;
};

}  // namespace VideoBackend::windows::video
