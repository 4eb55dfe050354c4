#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/Gpu/Device.h"
#include "Platform/Gpu/DeviceContext.h"
#include "Platform/Gpu/Texture2D.h"
#include "Platform/Media/DxgiBuffer.h"
#include "Platform/Media/Sample.h"
#include "Platform/Media/Transform.h"
#include "VideoBackend/AccessUnit.h"
#include "VideoBackend/CodecPolicy.h"
#include "VideoBackend/MediaFoundationScope.h"
#include "VideoBackend/Nv12Image.h"

namespace VideoBackend::windows::video {

// Keeps Media Foundation started while any GPU picture of a decoder exists, also after
// the decoder itself is gone.
struct FrameMediaLifetime {
    FrameMediaLifetime();
    ~FrameMediaLifetime();
    FrameMediaLifetime(const FrameMediaLifetime&) = delete;
    FrameMediaLifetime& operator=(const FrameMediaLifetime&) = delete;
};

class H264Decoder {
public:
    class Impl;
};

// Decodes an H.264 stream one access unit per call with the H.264 decoder transform:
// in hardware on a GPU device (pictures left on the GPU or read back), or in software
// into memory. Called by one thread at a time; no thread of its own.
class H264Decoder::Impl {
public:
    using LogFunction = std::function<void(const std::string&)>;
    using Clock = std::chrono::steady_clock;

    // Throws in "Initialize video worker COM" or "Start Media Foundation".
    Impl(LogFunction log, AccelerationMode mode, std::function<void()> beforeHardwareUse, DecoderOutput output,
         std::shared_ptr<Platform::Gpu::Device> device);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // SPS and PPS only, at most 0x10000 bytes; the same sets again keep the stream.
    void configure(std::span<const std::uint8_t> parameterSets);
    // At most one picture per call; nothing while waiting for an IDR picture.
    std::optional<Nv12Image> decode(std::span<const std::uint8_t> accessUnit, std::uint64_t timestampNs);
    // The same for a unit normalizeH264AccessUnit has already made.
    std::optional<Nv12Image> decode(const AccessUnit& unit, std::uint64_t timestampNs);
    // The buffered pictures (at most 32); decoding resumes at the next IDR picture.
    std::vector<Nv12Image> drain(std::stop_token stop, Clock::time_point deadline);
    void reset();

    // No IDR picture since the last configure, drain or reset.
    bool awaitingKeyFrame() const { return !idrSeen_; }

private:
    void createTransform(bool hardware);
    void attachGpu();
    void setOutputType();
    void fallBackToSoftware(const char* stage, const std::string& reason);
    std::optional<Nv12Image> submitInput(const AccessUnit& unit, std::uint64_t timestampNs);
    std::optional<Nv12Image> pullOutput();
    std::shared_ptr<Platform::Media::Sample> provideSample(const Platform::Media::OutputStreamInfo& info);
    std::uint64_t matchTimestamp(Platform::Media::Sample& sample, std::int64_t* sampleTime);
    void readHardware(const std::shared_ptr<Platform::Media::Sample>& sample, Nv12Image& picture);
    void readBack(Platform::Gpu::Texture2D& texture, std::uint32_t slice, Nv12Image& picture);
    void readSoftware(Platform::Media::Sample& sample, Nv12Image& picture);
    void copyNv12(Nv12Image& picture, const std::uint8_t* base, std::uint64_t pitch, std::uint64_t planeRows) const;
    void waitCheck(const std::stop_token& stop, Clock::time_point deadline) const;
    void log(const std::string& line) const;

    MediaFoundationScope scope_;
    std::shared_ptr<Platform::Media::Transform> transform_;
    std::vector<std::uint8_t> parameterSets_;
    std::uint32_t displayWidth_ = 0;
    std::uint32_t displayHeight_ = 0;
    std::uint32_t codedWidth_ = 0;
    std::uint32_t codedHeight_ = 0;
    std::uint32_t stride_ = 0;
    bool idrSeen_ = false;
    std::deque<std::uint64_t> pendingTimestamps_;
    LogFunction log_;
    bool reorderDetected_ = false;
    std::uint32_t outputLogCount_ = 0;
    AccelerationMode mode_;
    DecoderOutput output_;
    std::function<void()> beforeHardwareUse_;
    std::shared_ptr<Platform::Gpu::Device> decoderDevice_;
    std::shared_ptr<Platform::Gpu::Device> rendererDevice_;
    std::shared_ptr<FrameMediaLifetime> mediaLifetime_;
    std::shared_ptr<Platform::Gpu::DeviceContext> context_;
    std::shared_ptr<Platform::Media::DxgiDeviceManager> deviceManager_;
    std::shared_ptr<Platform::Gpu::Texture2D> staging_;
    std::uint32_t stagingWidth_ = 0;
    std::uint32_t stagingHeight_ = 0;
    bool hardwareActive_ = false;
    bool softwareForced_ = false;
    bool activeLogged_ = false;
    bool configured_ = false;
    bool drained_ = false;
    std::string adapterDescription_;
};

}  // namespace VideoBackend::windows::video
