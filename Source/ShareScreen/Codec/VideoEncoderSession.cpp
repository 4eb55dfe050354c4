// The sender's encoder session: H.264 on the H.264 encoder, H.265 on the video backend.
#include "VideoEncoderSession.h"

#include <array>
#include <mutex>
#include <stdexcept>

#include "Platform/Gpu/Device.h"
#include "ShareScreen/Picture/D3D11VideoFrame.h"
#include "H264Encoder.h"
#include "VideoLog.h"
#include "VideoBackend/Color/ChromaFormat.h"
#include "VideoBackend/Mf/CodecPolicy.h"
#include "VideoBackend/Color/HostColorConverter.h"
#include "VideoBackend/Color/NativeSize.h"
#include "VideoBackend/VideoEncoder.h"

namespace ShareScreen {
namespace {

namespace Gpu = Platform::Gpu;
namespace Video = VideoBackend::windows::video;
using VideoBackend::ChromaFormat;

// Each call on the session takes the mutex in Impl and goes to one of two paths: the H264Encoder
// member, or a hardware encoder made by the injected factory together with a D3D11 capture device.
// Start closes whatever was running and picks the path from the codec stored by SetFormat. On the
// backend path a captured picture first goes through ConvertCapturedFrame into memory, and the
// caller then hands those bytes to EncodeNv12. Exceptions derived from std::exception on that path
// end as a false return, with the text kept in lastError.
constexpr char kFrameSizeDiffers[] = "Intel frame dimensions differ from negotiation";

class VideoEncoderAdapter final : public BackendVideoEncoder {
public:
    VideoEncoderAdapter(std::uint64_t nativeSize, std::uint32_t fps, const VideoBackend::VideoFormat& format,
                        std::uint32_t bitrate)
        : encoder_(nativeSize, Video::AccelerationMode::HardwareOnly, LogVideo, fps, true, format, bitrate) {}

    VideoBackend::AccessUnit encode(std::span<const std::uint8_t> picture, std::uint64_t timestampNs,
                                    bool forceIdr) override {
        return encoder_.encode(picture, timestampNs, {}, forceIdr);
    }
    bool setBitrate(std::uint32_t bps) override { return encoder_.setBitrate(bps); }
    const VideoBackend::EncoderFormat& negotiatedFormat() const override { return encoder_.negotiatedFormat(); }

private:
    Video::VideoEncoder encoder_;
};

// Any string other than "444" and "422" becomes 4:2:0, so an unknown value is not reported as an
// error.
ChromaFormat ParseChroma(const std::string& chroma) {
    if (chroma == "444") {
        return ChromaFormat::Chroma444;
    }
    if (chroma == "422") {
        return ChromaFormat::Chroma422;
    }
    return ChromaFormat::Chroma420;
}

// Null both for a null pointer and for a device of another implementation, because the dynamic
// cast yields null in either case.
std::shared_ptr<Gpu::Device> DeviceOf(const std::shared_ptr<IGpuVideoDevice>& device) {
    const auto d3d = std::dynamic_pointer_cast<D3D11VideoDevice>(device);
    return d3d ? d3d->device : nullptr;
}

}  // namespace

BackendEncoderFactory DefaultBackendEncoderFactory() {
    return [](std::uint64_t nativeSize, std::uint32_t fps, const VideoBackend::VideoFormat& format,
              std::uint32_t bitrate) -> std::unique_ptr<BackendVideoEncoder> {
        return std::make_unique<VideoEncoderAdapter>(nativeSize, fps, format, bitrate);
    };
}

struct VideoEncoderSession::Impl {
    explicit Impl(BackendEncoderFactory factory) : makeBackendEncoder(std::move(factory)) {}

    // The caller must hold the mutex, which is not recursive. The converter goes first because it
    // was built on captureDevice and for the encoder's picture size. The codec, format and
    // lastError stay, so a later Start can reuse them and a failure can still be read.
    void StopUnlocked() {
        colorConverter.reset();
        converterSource = 0;
        backendEncoder.reset();
        captureDevice.reset();
        h264.Stop();
    }
    bool StartBackend(std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate);
    bool ConvertCapturedFrame(const CapturedFrame& frame, Nv12Frame& out);
    bool EncodeBackend(std::span<const std::uint8_t> bytes, std::uint32_t width, std::uint32_t height,
                       H264EncodedFrame& out);

