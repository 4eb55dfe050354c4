#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/Gpu/Device.h"
#include "VideoBackend/CodecPolicy.h"
#include "VideoBackend/H264Decoder.h"
#include "VideoBackend/Nv12Image.h"
#include "VideoBackend/VplDecoder.h"

namespace VideoBackend::windows::video {

// The receiver's one decoder: H.264 through the H.264 decoder transform, or HEVC through
// oneVPL while configured with HEVC parameter sets. Every call runs on the caller's
// thread; callers serialise their calls.
class VideoDecoder {
public:
    using LogFunction = std::function<void(const std::string&)>;
    using Clock = std::chrono::steady_clock;

    // `log` may be empty; `device` may be null (a decoder that needs one makes its own).
    // Throws when COM or Media Foundation cannot start.
    VideoDecoder(LogFunction log, AccelerationMode mode, std::function<void()> beforeHardwareUse,
                 DecoderOutput output, std::shared_ptr<Platform::Gpu::Device> device);
    ~VideoDecoder();
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;

    // The codec of the parameter sets picks the decoder. A failed HEVC configuration
    // keeps the decoders as they were.
    void configure(std::span<const std::uint8_t> parameterSets);
    // Empty while no picture is ready yet.
    std::optional<Nv12Image> decode(std::span<const std::uint8_t> accessUnit, std::uint64_t timestampNs);
    // The same for `accessUnit` already parsed into `unit`; the H.264 decoder then skips its own
    // parse, HEVC reads the bytes as they came.
    std::optional<Nv12Image> decode(std::span<const std::uint8_t> accessUnit, const AccessUnit& unit,
                                    std::uint64_t timestampNs);
    // The active decoder's remaining pictures in output order.
    std::vector<Nv12Image> drain(std::stop_token stop, Clock::time_point deadline);
    // The active decoder waits for a key picture.
    bool awaitingKeyFrame() const;

private:
    std::unique_ptr<H264Decoder::Impl> h264_;
    std::unique_ptr<VplDecoder> hevc_;  // destroyed before the H.264 decoder
    LogFunction log_;
    AccelerationMode mode_;
    DecoderOutput output_;
    std::shared_ptr<Platform::Gpu::Device> device_;
};

}  // namespace VideoBackend::windows::video
