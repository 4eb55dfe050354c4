/*
 * Keeps the state of one hardware H.264 encoder and declares the steps that work on it. Start
 * hands Configure to the transform search as the test for each candidate, and Configure fills the
 * same members that a running encoder uses, so a refused candidate is cleared with StopUnlocked
 * before the next one is tried. For GPU input, Configure ends with RunGpuEncoderProbe, which
 * encodes through EncodeNv12Unlocked and therefore needs the size, the device and the streaming
 * state to be set already.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "Platform/Media/Transforms/CodecApi.h"
#include "Platform/Media/Transforms/Transform.h"
#include "ShareScreen/Picture/D3D11VideoFrame.h"
#include "H264Encoder.h"
#include "ShareScreen/Codec/Mft/MftPlumbing.h"
#include "ShareScreen/Codec/Mft/MftSampleProcessing.h"

namespace ShareScreen {

class H264Encoder::Impl {
public:
    explicit Impl(Mft::MftTiming timing) : timing_(std::move(timing)) {}

    // Atomic because it is set without `mutex`. The trial encode leaves it true, so a new run
    // begins with a key frame request.
    std::atomic<bool> keyFrameRequested{false};
    std::mutex mutex;
    std::shared_ptr<Platform::Media::Transform> transform;
    // The same object as `transform` seen through another interface, or null when the transform
    // does not offer it.
    std::shared_ptr<Platform::Media::CodecApi> codecApi;
    Mft::MftD3D11Device device;
    bool gpuInputReady = false;
    std::string name;
    std::string lastError;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    std::uint32_t bitrate = 0;
    // In units of 100 ns, as Media Foundation counts time.
    std::int64_t frameDuration = 0;
    std::int64_t nextSampleTime = 0;
    std::uint32_t inputStreamId = 0;
    std::uint32_t outputStreamId = 0;
    bool async = false;
    bool started = false;
    bool pendingInput = false;
    bool keyFrameSent = false;
    bool keyFrameRefusalLogged = false;

    // The rest run under `mutex`.
    bool Start(std::uint32_t requestedWidth, std::uint32_t requestedHeight, std::uint32_t requestedFps,
               std::uint32_t requestedBitrate, bool gpuInput);
    void StopUnlocked();
    bool EncodeNv12Unlocked(std::span<const std::uint8_t> bytes, std::uint32_t pictureWidth,
                            std::uint32_t pictureHeight, std::uint32_t stride, H264EncodedFrame& out,
                            const std::shared_ptr<IGpuVideoFrame>& gpuFrame);

private:
    bool Configure(const std::shared_ptr<Platform::Media::Transform>& candidate, const std::string& candidateName,
                   std::uint32_t configWidth, std::uint32_t configHeight, std::uint32_t configFps,
                   std::uint32_t configBitrate, bool gpuInput);
    bool FailStart(const std::string& text);
    bool SetMediaTypes(std::uint32_t configWidth, std::uint32_t configHeight, std::uint32_t configFps,
                       std::uint32_t configBitrate);
    bool RunGpuEncoderProbe();
    void ForceKeyFrame();
    std::shared_ptr<Platform::Media::Sample> GpuSample(const std::shared_ptr<IGpuVideoFrame>& gpuFrame,
                                                       std::int64_t time);
    Mft::TransformStatus Process(const std::shared_ptr<Platform::Media::Sample>& sample,
                                 std::vector<std::uint8_t>& bytes, bool& keyFrame);

    Mft::MftTiming timing_;
};

}  // namespace ShareScreen