    std::mutex mutex;
    H264Encoder h264;
    ShareScreenCodec codec = ShareScreenCodec::H264;
    VideoBackend::VideoFormat format;
    // Non-null marks the backend path as running; EncodeNv12, GpuDevice, IsStarted and EncoderName
    // choose their path by it.
    std::unique_ptr<BackendVideoEncoder> backendEncoder;
    std::unique_ptr<Video::HostColorConverter> colorConverter;
    // The source size the converter was made for (packed): the captured texture's or
    // picture's own size, which may differ from the stream's.
    std::uint64_t converterSource = 0;
    // Shared by the capture side, through GpuDevice, and by the colour converter, so that a
    // captured texture and its conversion use the same device.
    std::shared_ptr<IGpuVideoDevice> captureDevice;
    std::string lastError;
    // Pictures handed to the backend encoder since the last start; their timestamps are computed
    // from it.
    std::uint64_t frameCount = 0;
    std::uint32_t fps = 60;
    // Starts out true so that the first picture is requested as an IDR picture; EncodeBackend
    // clears it when it takes the request.
    bool keyFrameRequested = true;
    BackendEncoderFactory makeBackendEncoder;
};

bool VideoEncoderSession::Impl::StartBackend(std::uint32_t width, std::uint32_t height, std::uint32_t startFps,
                                             std::uint32_t bitrate) {
    // The encoder is opened first and the capture device last, and a failure at any step drops
    // both. A non-null backendEncoder after this call therefore comes with a capture device.
    try {
        backendEncoder = makeBackendEncoder(Video::packNativeSize(width, height), startFps, format, bitrate);
        if (!backendEncoder) {
            throw std::runtime_error("Hardware encoder unavailable");
        }
        // A refused bitrate fails the start, so the session does not run at a rate other than the
        // negotiated one.
        if (!backendEncoder->setBitrate(bitrate)) {
            throw std::runtime_error("Hardware encoder rejected negotiated bitrate");
        }
        // The runtime's default feature levels.
        constexpr std::array<Gpu::D3D_FEATURE_LEVEL, 4> levels{Gpu::D3D_FEATURE_LEVEL_11_0,
                                                               Gpu::D3D_FEATURE_LEVEL_10_1,
                                                               Gpu::D3D_FEATURE_LEVEL_10_0, Gpu::D3D_FEATURE_LEVEL_9_3};
        std::shared_ptr<Gpu::Device> device;
        // A negative HRESULT means failure. A call that succeeds without delivering a device is
        // treated the same way.
        if (Gpu::D3D11CreateDevice(Gpu::D3D11_CREATE_DEVICE_BGRA_SUPPORT | Gpu::D3D11_CREATE_DEVICE_VIDEO_SUPPORT,
                                   levels, &device, nullptr, nullptr) < 0 ||
            !device) {
            throw std::runtime_error("Intel capture device unavailable");
        }
        captureDevice = std::make_shared<D3D11VideoDevice>(std::move(device));
    } catch (const std::exception& error) {
        lastError = error.what();
        backendEncoder.reset();
        captureDevice.reset();
        return false;
    }
    // Reached only on success: timestamps restart at zero, the first picture is forced to IDR and
    // the text of an earlier failure is removed.
    frameCount = 0;
    fps = startFps;
    keyFrameRequested = true;
    lastError.clear();
    return true;
}

bool VideoEncoderSession::Impl::ConvertCapturedFrame(const CapturedFrame& frame, Nv12Frame& out) {
    // Without a backend encoder there is no target size to convert to; this returns false and
    // leaves lastError as it was.
    if (!backendEncoder) {
        return false;
    }
    try {
        std::shared_ptr<D3D11VideoFrame> gpuFrame;
        std::uint64_t source = Video::packNativeSize(static_cast<std::uint32_t>(frame.width),
                                                     static_cast<std::uint32_t>(frame.height));
        if (frame.gpuFrame) {
            // The cast gives null for a frame of another implementation, whose texture the
            // converter could not be given.
            gpuFrame = std::dynamic_pointer_cast<D3D11VideoFrame>(frame.gpuFrame);
            if (!gpuFrame) {
                throw std::runtime_error("Incompatible capture frame");
            }
            // The capture hands over the display's size, not the stream's.
            source = Video::packNativeSize(gpuFrame->Width(), gpuFrame->Height());
        }
        // A converter is tied to one source size, so a capture that goes from 1920x1080 to
        // 2560x1440 needs a new one. The old one is released before the new one is built; if
        // building throws, colorConverter stays null and the next frame tries again.
        if (!colorConverter || source != converterSource) {
            colorConverter.reset();
            // The target size is read from the encoder, the same size that EncodeBackend later
            // demands of the picture.
            const auto& negotiated = backendEncoder->negotiatedFormat();
            colorConverter = std::make_unique<Video::HostColorConverter>(
                source, Video::packNativeSize(negotiated.width, negotiated.height), LogVideo,
                DeviceOf(captureDevice), 0, 0, format.chroma);
            converterSource = source;
        }
        Video::Nv12Image image = gpuFrame ? colorConverter->convertTexture(gpuFrame->texture, 0)
                                          : colorConverter->convertBgra(frame.bgra, 0);
        out.width = static_cast<std::int32_t>(image.width);
        out.height = static_cast<std::int32_t>(image.height);
        // The stride is in bytes, not pixels: at 2 bytes per pixel a 1920-wide picture gets 3840.
        out.stride = static_cast<std::int32_t>(image.width * VideoBackend::bytesPerPixel(image.chroma));
        out.bytes = std::move(image.pixels);
    } catch (const std::exception& error) {
        lastError = error.what();
        return false;
    }
    return true;
}

// Requires a non-null backendEncoder, which EncodeNv12 checks first. The output is cleared up
// front, so nothing of an earlier picture remains in it after a failure.
bool VideoEncoderSession::Impl::EncodeBackend(std::span<const std::uint8_t> bytes, std::uint32_t width,
                                              std::uint32_t height, H264EncodedFrame& out) {
    out = H264EncodedFrame{};
    VideoBackend::AccessUnit unit;
    try {
        const auto& negotiated = backendEncoder->negotiatedFormat();
        // A short buffer would be read past its end by the encoder.
        if (bytes.empty() || width != negotiated.width || height != negotiated.height ||
            bytes.size() < VideoBackend::frameByteSize(width, height, format.chroma)) {
            throw std::runtime_error(kFrameSizeDiffers);
        }
        // The request is taken once for one picture. The size check above throws before this
        // point, so a rejected buffer leaves the request pending for the next picture.
        const bool forceIdr = keyFrameRequested;
        keyFrameRequested = false;
        // Multiplying before dividing keeps rounding from adding up: at 60 fps picture 1 gets
        // 16,666,666 ns and picture 60 exactly 1,000,000,000 ns.
        const std::uint64_t timestamp = frameCount * 1'000'000'000ull / fps;
        ++frameCount;
        // Only the bytes of one picture are passed on; anything beyond them in a larger buffer is
        // cut off.
        unit = backendEncoder->encode(bytes.first(VideoBackend::frameByteSize(width, height, format.chroma)),
                                      timestamp, forceIdr);
        // A key frame carries its parameter sets in front of the picture data, so that a receiver
        // can begin decoding at it.
        if (unit.keyFrame) {
            out.data = unit.parameterSets;
        }
        out.data.insert(out.data.end(), unit.data.begin(), unit.data.end());
        out.width = static_cast<std::int32_t>(width);
        out.height = static_cast<std::int32_t>(height);
        out.keyFrame = unit.keyFrame;
    } catch (const std::exception& error) {
        lastError = error.what();
        return false;
    }
    // False here means that the encoder returned no picture for this input, not that it failed;
    // lastError is not touched.
    return unit.hasPicture;
}

VideoEncoderSession::VideoEncoderSession(BackendEncoderFactory factory)
    : impl_(std::make_unique<Impl>(std::move(factory))) {}

// Taking the lock waits for a call still in progress. The guard releases the mutex at the end of
// this body, before impl_ and the mutex inside it are destroyed.
VideoEncoderSession::~VideoEncoderSession() {
    std::lock_guard lock(impl_->mutex);
    impl_->StopUnlocked();
}

// Call this before Start: conversion and the buffer size check read format.chroma on every
// picture, and LastError chooses its source by the codec.
void VideoEncoderSession::SetFormat(ShareScreenCodec codec, const std::string& profile, const std::string& chroma) {
    std::lock_guard lock(impl_->mutex);
    impl_->codec = codec;
    impl_->format = {codec == ShareScreenCodec::H265 ? "h265" : "h264", profile, ParseChroma(chroma)};
}

bool VideoEncoderSession::Start(std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate,
                                bool gpuInput) {
    // Stop locks the mutex itself, so it has to run before the guard below; calling it under the
    // guard would lock a non-recursive mutex twice.
    Stop();
    std::lock_guard lock(impl_->mutex);
    if (impl_->codec == ShareScreenCodec::H264) {
        return impl_->h264.Start(width, height, fps, bitrate, gpuInput);
    }
    // gpuInput plays no part here: the backend path creates its capture device regardless and
    // encodes from memory.
    return impl_->StartBackend(width, height, fps, bitrate);
}

void VideoEncoderSession::Stop() {
    std::lock_guard lock(impl_->mutex);
    impl_->StopUnlocked();
}

// Both paths are told, so the caller need not know which one is running.
void VideoEncoderSession::RequestKeyFrame() {
    std::lock_guard lock(impl_->mutex);
    impl_->keyFrameRequested = true;
    impl_->h264.RequestKeyFrame();
}

std::shared_ptr<IGpuVideoDevice> VideoEncoderSession::GpuDevice() {
    std::lock_guard lock(impl_->mutex);
    return impl_->backendEncoder ? impl_->captureDevice : impl_->h264.GpuDevice();
}

bool VideoEncoderSession::UsesVideoBackend() {
    std::lock_guard lock(impl_->mutex);
    return impl_->backendEncoder != nullptr;
}

bool VideoEncoderSession::ConvertCapturedFrame(const CapturedFrame& frame, Nv12Frame& out) {
    std::lock_guard lock(impl_->mutex);
    return impl_->ConvertCapturedFrame(frame, out);
}

// Goes to the H.264 encoder whichever path is running; backend pictures have to come through
// EncodeNv12.
bool VideoEncoderSession::EncodeGpuFrame(const std::shared_ptr<IGpuVideoFrame>& frame, H264EncodedFrame& out) {
    std::lock_guard lock(impl_->mutex);
    return impl_->h264.EncodeGpuFrame(frame, out);
}

bool VideoEncoderSession::EncodeNv12(std::span<const std::uint8_t> bytes, std::uint32_t width, std::uint32_t height,
                                     std::uint32_t stride, H264EncodedFrame& out) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->backendEncoder) {
        // The stride is not passed on, so rows must follow each other without padding, in the
        // layout that ConvertCapturedFrame produces.
        return impl_->EncodeBackend(bytes, width, height, out);
    }
    return impl_->h264.EncodeNv12(bytes, width, height, stride, out);
}

bool VideoEncoderSession::IsStarted() {
    std::lock_guard lock(impl_->mutex);
    return impl_->backendEncoder != nullptr || impl_->h264.IsStarted();
}

std::string VideoEncoderSession::EncoderName() {
    std::lock_guard lock(impl_->mutex);
    return impl_->backendEncoder ? impl_->backendEncoder->negotiatedFormat().encoderName : impl_->h264.Name();
}

// Chosen by codec rather than by backendEncoder, because a failed StartBackend leaves that pointer
// null while its error text still has to be found.
std::string VideoEncoderSession::LastError() {
    std::lock_guard lock(impl_->mutex);
    return impl_->codec == ShareScreenCodec::H265 ? impl_->lastError : impl_->h264.LastError();
}

}  // namespace ShareScreen
