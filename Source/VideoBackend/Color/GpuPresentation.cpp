// Decoded YUV pictures to a full-range BGRA texture on the renderer's device.
#include "GpuPresentation.h"

#include <stdexcept>

#include "Platform/Gpu/VideoProcessor.h"
#include "CheckStep.h"
#include "ChromaLayout.h"
#include "NativeSize.h"

namespace VideoBackend::windows::video {

using namespace Platform::Gpu;

// Runs a picture through a Direct3D video processor that converts its colour without changing its
// size. The constructor fixes size, chroma and colour spaces and creates the one output texture.
// For each picture, present either takes the decoder's texture directly or has upload copy the
// pixels into a texture, then wraps the result in an input view and blits it. The input view is
// cached together with the texture and slice it was made for, and these three must change
// together.
struct GpuPresentation::Impl {
    std::shared_ptr<Device> device;
    std::shared_ptr<DeviceContext> context;
    std::shared_ptr<VideoDevice> videoDevice;
    std::shared_ptr<VideoContext> videoContext;
    std::shared_ptr<VideoProcessorEnumerator> enumerator;
    std::shared_ptr<VideoProcessor> processor;
    // Created by the first upload, so a stream of GPU pictures does not allocate it.
    std::shared_ptr<Texture2D> uploadTexture;
    std::shared_ptr<Texture2D> outputTexture;
    std::shared_ptr<Texture2D> lastInput;
    std::shared_ptr<VideoProcessorInputView> inputView;
    std::shared_ptr<VideoProcessorOutputView> outputView;
    std::uint32_t width = 0, height = 0;
    ChromaFormat chroma = ChromaFormat::Chroma420;
    // Numbers the blits; advances only after one succeeds.
    std::uint32_t frameCounter = 0;
    // -1 means that no slice is cached.
    std::int32_t lastSlice = -1;

