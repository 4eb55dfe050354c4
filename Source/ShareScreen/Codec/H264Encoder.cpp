// The H.264 encoder's encode path: memory and GPU pictures in, Annex-B access units out.
#include "H264Encoder.h"

#include <algorithm>
#include <limits>

#include "Platform/Media/Objects/DxgiBuffer.h"
#include "Platform/Media/Objects/Guid.h"
#include "ShareScreen/Picture/BgraToNv12.h"
#include "H264EncoderImpl.h"
#include "ShareScreen/Codec/Parsing/H264Framing.h"
#include "H264MediaFraming.h"
#include "ShareScreen/Codec/Mft/MftSampleProcessing.h"

namespace ShareScreen {
namespace {

namespace Gpu = Platform::Gpu;
namespace Media = Platform::Media;

// A floor for the output buffer: 640 x 360 needs 345,600 bytes as NV12 and is raised to this
// value, while 1280 x 720 needs 1,382,400 and keeps its own size.
constexpr std::uint32_t kMinimumOutputBuffer = 1'048'576;
// The H.264 NAL unit type of a slice in an IDR picture, where a receiver can begin decoding.
constexpr std::uint8_t kIdrSlice = 5;
// The BGRA conversion takes int sizes, so larger unsigned values must be refused before the casts.
constexpr std::uint32_t kIntMax = static_cast<std::uint32_t>(std::numeric_limits<int>::max());

// Computed in 64 bits and capped at the 32-bit maximum, because Media Foundation buffer lengths
// are 32 bits wide.
std::uint32_t Nv12Size32(std::uint32_t width, std::uint32_t height) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{width} * height * 3 / 2, 0xFFFFFFFFu));
}

// Height luma rows, then height / 2 chroma rows, each of width bytes, out of rows `stride` apart.
std::vector<std::uint8_t> PackNv12Planes(std::span<const std::uint8_t> bytes, std::uint32_t width,
                                         std::uint32_t height, std::uint32_t stride) {
    // Sizes are expected to be even, which EncodeNv12Unlocked checks first. For width 4, height 2
    // and stride 8, rows are read at offsets 0, 8 and 16 and packed into 12 bytes.
    std::vector<std::uint8_t> packed(std::size_t{width} * height * 3 / 2);
    std::uint8_t* target = packed.data();
    for (std::uint32_t row = 0; row < height; ++row, target += width) {
        std::copy_n(bytes.data() + std::size_t{row} * stride, width, target);
    }
    // Chroma starts after the full padded luma plane, so its offset uses the stride and not the
    // width.
    const std::uint8_t* chroma = bytes.data() + std::size_t{stride} * height;
    for (std::uint32_t row = 0; row < height / 2; ++row, target += width) {
        std::copy_n(chroma + std::size_t{row} * stride, width, target);
    }
    return packed;
}

}  // namespace

H264Encoder::H264Encoder(Mft::MftTiming timing) : impl_(std::make_unique<Impl>(std::move(timing))) {}

// The lock is released at the end of the body, before impl_ and the mutex inside it are destroyed.
H264Encoder::~H264Encoder() {
    std::lock_guard lock(impl_->mutex);
    impl_->StopUnlocked();
}

bool H264Encoder::Start(std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate,
                        bool gpuInput) {
    std::lock_guard lock(impl_->mutex);
    return impl_->Start(width, height, fps, bitrate, gpuInput);
}

void H264Encoder::Stop() {
    std::lock_guard lock(impl_->mutex);
    impl_->StopUnlocked();
}

// Takes no lock, so a caller need not wait for an encode in progress. The flag is atomic and the
// next valid encode consumes it; several requests before then merge into one.
void H264Encoder::RequestKeyFrame() {
    impl_->keyFrameRequested.store(true);
}

bool H264Encoder::EncodeNv12(std::span<const std::uint8_t> nv12, std::uint32_t width, std::uint32_t height,
                             std::uint32_t stride, H264EncodedFrame& out) {
    std::lock_guard lock(impl_->mutex);
    return impl_->EncodeNv12Unlocked(nv12, width, height, stride, out, nullptr);
}

