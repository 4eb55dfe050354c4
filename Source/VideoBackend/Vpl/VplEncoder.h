#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>

#include "VideoBackend/Bitstream/AccessUnit.h"
#include "VideoBackend/Bitstream/EncoderFormat.h"
#include "VideoBackend/Bitstream/VideoFormat.h"

namespace VideoBackend::windows::video {

// Low-delay constant-rate HEVC encoding on Intel hardware through oneVPL: every call
// returns the picture it submitted, IDRs every fps x 5 pictures or 5 s, BT.709 limited
// range signalled in every SPS. Runs on the caller's thread.
class VplEncoder {
public:
    using LogFunction = std::function<void(const std::string&)>;
    // Source of the per-picture deadline; tests hold it still so a loaded machine cannot time them out.
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Throws std::runtime_error.
    VplEncoder(std::uint64_t nativeSize, const VideoFormat& format, std::uint32_t fps, LogFunction log,
               std::uint32_t bitrate, Clock clock = std::chrono::steady_clock::now);
    ~VplEncoder();
    VplEncoder(const VplEncoder&) = delete;
    VplEncoder& operator=(const VplEncoder&) = delete;

    // Throws std::runtime_error.
    AccessUnit encode(std::span<const std::uint8_t> picture, std::uint64_t timestampNs, std::stop_token stop,
                      bool forceIdr);
    // False when the rate is out of range or beyond what the fixed rate multiplier allows;
    // throws when the library refuses the change (the old rate stays in force).
    bool setBitrate(std::uint32_t bps);
    const EncoderFormat& negotiatedFormat() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace VideoBackend::windows::video