    Impl(std::shared_ptr<Device> renderer, std::uint64_t size, ChromaFormat pictureChroma);
    const std::shared_ptr<Texture2D>& present(const Nv12Image& picture);
    std::shared_ptr<Texture2D> upload(const Nv12Image& picture);
};

GpuPresentation::Impl::Impl(std::shared_ptr<Device> renderer, std::uint64_t size, ChromaFormat pictureChroma)
    : device(std::move(renderer)), width(nativeWidth(size)), height(nativeHeight(size)), chroma(pictureChroma) {
    context = device->GetImmediateContext();
    checkStep(device->QueryVideoDevice(&videoDevice), "Full-chroma video device");
    checkStep(context->QueryVideoContext(&videoContext), "Full-chroma video context");

    // Input and output share one size and rate, so the processor neither scales nor converts the
    // frame rate.
    VideoProcessorContentDesc content;
    content.InputFrameFormat = D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE;
    content.InputFrameRate = {60, 1};
    content.InputWidth = width;
    content.InputHeight = height;
    content.OutputFrameRate = {60, 1};
    content.OutputWidth = width;
    content.OutputHeight = height;
    content.Usage = D3D11_VIDEO_USAGE_PLAYBACK_NORMAL;
    checkStep(videoDevice->CreateVideoProcessorEnumerator(content, &enumerator), "Full-chroma video enumerator");
    std::shared_ptr<VideoProcessorEnumerator> enumerator1;
    checkStep(enumerator->QueryEnumerator1(&enumerator1), "Full-chroma color support");
    bool supported = false;
    // Asks about the exact pair of formats and colour spaces configured below. A successful call
    // can still answer no, so the flag is tested separately from the result.
    checkStep(enumerator1->CheckVideoProcessorFormatConversion(chromaTextureFormat(chroma),
                                                               DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P709,
                                                               DXGI_FORMAT_B8G8R8A8_UNORM,
                                                               DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709, &supported),
              "Full-chroma BT.709 support");
    if (!supported) {
        throw std::runtime_error("DirectX full-chroma presentation unsupported");
    }

    checkStep(videoDevice->CreateVideoProcessor(enumerator, 0, &processor), "Full-chroma video processor");
    VideoProcessor* vp = processor.get();
    const Rect whole{0, 0, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
    videoContext->VideoProcessorSetStreamSourceRect(vp, 0, true, &whole);
    videoContext->VideoProcessorSetStreamDestRect(vp, 0, true, &whole);
    videoContext->VideoProcessorSetOutputTargetRect(vp, true, &whole);
    videoContext->VideoProcessorSetStreamFrameFormat(vp, 0, D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE);
    // Switches off the driver's automatic enhancements, which could alter the picture beyond the
    // colour conversion.
    videoContext->VideoProcessorSetStreamAutoProcessingMode(vp, 0, false);
    // Studio range goes in and full range comes out: luma 16 becomes black at 0 and 235 becomes
    // white at 255.
    videoContext->VideoProcessorSetStreamColorSpace1(vp, 0, DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P709);
    videoContext->VideoProcessorSetOutputColorSpace1(vp, DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709);

    Texture2DDesc desc;
    desc.Width = width;
    desc.Height = height;
    desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
    checkStep(device->CreateTexture2D(desc, nullptr, &outputTexture), "Full-chroma BGRA surface");
    checkStep(videoDevice->CreateVideoProcessorOutputView(outputTexture, enumerator, VideoProcessorOutputViewDesc{},
                                                          &outputView),
              "Full-chroma output view");
}

std::shared_ptr<Texture2D> GpuPresentation::Impl::upload(const Nv12Image& picture) {
    // UpdateSubresource gets a bare pointer and reads as much as the texture's size and the row
    // pitch imply, so a shorter buffer would be read past its end.
    if (picture.pixels.size() != frameByteSize(width, height, chroma)) {
        throw std::runtime_error("Invalid diagnostic YUV pixels");
    }
    if (!uploadTexture) {
        Texture2DDesc desc;
        desc.Width = width;
        desc.Height = height;
        desc.Format = chromaTextureFormat(chroma);
        checkStep(device->CreateTexture2D(desc, nullptr, &uploadTexture), "Diagnostic YUV upload surface");
    }
    // The row pitch is that of tightly packed rows: at a width of 1920 it is 1920 bytes for NV12,
    // 3840 for YUY2 and 7680 for AYUV. For NV12 the chroma plane follows the luma plane with the
    // same pitch.
    context->UpdateSubresource(uploadTexture.get(), 0, nullptr, picture.pixels.data(), width * bytesPerPixel(chroma),
                               0);
    return uploadTexture;
}

const std::shared_ptr<Texture2D>& GpuPresentation::Impl::present(const Nv12Image& picture) {
    // The processor's rectangles and formats were fixed at construction, so a changed picture
    // needs a new presentation.
    if (picture.width != width || picture.height != height || picture.chroma != chroma) {
        throw std::runtime_error("Invalid full-chroma presentation size/format");
    }
    std::shared_ptr<Texture2D> input;
    std::uint32_t slice = 0;
    if (picture.gpu) {
        // A texture can only be viewed on the device that created it. A picture must also have
        // just one source, so a GPU frame that carries pixels as well is refused.
        if (picture.gpu->device != device || !picture.gpu->texture || !picture.pixels.empty()) {
            throw std::runtime_error("Full-chroma decoder/renderer device mismatch");
        }
        input = picture.gpu->texture;
        slice = picture.gpu->subresourceIndex;
    } else {
        input = upload(picture);
    }
    // Decoders often hand out slices of one texture array, so the texture alone does not identify
    // the picture: slice 3 followed by slice 4 needs a new view. The slice is widened to 64 bits
    // so that no unsigned value can equal the -1 marker.
    if (input != lastInput || static_cast<std::int64_t>(slice) != lastSlice || !inputView) {
        // Clearing the cache first means that a failed view creation leaves nothing for the next
        // call to reuse by mistake.
        inputView.reset();
        lastInput.reset();
        lastSlice = -1;
        VideoProcessorInputViewDesc viewDesc;
        viewDesc.ArraySlice = slice;
        checkStep(videoDevice->CreateVideoProcessorInputView(input, enumerator, viewDesc, &inputView),
                  "Retained decoder input view");
        lastInput = input;
        lastSlice = static_cast<std::int32_t>(slice);
    }
    VideoProcessorStream stream;
    stream.Enable = true;
    stream.InputFrameOrField = frameCounter;
    stream.pInputSurface = inputView.get();
    checkStep(videoContext->VideoProcessorBlt(processor.get(), outputView.get(), frameCounter, 1, &stream),
              "Full-chroma DirectX presentation");
    ++frameCounter;
    // A lost device is reported here, before the caller gets a texture that it could no longer
    // use.
    checkStep(device->GetDeviceRemovedReason(), "Full-chroma GPU health");
    // The same texture comes back from each call, with its contents overwritten.
    return outputTexture;
}

GpuPresentation::GpuPresentation(std::shared_ptr<Device> device, std::uint64_t size, LogFunction log,
                                 ChromaFormat chroma) {
    (void)log;  // presentation writes no log line
    // Tested before Impl is built, because its constructor uses the device at once.
    if (!device) {
        throw std::runtime_error("GPU presentation requires a renderer device");
    }
    impl_ = std::make_unique<Impl>(std::move(device), size, chroma);
}

// Defined here, where Impl is complete, as unique_ptr needs the full type to delete it.
GpuPresentation::~GpuPresentation() = default;

const std::shared_ptr<Texture2D>& GpuPresentation::present(const Nv12Image& picture) {
    return impl_->present(picture);
}

// Runs the real constructor and a real blit, so it covers format support as well as execution. A
// picture holding a GPU frame fails, since that frame belongs to another device.
void probeGpuPresentation(const Nv12Image& picture) {
    std::shared_ptr<Device> device;
    std::shared_ptr<DeviceContext> context;
    checkStep(D3D11CreateDevice(D3D11_CREATE_DEVICE_BGRA_SUPPORT | D3D11_CREATE_DEVICE_VIDEO_SUPPORT, &device, &context),
              "Full-chroma presentation probe GPU");
    GpuPresentation presentation(device, packNativeSize(picture.width, picture.height), {}, picture.chroma);
    presentation.present(picture);
    // Submits the queued commands before the device's state is checked; it does not wait for the
    // GPU to finish them.
    context->Flush();
    checkStep(device->GetDeviceRemovedReason(), "Full-chroma presentation probe health");
}

}  // namespace VideoBackend::windows::video