// Converts to NV12 before taking the lock, so other callers are not held up by the conversion,
// then joins the path of EncodeNv12.
bool H264Encoder::EncodeBgra(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                             std::uint32_t stride, H264EncodedFrame& out) {
    // The rows span, in 64 bits: the conversion reads that much of the caller's buffer.
    const std::uint64_t rowsSpan =
        height == 0 ? 0 : std::uint64_t{stride} * (height - 1) + std::uint64_t{width} * 4;
    // Limiting the width to a quarter of the int range keeps width x 4 within an int. The last row
    // needs no padding: width 4, height 2 and stride 20 need 20 + 16 = 36 bytes.
    const bool fits = width <= kIntMax / 4 && height <= kIntMax && stride <= kIntMax && bgra.size() >= rowsSpan;
    Nv12Frame nv12;
    if (!fits || !ConvertBgraToNv12(bgra.data(), static_cast<int>(width), static_cast<int>(height),
                                    static_cast<int>(stride), nv12)) {
        // This path never reaches EncodeNv12Unlocked, which otherwise clears `out`, so it is
        // cleared here.
        out = H264EncodedFrame{};
        std::lock_guard lock(impl_->mutex);
        impl_->lastError = "invalid H264 encoder input";
        return false;
    }
    std::lock_guard lock(impl_->mutex);
    return impl_->EncodeNv12Unlocked(nv12.bytes, width, height, width, out, nullptr);
}

// The frame stays on the GPU: the byte span is empty, and the frame's width is passed as the
// stride only to satisfy the shared check. A null frame returns false and leaves `out` and
// lastError untouched.
bool H264Encoder::EncodeGpuFrame(const std::shared_ptr<IGpuVideoFrame>& frame, H264EncodedFrame& out) {
    if (!frame) {
        return false;
    }
    std::lock_guard lock(impl_->mutex);
    return impl_->EncodeNv12Unlocked({}, frame->Width(), frame->Height(), frame->Width(), out, frame);
}

// Frames for EncodeGpuFrame must be made on this device, as GpuSample compares the two. Null means
// the encoder is not started or cannot take GPU input.
std::shared_ptr<IGpuVideoDevice> H264Encoder::GpuDevice() {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->started || !impl_->gpuInputReady) {
        return nullptr;
    }
    return std::make_shared<D3D11VideoDevice>(impl_->device.device);
}

bool H264Encoder::IsStarted() {
    std::lock_guard lock(impl_->mutex);
    return impl_->started && impl_->transform;
}

bool H264Encoder::IsHardwareAccelerated() {
    return IsStarted();
}

std::string H264Encoder::Name() {
    std::lock_guard lock(impl_->mutex);
    return impl_->name;
}

std::string H264Encoder::LastError() {
    std::lock_guard lock(impl_->mutex);
    return impl_->lastError;
}

// The caller must hold the mutex. A repeated call is harmless, since the messages are sent only
// while a transform exists. lastError and a waiting key frame request are left as they are.
void H264Encoder::Impl::StopUnlocked() {
    if (transform) {
        transform->ProcessMessage(Media::MFT_MESSAGE_NOTIFY_END_OF_STREAM, nullptr);
        transform->ProcessMessage(Media::MFT_MESSAGE_NOTIFY_END_STREAMING, nullptr);
        LogH264("H264 encoder stopped");
    }
    // The codec interface and the transform are let go before the device they may use.
    codecApi.reset();
    transform.reset();
    device.Reset();
    width = height = fps = bitrate = 0;
    frameDuration = nextSampleTime = 0;
    inputStreamId = outputStreamId = 0;
    // Clearing keyFrameSent makes the next run begin with an IDR again, and clearing
    // keyFrameRefusalLogged allows one new log line per run.
    async = gpuInputReady = started = pendingInput = keyFrameSent = keyFrameRefusalLogged = false;
    name.clear();
}

