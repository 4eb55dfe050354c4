#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "ShareScreen/Picture/GpuVideoFrame.h"
#include "ShareScreen/Picture/H264EncodedFrame.h"
#include "ShareScreen/Codec/Mft/MftPlumbing.h"

// NV12 pictures, in memory or as textures on the encoder's own device, to H.264 Main access
// units in Annex-B form, one per call, on a hardware encoder transform. Only hardware
// transforms are used: each candidate is configured in full and, for GPU input, must encode
// an I and three P pictures at the exact size before it is taken.
namespace ShareScreen {

class H264Encoder {
public:
    // `timing` drives the time-outs of an asynchronous transform (tests use their own clock).
    explicit H264Encoder(Mft::MftTiming timing = {});
    ~H264Encoder();
    H264Encoder(const H264Encoder&) = delete;
    H264Encoder& operator=(const H264Encoder&) = delete;

    bool Start(std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate, bool gpuInput);
    void Stop();
    // Any thread, without the lock: the next encode makes an IDR picture.
    void RequestKeyFrame();

    // `nv12` must hold the planes: stride x (height x 3 / 2 - 1) + width bytes.
    bool EncodeNv12(std::span<const std::uint8_t> nv12, std::uint32_t width, std::uint32_t height,
                    std::uint32_t stride, H264EncodedFrame& out);
    // An NV12 texture of the encoder's own device; an empty frame gives false and leaves
    // the last error as it was.
    // BGRA converted to NV12 on the CPU first; `bgra` must hold stride x (height - 1) +
    // width x 4 bytes. Nothing in the program sends BGRA.
    bool EncodeBgra(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                    std::uint32_t stride, H264EncodedFrame& out);
    bool EncodeGpuFrame(const std::shared_ptr<IGpuVideoFrame>& frame, H264EncodedFrame& out);

    // The encoder's device for capture and conversion, when started with GPU input.
    std::shared_ptr<IGpuVideoDevice> GpuDevice();
    bool IsStarted();
    bool IsHardwareAccelerated();
    std::string Name();
    // A copy taken under the lock.
    std::string LastError();

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace ShareScreen
