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
#include "VideoBackend/Color/Nv12Image.h"

namespace VideoBackend::windows::video {

// Decodes an 8-bit HEVC stream (4:2:0 as NV12, 4:2:2 as YUY2, 4:4:4 as AYUV) one access
// unit per call on Intel hardware through oneVPL. Pictures stay on the GPU, leased from
// the decoder until the last holder lets go, or are copied packed out of system-memory
// surfaces. One thread at a time; no thread of its own.
class VplDecoder {
public:
    using LogFunction = std::function<void(const std::string&)>;
    using Clock = std::chrono::steady_clock;

    // `device` may be null: GPU output then makes a device of its own. Throws
    // std::runtime_error.
    VplDecoder(std::span<const std::uint8_t> parameterSets, LogFunction log, bool gpuOutput,
               std::shared_ptr<Platform::Gpu::Device> device);
    // Drops this decoder's reference only: leased pictures keep the session alive.
    ~VplDecoder();
    VplDecoder(const VplDecoder&) = delete;
    VplDecoder& operator=(const VplDecoder&) = delete;

    // At most one picture per call; nothing until a key picture has started decoding.
    std::optional<Nv12Image> decode(std::span<const std::uint8_t> accessUnit, std::uint64_t timestampNs);
    // The pictures still inside (at most 32); decoding resumes at the next key picture.
    std::vector<Nv12Image> drain(std::stop_token stop, Clock::time_point deadline);
    bool awaitingKeyFrame() const;

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace VideoBackend::windows::video