// Asks the encoder for a key frame on a best-effort basis: a refusal is logged once and encoding
// goes on.
void H264Encoder::Impl::ForceKeyFrame() {
    if (!codecApi) {
        return;
    }
    const Media::HRESULT hr = codecApi->SetValue(Media::CODECAPI_AVEncVideoForceKeyFrame, Media::PropVariant::Ui4(1));
    if (Media::Failed(hr) && !keyFrameRefusalLogged) {
        keyFrameRefusalLogged = true;
        LogH264("H264 encoder force key frame not accepted hr=" + Mft::FormatHresult(hr));
    }
}

// Wraps the frame's texture in a timed sample without copying the pixels to memory. On failure it
// returns null with the reason in lastError.
std::shared_ptr<Media::Sample> H264Encoder::Impl::GpuSample(const std::shared_ptr<IGpuVideoFrame>& gpuFrame,
                                                            std::int64_t time) {
    const auto* frame = dynamic_cast<const D3D11VideoFrame*>(gpuFrame.get());
    // The cast gives null for a null frame or another frame type. A Direct3D 11 texture belongs to
    // the device that made it, so one from elsewhere cannot be fed to this encoder.
    if (frame == nullptr || !frame->texture || frame->desc.Format != Gpu::DXGI_FORMAT_NV12 ||
        frame->texture->GetDevice() != device.device || !gpuInputReady) {
        lastError = "NV12 GPU frame must use the encoder D3D11 device";
        return nullptr;
    }
    std::shared_ptr<Media::MediaBuffer> buffer;
    std::shared_ptr<Media::Sample> sample;
    // A negative subresource index is taken as 0. Each later step runs only if the one before
    // succeeded, so `hr` keeps the first failure for the message.
    Media::HRESULT hr = Media::MFCreateDXGISurfaceBuffer(
        frame->texture, static_cast<std::uint32_t>(std::max(frame->subresourceIndex, 0)), false, &buffer);
    if (Media::Succeeded(hr)) {
        hr = buffer->SetCurrentLength(Nv12Size32(width, height));
    }
    if (Media::Succeeded(hr)) {
        hr = Media::MFCreateSample(&sample);
    }
    if (Media::Succeeded(hr)) {
        hr = sample->AddBuffer(buffer);
    }
    if (Media::Succeeded(hr)) {
        hr = sample->SetSampleTime(time);
    }
    if (Media::Succeeded(hr)) {
        hr = sample->SetSampleDuration(frameDuration);
    }
    if (Media::Failed(hr)) {
        lastError = "Create GPU encoder sample hr=" + Mft::FormatHresult(hr);
        return nullptr;
    }
    return sample;
}

// Feeds one sample and collects the compressed bytes. No NV12 type, size or device is given to the
// request, unlike in the decoder, because the output is a bitstream.
Mft::TransformStatus H264Encoder::Impl::Process(const std::shared_ptr<Media::Sample>& sample,
                                                std::vector<std::uint8_t>& bytes, bool& keyFrame) {
    Mft::OutputRequest request{outputStreamId,
                               std::max(Nv12Size32(width, height), kMinimumOutputBuffer),
                               bytes,
                               false,
                               Media::GUID_NULL,
                               0,
                               0,
                               nullptr,
                               {},
                               "H264 encoder",
                               &keyFrame,
                               lastError,
                               timing_};
    // On a stream change the H.264 output type is set again with the size, rate and bitrate of the
    // current run.
    request.streamChange = [this] {
        return Mft::SetOutputTypeForSubtype(transform.get(), outputStreamId, Media::MFVideoFormat_H264, width, height,
                                            fps, bitrate, lastError);
    };
    // The encoder is not drained after a sample, so it may hold a picture back and return no
    // output for this call.
    return async ? Mft::ProcessAsynchronous(transform.get(), inputStreamId, sample, false, pendingInput, request)
                 : Mft::ProcessSynchronous(transform.get(), inputStreamId, sample, false, request);
}

