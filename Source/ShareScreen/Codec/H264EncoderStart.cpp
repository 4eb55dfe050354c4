// The H.264 encoder's start: choosing a hardware transform and configuring its media types.
#include <algorithm>

#include "Platform/Media/Objects/Guid.h"
#include "H264EncoderImpl.h"

namespace ShareScreen {
namespace {

namespace Media = Platform::Media;

// In pictures: one second at 30 fps, half a second at 60 fps.
constexpr std::uint32_t kGopSize = 30;
constexpr std::uint32_t kDefaultBitrate = 20'000'000;
constexpr std::uint32_t kMaxFps = 60;
constexpr std::int64_t kOneSecond100ns = 10'000'000;

// The search hands candidates over as plain pointers; while one is tried the encoder
// holds it without owning it, and takes ownership only of the one accepted.
template <class T>
std::shared_ptr<T> Borrowed(T* object) {
    // The aliasing constructor with an empty owner gives a pointer that is not null but has no
    // reference count, so dropping the last copy does not delete the object. The object must
    // outlive each copy.
    return std::shared_ptr<T>(std::shared_ptr<T>{}, object);
}

std::string YesNo(bool value) {
    return value ? "YES" : "NO";
}

}  // namespace

// Logs the text and returns false so that callers can return its result directly. It does not set
// lastError; callers do that first.
bool H264Encoder::Impl::FailStart(const std::string& text) {
    LogH264("H264 encoder start failed: " + text);
    return false;
}

// Ends any earlier run, brings the request into range, then lets the search try hardware
// transforms with Configure as the test. On success the members already hold the accepted
// candidate's settings, and what remains is to take ownership of it.
bool H264Encoder::Impl::Start(std::uint32_t requestedWidth, std::uint32_t requestedHeight, std::uint32_t requestedFps,
                              std::uint32_t requestedBitrate, bool gpuInput) {
    StopUnlocked();
    // NV12 has one chroma sample for each 2 x 2 pixels, so both sides must be even. Clearing the
    // low bit turns 1367 into 1366, and turns 1 into 0, which is refused below.
    const std::uint32_t configWidth = requestedWidth & ~1u;
    const std::uint32_t configHeight = requestedHeight & ~1u;
    // The lower bound also keeps Configure from dividing by zero when it works out frameDuration.
    // A request for 0 becomes 1, and 144 becomes 60.
    const std::uint32_t configFps = std::clamp<std::uint32_t>(requestedFps, 1, kMaxFps);
    const std::uint32_t configBitrate = requestedBitrate == 0 ? kDefaultBitrate : requestedBitrate;
    if (configWidth == 0 || configHeight == 0) {
        lastError = "invalid H264 encoder size";
        return FailStart(lastError);
    }
    if (!Mft::EnsureComInitialized(lastError) || !Mft::EnsureMediaFoundationStarted(lastError)) {
        return FailStart(lastError);
    }
    lastError.clear();
    // Captures by reference, including the locals above, so it must not be kept beyond this call
    // of Start.
    const Mft::TransformValidator validator = [&](Media::Transform* candidate, const std::string& candidateName) {
        if (Configure(Borrowed(candidate), candidateName, configWidth, configHeight, configFps, configBitrate,
                      gpuInput)) {
            return true;
        }
        // The members only borrow the candidate, so they are cleared here, before control goes
        // back to the search that handed it over.
        StopUnlocked();
        return false;
    };
    std::string selectedName;
    std::shared_ptr<Media::Transform> selected =
        Mft::FindHardwareTransform(Media::MFT_CATEGORY_VIDEO_ENCODER, Media::MFVideoFormat_NV12,
                                   Media::MFVideoFormat_H264, "H264 encoder", selectedName, lastError, validator);
    if (!selected) {
        LogH264("H264 encoder capability check failed: " + lastError);
        return false;
    }
    // Replaces the borrowed pointers left by Configure with owning ones. Without this, nothing in
    // the encoder would keep the transform alive after `selected` goes out of scope.
    transform = std::move(selected);
    codecApi = std::dynamic_pointer_cast<Media::CodecApi>(transform);
    name = selectedName;
    return true;
}

// Sets up one candidate from unlocking to streaming and, for GPU input, the trial encode. A false
// return can leave the members half filled; the validator in Start clears them.
bool H264Encoder::Impl::Configure(const std::shared_ptr<Media::Transform>& candidate,
                                  const std::string& candidateName, std::uint32_t configWidth,
                                  std::uint32_t configHeight, std::uint32_t configFps, std::uint32_t configBitrate,
                                  bool gpuInput) {
    transform = candidate;
    name = candidateName;
    // An asynchronous transform refuses other calls until it is unlocked, so this comes before the
    // stream ids, the types and the messages.
    Mft::UnlockAsyncTransform(transform.get());
    async = Mft::IsAsyncTransform(transform.get());
    if (!Mft::GetTransformStreamIds(transform.get(), inputStreamId, outputStreamId, lastError)) {
        return FailStart(lastError);
    }
    gpuInputReady = false;
    std::string localError;
    // The device is attached even when GPU input was not asked for. A failure here rules the
    // candidate out only when `gpuInput` is set.
    if (Mft::CreateMftD3D11Device(device, localError)) {
        const Media::HRESULT hr = transform->ProcessMessage(Media::MFT_MESSAGE_SET_D3D_MANAGER, device.deviceManager);
        gpuInputReady = Media::Succeeded(hr);
        LogH264("H264 encoder D3D manager attach result=" + YesNo(gpuInputReady) + " hr=" + Mft::FormatHresult(hr));
    } else {
        LogH264("H264 encoder D3D manager unavailable: " + localError);
    }
    if (gpuInput && !gpuInputReady) {
        lastError = "hardware encoder does not accept GPU surface input";
        return false;
    }
    codecApi = Borrowed(dynamic_cast<Media::CodecApi*>(transform.get()));
    // A transform without this interface goes on with its own defaults. One that has it must
    // accept low latency mode, while the results of the settings after that are not looked at.
    if (codecApi) {
        if (!Mft::EnableLowLatencyMode(codecApi.get())) {
            lastError = "hardware encoder has no low latency mode";
            return false;
        }
        const std::string context = "H264 encoder";
        Mft::SetCodecApiValue(codecApi.get(), Media::CODECAPI_AVEncMPVGOPSize, kGopSize, "AVEncMPVGOPSize", context);
        // Without B pictures no picture waits for a later one, which suits an encoder that gives
        // one access unit per call.
        Mft::SetCodecApiValue(codecApi.get(), Media::CODECAPI_AVEncMPVDefaultBPictureCount, 0,
                              "AVEncMPVDefaultBPictureCount", context);
        Mft::SetCodecApiValue(codecApi.get(), Media::CODECAPI_AVEncCommonRateControlMode,
                              Media::eAVEncCommonRateControlMode_CBR, "AVEncCommonRateControlMode", context);
        Mft::SetCodecApiValue(codecApi.get(), Media::CODECAPI_AVEncCommonMeanBitRate, configBitrate,
                              "AVEncCommonMeanBitRate", context);
        Mft::SetCodecApiValue(codecApi.get(), Media::CODECAPI_AVEncCommonMaxBitRate, configBitrate,
                              "AVEncCommonMaxBitRate", context);
    }
    // Both types have to be in place before the streaming messages below.
    if (!SetMediaTypes(configWidth, configHeight, configFps, configBitrate)) {
        return false;
    }
    transform->ProcessMessage(Media::MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, nullptr);
    transform->ProcessMessage(Media::MFT_MESSAGE_NOTIFY_START_OF_STREAM, nullptr);
    // Stored before the trial encode, which creates its texture from `width` and `height` and
    // compares them with the size in the SPS.
    width = configWidth;
    height = configHeight;
    fps = configFps;
    bitrate = configBitrate;
    // Whole division drops the remainder: 30 fps gives 333,333 and 60 fps gives 166,666.
    frameDuration = kOneSecond100ns / configFps;
    started = true;
    lastError.clear();
    if (gpuInput && !RunGpuEncoderProbe()) {
        return false;
    }
    LogH264("H264 encoder started hardware=YES async=" + YesNo(async) + " name=\"" +
            (name.empty() ? std::string("(unnamed)") : name) + "\" resolution=" + std::to_string(width) + "x" +
            std::to_string(height) + " fps=" + std::to_string(fps) + " bitrate=" + std::to_string(bitrate) +
            " inputStream=" + std::to_string(inputStreamId) + " outputStream=" + std::to_string(outputStreamId));
    return true;
}

// Sets the output type first, as Media Foundation encoders usually expect, and falls back to input
// first when that is refused.
bool H264Encoder::Impl::SetMediaTypes(std::uint32_t configWidth, std::uint32_t configHeight, std::uint32_t configFps,
                                      std::uint32_t configBitrate) {
    const auto outputType =
        Mft::CreateVideoMediaType(Media::MFVideoFormat_H264, configWidth, configHeight, configFps, configBitrate);
    // Bit rate 0 leaves that attribute off, since the input is not compressed.
    const auto inputType = Mft::CreateVideoMediaType(Media::MFVideoFormat_NV12, configWidth, configHeight, configFps, 0);
    if (!outputType || !inputType) {
        lastError = "create H264 encoder media types failed";
        return FailStart(lastError);
    }
    Media::HRESULT outputHr = transform->SetOutputType(outputStreamId, outputType, 0);
    if (Media::Failed(outputHr)) {
        // Some encoders take the output type only once they know their input.
        const Media::HRESULT inputFirstHr = transform->SetInputType(inputStreamId, inputType, 0);
        if (Media::Succeeded(inputFirstHr)) {
            outputHr = transform->SetOutputType(outputStreamId, outputType, 0);
        }
        if (Media::Failed(outputHr)) {
            lastError = "SetOutputType failed hr=" + Mft::FormatHresult(outputHr) +
                        " inputFirstHr=" + Mft::FormatHresult(inputFirstHr);
            return FailStart(lastError);
        }
    }
    // Also runs after the input-first path, where it sets the same input type again now that the
    // output type is known.
    const Media::HRESULT inputHr = transform->SetInputType(inputStreamId, inputType, 0);
    if (Media::Failed(inputHr)) {
        lastError = "SetInputType failed hr=" + Mft::FormatHresult(inputHr);
        return FailStart(lastError);
    }
    return true;
}

}  // namespace ShareScreen
