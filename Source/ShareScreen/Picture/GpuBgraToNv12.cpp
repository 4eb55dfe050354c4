// Scaling and converting a BGRA texture to NV12 on the device's video processor.
#include "GpuBgraToNv12.h"

#include <string>
#include <utility>

#include "Platform/Gpu/Device.h"
#include "Platform/Gpu/VideoProcessor.h"
#include "D3D11VideoFrame.h"

namespace ShareScreen {
namespace {

namespace Gpu = Platform::Gpu;
using Gpu::HRESULT;

constexpr char kInvalidInput[] = "Invalid GPU BGRA frame or NV12 dimensions";

// Appends the result as a signed decimal number, so a failure such as 0x80004001 reads -2147467263
// in the text.
std::string WithResult(const char* text, HRESULT hr) {
    return std::string(text) + std::to_string(static_cast<std::int32_t>(hr));
}

// Holds the device lock for the rest of a conversion, whichever way it returns.
class MultithreadLock {
public:
    // The pointer must not be null. Holding a share of it keeps the object alive until the
    // destructor has called Leave.
    explicit MultithreadLock(std::shared_ptr<Gpu::Multithread> multithread) : multithread_(std::move(multithread)) {
        multithread_->Enter();
    }
    ~MultithreadLock() { multithread_->Leave(); }
    // A copy would call Leave a second time for a single Enter.
    MultithreadLock(const MultithreadLock&) = delete;
    MultithreadLock& operator=(const MultithreadLock&) = delete;

private:
    std::shared_ptr<Gpu::Multithread> multithread_;
};

// Keeps one video processor between calls, together with the device and the four sizes it was made
// for. Convert compares these with each frame and calls BuildProcessor when one differs; textures
// and views are made anew for each call.
class Converter final : public IGpuBgraToNv12 {
public:
    explicit Converter(std::function<void()> onProcessorBuild) : onProcessorBuild_(std::move(onProcessorBuild)) {}

    bool Convert(const std::shared_ptr<IGpuVideoFrame>& bgra, int outputWidth, int outputHeight,
                 std::shared_ptr<IGpuVideoFrame>& output) override;
    std::string LastError() const override { return lastError; }

private:
    bool Fail(std::string text) {
        lastError = std::move(text);
        return false;
    }
    // Makes the video objects for the input frame's device and sizes; on failure the
    // device is forgotten so the next call starts over.
    HRESULT BuildProcessor(const std::shared_ptr<Gpu::Device>& frameDevice,
                           const std::shared_ptr<Gpu::DeviceContext>& context, std::uint32_t frameWidth,
                           std::uint32_t frameHeight, std::uint32_t width, std::uint32_t height);
    void ReleaseVideoObjects();