// The shared path for memory and GPU pictures; the caller holds the mutex. It checks the input,
// asks for a key frame if due, builds a sample and encodes it, and holds back output until the
// first IDR.
bool H264Encoder::Impl::EncodeNv12Unlocked(std::span<const std::uint8_t> bytes, std::uint32_t pictureWidth,
                                           std::uint32_t pictureHeight, std::uint32_t stride, H264EncodedFrame& out,
                                           const std::shared_ptr<IGpuVideoFrame>& gpuFrame) {
    // Cleared first, so a failed call cannot leave an earlier access unit in `out`.
    out = H264EncodedFrame{};
    if (!started || !transform) {
        lastError = "H264 encoder is not started";
        return false;
    }
    if (!Mft::EnsureComInitialized(lastError)) {
        return false;
    }
    // The planes span, computed in 64 bits: a shorter buffer would be read past its end.
    const std::uint64_t planesSpan =
        std::uint64_t{stride} * (std::uint64_t{pictureHeight} * 3 / 2 - 1) + pictureWidth;
    // Sizes must match the started ones and be even, as NV12 shares one chroma pair among 2 x 2
    // pixels. For 1280 x 720 with stride 1536, the buffer needs 1536 x 1079 + 1280 = 1,658,624
    // bytes. GPU frames skip the byte checks.
    if ((bytes.empty() && !gpuFrame) || pictureWidth != width || pictureHeight != height || stride < pictureWidth ||
        pictureWidth % 2 != 0 || pictureHeight % 2 != 0 || (!gpuFrame && bytes.size() < planesSpan)) {
        lastError = "invalid H264 encoder input";
        return false;
    }
    // Read after validation, so a rejected picture does not use up the request. Until an IDR has
    // gone out, each call asks again by itself.
    const bool requested = keyFrameRequested.exchange(false);
    if (!keyFrameSent || requested) {
        ForceKeyFrame();
    }
    std::vector<std::uint8_t> packed;
    // Tightly packed rows are used in place. Otherwise `bytes` points into `packed`, which is
    // declared outside this block so that it lives until the sample is built.
    if (!gpuFrame && stride != pictureWidth) {
        packed = PackNv12Planes(bytes, pictureWidth, pictureHeight, stride);
        bytes = packed;
    }
    // Time advances even if the picture later fails, so stamps keep rising and do not repeat.
    const std::int64_t time = nextSampleTime;
    nextSampleTime += frameDuration;
    std::shared_ptr<Media::Sample> sample;
    if (gpuFrame) {
        sample = GpuSample(gpuFrame, time);
        if (!sample) {
            return false;
        }
    } else {
        sample = Mft::CreateSampleFromBytes(bytes.data(), Nv12Size32(width, height), time, frameDuration, true);
        if (!sample) {
            lastError = "create H264 encoder input sample failed";
            return false;
        }
    }
    std::vector<std::uint8_t> encoded;
    bool sampleKeyFrame = false;
    // Input taken without output also returns false, so false does not prove that the encoder
    // rejected the picture.
    if (Process(sample, encoded, sampleKeyFrame) != Mft::TransformStatus::Produced || encoded.empty()) {
        if (lastError.empty()) {
            lastError = "H264 encoder did not produce output";
        }
        return false;
    }
    // Must come before the split below, which looks for Annex-B units.
    NormalizeEncoderOutput(transform.get(), outputStreamId, encoded);
    const bool idr = ContainsNalType(SplitAnnexB(encoded.data(), encoded.size()), kIdrSlice);
    // A receiver cannot start on a picture that refers to earlier ones. keyFrameSent stays false
    // here, so the next call forces a key frame again.
    if (!keyFrameSent && !idr) {
        lastError = "H264 encoder dropped non-IDR frame before first key frame";
        return false;
    }
    keyFrameSent = true;
    out.data = std::move(encoded);
    out.width = static_cast<std::int32_t>(width);
    out.height = static_cast<std::int32_t>(height);
    // Either the sample's own flag or an IDR found in the bytes marks a key frame, so an encoder
    // that omits the flag is still reported correctly.
    out.keyFrame = sampleKeyFrame || idr;
    lastError.clear();
    return true;
}

}  // namespace ShareScreen
