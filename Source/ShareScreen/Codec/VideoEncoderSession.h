#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "Protocol/ShareScreenCodec.h"
#include "ShareScreen/Picture/CapturedFrame.h"
#include "ShareScreen/Picture/GpuVideoFrame.h"
#include "ShareScreen/Picture/H264EncodedFrame.h"
#include "ShareScreen/Picture/Nv12Frame.h"
#include "VideoBackend/Bitstream/AccessUnit.h"
#include "VideoBackend/Bitstream/EncoderFormat.h"
#include "VideoBackend/Bitstream/VideoFormat.h"

// The sender's one entry point to encoding: H.264 through the H.264 encoder, H.265
// through the video backend's encoder with its colour converter and a capture device.
namespace ShareScreen {

// What the session uses of the video backend's encoder.
class BackendVideoEncoder {
public:
    virtual ~BackendVideoEncoder() = default;
    // Throws std::runtime_error with the failure's text.
    virtual VideoBackend::AccessUnit encode(std::span<const std::uint8_t> picture, std::uint64_t timestampNs,
                                            bool forceIdr) = 0;
    virtual bool setBitrate(std::uint32_t bps) = 0;
    virtual const VideoBackend::EncoderFormat& negotiatedFormat() const = 0;
};

// Makes the hardware-only backend encoder for a packed size (NativeSize.h); throws
// std::runtime_error with the backend's text when none opens.
using BackendEncoderFactory = std::function<std::unique_ptr<BackendVideoEncoder>(
    std::uint64_t nativeSize, std::uint32_t fps, const VideoBackend::VideoFormat& format, std::uint32_t bitrate)>;

// The video backend's VideoEncoder, hardware only, logging through LogVideo.
BackendEncoderFactory DefaultBackendEncoderFactory();

class VideoEncoderSession {
public:
    explicit VideoEncoderSession(BackendEncoderFactory factory = DefaultBackendEncoderFactory());
    ~VideoEncoderSession();
    VideoEncoderSession(const VideoEncoderSession&) = delete;
    VideoEncoderSession& operator=(const VideoEncoderSession&) = delete;

    // Used by the next Start: codec 2 encodes H.265; chroma "444", "422", else 4:2:0.
    void SetFormat(ShareScreenCodec codec, const std::string& profile, const std::string& chroma);
    bool Start(std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate, bool gpuInput);
    void Stop();
    // Any thread: the next picture is an IDR picture.
    void RequestKeyFrame();

    // The device captured pictures must lie on; empty when pictures come in memory.
    std::shared_ptr<IGpuVideoDevice> GpuDevice();
    bool UsesVideoBackend();
    // Backend path only: a captured picture in the encoder's chroma and size, in memory.
    bool ConvertCapturedFrame(const CapturedFrame& frame, Nv12Frame& out);
    bool EncodeGpuFrame(const std::shared_ptr<IGpuVideoFrame>& frame, H264EncodedFrame& out);
    // `bytes` must hold the whole picture (on the backend path frameByteSize bytes).
    bool EncodeNv12(std::span<const std::uint8_t> bytes, std::uint32_t width, std::uint32_t height,
                    std::uint32_t stride, H264EncodedFrame& out);
    bool IsStarted();
    std::string EncoderName();
    std::string LastError();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ShareScreen