    std::string lastError;
    // Null means that no usable processor exists. Convert refuses frames without a device, so null
    // never equals a frame's device and a rebuild follows.
    std::shared_ptr<Gpu::Device> device;
    std::shared_ptr<Gpu::VideoDevice> videoDevice;
    std::shared_ptr<Gpu::VideoContext> videoContext;
    std::shared_ptr<Gpu::VideoProcessorEnumerator> enumerator;
    std::shared_ptr<Gpu::VideoProcessor> processor;
    // The size the frame reports, overrides included, which may be smaller than its texture.
    std::uint32_t inputWidth = 0;
    std::uint32_t inputHeight = 0;
    std::uint32_t outputWidth = 0;
    std::uint32_t outputHeight = 0;
    std::function<void()> onProcessorBuild_;
};

void Converter::ReleaseVideoObjects() {
    processor.reset();
    enumerator.reset();
    videoDevice.reset();
    videoContext.reset();
}

HRESULT Converter::BuildProcessor(const std::shared_ptr<Gpu::Device>& frameDevice,
                                  const std::shared_ptr<Gpu::DeviceContext>& context, std::uint32_t frameWidth,
                                  std::uint32_t frameHeight, std::uint32_t width, std::uint32_t height) {
    // Runs before the old objects are released, and so also for a set-up that fails later.
    if (onProcessorBuild_) {
        onProcessorBuild_();
    }
    ReleaseVideoObjects();
    device = frameDevice;
    // Each step below runs only if the one before it succeeded, so hr carries the first failure
    // down to the common exit.
    HRESULT hr = device->QueryVideoDevice(&videoDevice);
    if (Platform::Com::Succeeded(hr)) {
        hr = context->QueryVideoContext(&videoContext);
    }
    if (Platform::Com::Succeeded(hr)) {
        Gpu::VideoProcessorContentDesc content;
        content.InputFrameFormat = Gpu::D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE;
        // Input and output rates are equal, so no frame rate conversion is asked for.
        content.InputFrameRate = {60, 1};
        content.InputWidth = frameWidth;
        content.InputHeight = frameHeight;
        content.OutputFrameRate = {60, 1};
        content.OutputWidth = width;
        content.OutputHeight = height;
        content.Usage = Gpu::D3D11_VIDEO_USAGE_OPTIMAL_SPEED;
        hr = videoDevice->CreateVideoProcessorEnumerator(content, &enumerator);
    }
    if (Platform::Com::Succeeded(hr)) {
        std::uint32_t inputSupport = 0;
        std::uint32_t outputSupport = 0;
        hr = enumerator->CheckVideoProcessorFormat(Gpu::DXGI_FORMAT_B8G8R8A8_UNORM, &inputSupport);
        if (Platform::Com::Succeeded(hr)) {
            hr = enumerator->CheckVideoProcessorFormat(Gpu::DXGI_FORMAT_NV12, &outputSupport);
        }
        // The queries can succeed and still report a format as unsupported, so the flags are
        // tested as well. A missing flag becomes an error code and takes the same exit as the
        // other failures.
        if (Platform::Com::Succeeded(hr) && ((inputSupport & Gpu::D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT_INPUT) == 0 ||
                                   (outputSupport & Gpu::D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT_OUTPUT) == 0)) {
            hr = Gpu::E_NOTIMPL;
        }
    }
    if (Platform::Com::Succeeded(hr)) {
        hr = videoDevice->CreateVideoProcessor(enumerator, 0, &processor);
    }
    // The recorded sizes may still be those of an earlier processor here; the cleared device is
    // what prevents a match with them.
    if (Platform::Com::Failed(hr)) {
        ReleaseVideoObjects();
        device.reset();
        return hr;
    }
    inputWidth = frameWidth;
    inputHeight = frameHeight;
    outputWidth = width;
    outputHeight = height;
    return hr;
}

bool Converter::Convert(const std::shared_ptr<IGpuVideoFrame>& bgra, int width, int height,
                        std::shared_ptr<IGpuVideoFrame>& output) {
    // The input is taken by reference, so the caller must pass different pointer variables for
    // input and output, or this would empty the input before it is read.
    output.reset();
    // Gives null both for a null frame and for a frame of another kind; the test below refuses
    // either.
    const auto frame = std::dynamic_pointer_cast<D3D11VideoFrame>(bgra);
    // Sizes below 1 are refused too: they would pass an evenness test alone.
    if (!frame || !frame->texture || !frame->texture->GetDevice() ||
        frame->texture->desc().Format != Gpu::DXGI_FORMAT_B8G8R8A8_UNORM || width <= 0 || height <= 0 ||
        width % 2 != 0 || height % 2 != 0) {
        return Fail(kInvalidInput);
    }
    const auto outWidth = static_cast<std::uint32_t>(width);
    const auto outHeight = static_cast<std::uint32_t>(height);

    const std::shared_ptr<Gpu::Device> frameDevice = frame->texture->GetDevice();
    const std::shared_ptr<Gpu::DeviceContext> context = frameDevice->GetImmediateContext();
    std::shared_ptr<Gpu::Multithread> multithread;
    if (Platform::Com::Failed(frameDevice->QueryMultithread(&multithread)) || !multithread) {
        return Fail("D3D11 multithread protection unavailable");
    }
    // Protection has to be on before the lock is entered, because the D3D11 critical section keeps
    // other threads out only while it is on.
    multithread->SetMultithreadProtected(true);
    // Covers the rebuild, the processor state and the blit as one unit, so another thread using
    // the same immediate context cannot come in between.
    const MultithreadLock lock(multithread);

    // Frames of 1920x1080 going to 1280x720 share one processor; the first frame of another size,
    // or from another device, causes a rebuild.
    if (frameDevice != device || frame->Width() != inputWidth || frame->Height() != inputHeight ||
        outWidth != outputWidth || outHeight != outputHeight) {
        const HRESULT hr = BuildProcessor(frameDevice, context, frame->Width(), frame->Height(), outWidth, outHeight);
        if (Platform::Com::Failed(hr)) {
            return Fail(WithResult("GPU video processor initialization hr=", hr));
        }
    }

    // A new texture for each call keeps earlier outputs intact while a later stage still holds
    // them. The render target flag lets the video processor write to it.
    Gpu::Texture2DDesc desc;
    desc.Width = outWidth;
    desc.Height = outHeight;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = Gpu::DXGI_FORMAT_NV12;
    desc.SampleCount = 1;
    desc.Usage = Gpu::D3D11_USAGE_DEFAULT;
    desc.BindFlags = Gpu::D3D11_BIND_RENDER_TARGET;
    desc.CPUAccessFlags = 0;
    desc.MiscFlags = 0;
    std::shared_ptr<Gpu::Texture2D> nv12;
    HRESULT hr = device->CreateTexture2D(desc, nullptr, &nv12);
    if (Platform::Com::Failed(hr)) {
        return Fail(WithResult("Create NV12 texture hr=", hr));
    }

    std::shared_ptr<Gpu::VideoProcessorInputView> inputView;
    hr = videoDevice->CreateVideoProcessorInputView(frame->texture, enumerator, {0, 0}, &inputView);
    if (Platform::Com::Failed(hr)) {
        return Fail(WithResult("Create BGRA video input view hr=", hr));
    }
    std::shared_ptr<Gpu::VideoProcessorOutputView> outputView;
    hr = videoDevice->CreateVideoProcessorOutputView(nv12, enumerator, {0}, &outputView);
    if (Platform::Com::Failed(hr)) {
        return Fail(WithResult("GPU conversion texture/view hr=", hr));
    }

    // The source is limited to the reported picture size, which leaves out texture padding. The
    // target is the whole output, so a different aspect ratio stretches the picture.
    const Gpu::Rect source{0, 0, static_cast<std::int32_t>(inputWidth), static_cast<std::int32_t>(inputHeight)};
    const Gpu::Rect target{0, 0, width, height};
    videoContext->VideoProcessorSetStreamFrameFormat(processor.get(), 0, Gpu::D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE);
    // Keeps the driver from applying picture enhancements of its own.
    videoContext->VideoProcessorSetStreamAutoProcessingMode(processor.get(), 0, false);
    videoContext->VideoProcessorSetStreamSourceRect(processor.get(), 0, true, &source);
    videoContext->VideoProcessorSetStreamDestRect(processor.get(), 0, true, &target);
    videoContext->VideoProcessorSetOutputTargetRect(processor.get(), true, &target);
    // Full-range RGB goes to limited-range BT.709, so black 0 becomes luma 16 and white 255
    // becomes 235, the same range as the CPU conversion. Stream and output need their own setting,
    // since the conversion follows from the pair.
    videoContext->VideoProcessorSetStreamColorSpace1(processor.get(), 0, Gpu::DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709);
    videoContext->VideoProcessorSetOutputColorSpace1(processor.get(), Gpu::DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P709);

    Gpu::VideoProcessorStream stream;
    stream.Enable = true;
    stream.pInputSurface = inputView.get();
    hr = videoContext->VideoProcessorBlt(processor.get(), outputView.get(), 0, 1, &stream);
    if (Platform::Com::Failed(hr)) {
        return Fail(WithResult("GPU VideoProcessorBlt hr=", hr));
    }
    // Submits the queued commands before the frame is handed on; it does not wait for them to
    // finish.
    context->Flush();
    // No overrides are needed, because the texture has exactly the requested size. The output is
    // set only here, so it stays null after any failure.
    output = std::make_shared<D3D11VideoFrame>(std::move(nv12));
    lastError.clear();
    return true;
}

}  // namespace

std::unique_ptr<IGpuBgraToNv12> CreateGpuBgraToNv12() {
    // The null becomes an empty function, which BuildProcessor tests before calling.
    return std::make_unique<Converter>(nullptr);
}

std::unique_ptr<IGpuBgraToNv12> CreateGpuBgraToNv12(std::function<void()> onProcessorBuild) {
    return std::make_unique<Converter>(std::move(onProcessorBuild));
}

}  // namespace ShareScreen
