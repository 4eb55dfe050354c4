// Captured BGRA pictures to limited-range YUV at the encoder's size, scaled and rotated.
#include "HostColorConverter.h"

#include <stdexcept>

#include "Platform/Gpu/VideoProcessor.h"
#include "CheckStep.h"
#include "ChromaLayout.h"
#include "CubicScaler.h"
#include "NativeSize.h"

namespace VideoBackend::windows::video {

using namespace Platform::Gpu;

namespace {

// Longest source side accepted. A source must pass both limits: 16384 x 4096 is exactly 64 Mi
// pixels and is taken, while 16384 x 16384 passes this one and fails on the pixel count.
constexpr std::uint32_t kMaxSourceSide = 0x4000;
// The largest capture the converter takes: 64 Mi pixels (256 MiB of BGRA).
constexpr std::uint64_t kMaxSourcePixels = 0x4000000;

Rect rectOf(std::uint32_t width, std::uint32_t height) {
    return Rect{0, 0, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
}

// Undoes a mapping on every way out.
class ScopedMap {
public:
    ScopedMap(DeviceContext& context, Texture2D& texture) : context_(context), texture_(texture) {}
    ~ScopedMap() {
        if (mapped_) {
            context_.Unmap(&texture_, 0);
        }
    }
    ScopedMap(const ScopedMap&) = delete;
    ScopedMap& operator=(const ScopedMap&) = delete;

    // Remembers success so that the destructor unmaps only what was really mapped. The call passes
    // no do-not-wait flag, so it blocks until the GPU has finished its pending work on the
    // texture.
    HRESULT map(MappedSubresource* mapped) {
        const HRESULT hr = context_.Map(&texture_, 0, D3D11_MAP_READ, 0, mapped);
        mapped_ = Platform::Com::Succeeded(hr);
        return hr;
    }

private:
    DeviceContext& context_;
    Texture2D& texture_;
    bool mapped_ = false;
};

}  // namespace

// Everything that lives as long as the converter. The processor, its rectangles and the output
// textures are fixed at construction for one source size, output size and rotation. What changes
// later is the upload texture, the input view with its texture, the frame counter and the log
// flag.
struct HostColorConverter::Impl {
    std::shared_ptr<Device> device;
    std::shared_ptr<DeviceContext> context;
    std::shared_ptr<VideoDevice> videoDevice;
    std::shared_ptr<VideoContext> videoContext;
    std::shared_ptr<VideoProcessorEnumerator> enumerator;
    std::shared_ptr<VideoProcessor> processor;
    std::shared_ptr<Texture2D> uploadTexture;
    std::shared_ptr<Texture2D> outputTexture;
    std::shared_ptr<Texture2D> readbackTexture;
    // The texture behind inputView. Holding a reference keeps it alive, so a new texture cannot
    // turn up at the same address and be mistaken for the old one.
    std::shared_ptr<Texture2D> lastInput;
    std::shared_ptr<VideoProcessorInputView> inputView;
    std::shared_ptr<VideoProcessorOutputView> outputView;
    std::unique_ptr<CubicScaler> cubicScaler;
    const char* mode = "identity";
    std::uint32_t sourceWidth = 0, sourceHeight = 0;
    std::uint32_t outputWidth = 0, outputHeight = 0;
    LogFunction log;
    bool logged = false;
    std::uint32_t frameCounter = 0;
    ChromaFormat chroma = ChromaFormat::Chroma420;

    void checkSizes(std::uint32_t rotation) const;
    void openDevice(std::shared_ptr<Device> given);
    void buildProcessor(std::uint32_t rotation, std::uint32_t videoProcessorScaling);
    void buildOutput();
    Nv12Image readBack(std::uint64_t timestamp);
    void logFirstConversion(const std::shared_ptr<Texture2D>& texture);
};

// Rejects bad arguments before a device is opened. The source may have odd sides, for example 1367
// x 769, but the output must satisfy validateNativeSize, which wants even ones.
void HostColorConverter::Impl::checkSizes(std::uint32_t rotation) const {
    if (sourceWidth < 2 || sourceHeight < 2 || sourceWidth > kMaxSourceSide || sourceHeight > kMaxSourceSide ||
        std::uint64_t{sourceWidth} * sourceHeight > kMaxSourcePixels) {
        throw std::runtime_error("Host GPU source exceeds capture memory limit");
    }
    validateNativeSize(packNativeSize(outputWidth, outputHeight));
    if (rotation > 3) {
        throw std::runtime_error("Invalid Host GPU rotation");
    }
}

// Takes the caller's device or creates one, then puts either through the same checks. A device
// passed in is therefore also refused when it sits on a software adapter or has no video
// interfaces.
void HostColorConverter::Impl::openDevice(std::shared_ptr<Device> given) {
    if (given) {
        device = std::move(given);
        context = device->GetImmediateContext();
    } else {
        checkStep(D3D11CreateDevice(D3D11_CREATE_DEVICE_BGRA_SUPPORT | D3D11_CREATE_DEVICE_VIDEO_SUPPORT, &device,
                                    &context),
                  "Create Host hardware video device");
    }
    std::shared_ptr<DxgiDevice> dxgi;
    checkStep(device->QueryDxgiDevice(&dxgi), "Query Host DXGI device");
    std::shared_ptr<Adapter> adapter;
    checkStep(dxgi->GetAdapter(&adapter), "Query Host GPU adapter");
    AdapterDesc1 desc;
    checkStep(adapter->GetDesc1(&desc), "Read Host adapter flags");
    if (desc.Flags & DXGI_ADAPTER_FLAG_SOFTWARE) {
        throw std::runtime_error("Host color requires a hardware GPU");
    }
    std::shared_ptr<Multithread> multithread;
    checkStep(device->QueryMultithread(&multithread), "Host GPU multithread protection");
    // The immediate context is not thread-safe by itself. Protection serializes single calls but
    // not a sequence such as blit, copy and map, so conversions still must not overlap.
    multithread->SetMultithreadProtected(true);
    checkStep(device->QueryVideoDevice(&videoDevice), "Query DirectX video device");
    checkStep(context->QueryVideoContext(&videoContext), "Query DirectX video context");
}

// Picks the scaling path, checks that the driver can do the whole job, and only then creates the
// processor and sets its fixed state. A missing format, color conversion or rotation thus fails at
// construction with its own text and not at the first blit.
void HostColorConverter::Impl::buildProcessor(std::uint32_t rotation, std::uint32_t videoProcessorScaling) {
    // Scaling is judged before rotation, so an odd number of quarter turns swaps the output sides.
    // A 1920x1080 source with rotation 1 and a 1080x1920 output gives a 1920x1080 target: nothing
    // is scaled and the mode stays "identity".
    const bool quarterTurn = rotation % 2 == 1;
    const std::uint32_t targetWidth = quarterTurn ? outputHeight : outputWidth;
    const std::uint32_t targetHeight = quarterTurn ? outputWidth : outputHeight;
    if (targetWidth != sourceWidth || targetHeight != sourceHeight) {
        mode = "video-processor";
        // Zero selects the cubic scaler, and any other value leaves the resize to the video
        // processor. The setting has no effect when the sizes already match.
        if (videoProcessorScaling == 0) {
            cubicScaler = std::make_unique<CubicScaler>(device, sourceWidth, sourceHeight, targetWidth, targetHeight);
            mode = "Direct2D-high-quality-cubic";
        }
    }
    // After a cubic scale the picture reaches the processor at its target size, which leaves it
    // only the color conversion and the rotation.
    const std::uint32_t inputWidth = cubicScaler ? targetWidth : sourceWidth;
    const std::uint32_t inputHeight = cubicScaler ? targetHeight : sourceHeight;

    VideoProcessorContentDesc content;
    content.InputFrameFormat = D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE;
    content.InputFrameRate = {60, 1};
    content.InputWidth = inputWidth;
    content.InputHeight = inputHeight;
    content.OutputFrameRate = {60, 1};
    content.OutputWidth = outputWidth;
    content.OutputHeight = outputHeight;
    content.Usage = D3D11_VIDEO_USAGE_OPTIMAL_SPEED;
    checkStep(videoDevice->CreateVideoProcessorEnumerator(content, &enumerator), "Create DirectX video enumerator");

    const DXGI_FORMAT outputFormat = chromaTextureFormat(chroma);
    std::uint32_t support = 0;
    checkStep(enumerator->CheckVideoProcessorFormat(DXGI_FORMAT_B8G8R8A8_UNORM, &support), "Check DirectX BGRA input");
    if (!(support & D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT_INPUT)) {
        throw std::runtime_error("DirectX BGRA input unsupported");
    }
    checkStep(enumerator->CheckVideoProcessorFormat(outputFormat, &support), "Check DirectX YUV output");
    if (!(support & D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT_OUTPUT)) {
        throw std::runtime_error("DirectX NV12 output unsupported");
    }
    std::shared_ptr<VideoProcessorEnumerator> enumerator1;
    checkStep(enumerator->QueryEnumerator1(&enumerator1), "Query DirectX color support");
    bool supported = false;
    // Support for each format alone does not prove support for this pair of formats and color
    // spaces, so the exact conversion is queried. The stream and output color spaces set further
    // down must stay the same two values, or this check no longer covers what is run.
    checkStep(enumerator1->CheckVideoProcessorFormatConversion(DXGI_FORMAT_B8G8R8A8_UNORM,
                                                               DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709, outputFormat,
                                                               DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P709, &supported),
              "Check DirectX BT.709 conversion");
    if (!supported) {
        throw std::runtime_error("DirectX BT.709 RGB -> limited NV12 unsupported");
    }
    VideoProcessorCaps caps;
    checkStep(enumerator->GetVideoProcessorCaps(&caps), "Read DirectX video capabilities");
    const bool canRotate = caps.FeatureCaps & D3D11_VIDEO_PROCESSOR_FEATURE_CAPS_ROTATION;
    if (rotation != 0 && !canRotate) {
        throw std::runtime_error("DirectX video rotation unsupported");
    }

    checkStep(videoDevice->CreateVideoProcessor(enumerator, 0, &processor), "Create DirectX video processor");
    VideoProcessor* vp = processor.get();
    const Rect input = rectOf(inputWidth, inputHeight);
    const Rect output = rectOf(outputWidth, outputHeight);
    videoContext->VideoProcessorSetStreamFrameFormat(vp, 0, D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE);
    videoContext->VideoProcessorSetStreamSourceRect(vp, 0, true, &input);
    // The picture fills the whole output without borders, so a source with another aspect ratio is
    // stretched.
    videoContext->VideoProcessorSetStreamDestRect(vp, 0, true, &output);
    videoContext->VideoProcessorSetOutputTargetRect(vp, true, &output);
    // Keeps the driver's own picture enhancements off, so the result is only the requested scale,
    // rotation and color conversion.
    videoContext->VideoProcessorSetStreamAutoProcessingMode(vp, 0, false);
    videoContext->VideoProcessorSetStreamAlpha(vp, 0, false, 1.0f);
    videoContext->VideoProcessorSetStreamColorSpace1(vp, 0, DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709);
    videoContext->VideoProcessorSetOutputColorSpace1(vp, DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P709);
    // Rotation 0 needs no driver support, so the call is skipped where the feature is missing. The
    // cast works because the D3D11 values run 0 to 3 in quarter turns clockwise: 1 is 90 degrees
    // and 3 is 270.
    if (canRotate) {
        videoContext->VideoProcessorSetStreamRotation(vp, 0, rotation != 0,
                                                      static_cast<D3D11_VIDEO_PROCESSOR_ROTATION>(rotation));
    }
}

// Needs the enumerator from buildProcessor, because the output view is created against it.
void HostColorConverter::Impl::buildOutput() {
    Texture2DDesc desc;
    desc.Width = outputWidth;
    desc.Height = outputHeight;
    desc.Format = chromaTextureFormat(chroma);
    desc.BindFlags = D3D11_BIND_RENDER_TARGET;
    checkStep(device->CreateTexture2D(desc, nullptr, &outputTexture), "Create DirectX NV12 output texture");
    checkStep(videoDevice->CreateVideoProcessorOutputView(outputTexture, enumerator, VideoProcessorOutputViewDesc{},
                                                          &outputView),
              "Create DirectX NV12 output view");
    // The same description is reused for a CPU-readable copy of the output. Staging textures may
    // not carry bind flags, so the render target flag has to be cleared.
    desc.Usage = D3D11_USAGE_STAGING;
    desc.BindFlags = 0;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    checkStep(device->CreateTexture2D(desc, nullptr, &readbackTexture), "Create Host NV12 readback texture");
}

Nv12Image HostColorConverter::Impl::readBack(std::uint64_t timestamp) {
    Nv12Image picture;
    picture.width = outputWidth;
    picture.height = outputHeight;
    picture.timestampNs = timestamp;
    picture.chroma = chroma;
    ScopedMap mapping(*context, *readbackTexture);
    MappedSubresource mapped;
    checkStep(mapping.map(&mapped), "Read back DirectX Host NV12");
    const std::uint64_t rowBytes = std::uint64_t{outputWidth} * bytesPerPixel(chroma);
    // NV12 keeps its half-height chroma rows right below the luma at the same pitch, so 1080 lines
    // mean 1080 + 540 = 1620 rows. The other two layouts are packed in a single plane.
    const std::uint32_t rows = chroma == ChromaFormat::Chroma420 ? outputHeight + outputHeight / 2 : outputHeight;
    // The pitch may exceed the row because drivers pad rows, and the loop below drops that
    // padding. A smaller pitch would make each copy run into the next row.
    if (mapped.RowPitch < rowBytes) {
        throw std::runtime_error("Invalid Host YUV row pitch");
    }
    // Rows are appended rather than copied over a zero-filled buffer: the fill costs as
    // much as the copy.
    picture.pixels.reserve(static_cast<std::size_t>(frameByteSize(outputWidth, outputHeight, chroma)));
    for (std::uint32_t row = 0; row < rows; ++row) {
        const std::uint8_t* from = mapped.pData + std::uint64_t{mapped.RowPitch} * row;
        picture.pixels.insert(picture.pixels.end(), from, from + rowBytes);
    }
    // Asked after the rows are copied, so a device lost during the conversion fails the call and
    // its pixels are not returned.
    checkStep(device->GetDeviceRemovedReason(), "Host DirectX video device health");
    return picture;
}

// Called after a successful read-back, so the line reports a conversion that has worked. The flag
// is set even without a log function, and later calls return at once.
void HostColorConverter::Impl::logFirstConversion(const std::shared_ptr<Texture2D>& texture) {
    if (logged) {
        return;
    }
    logged = true;
    if (!log) {
        return;
    }
    std::string line = "Host color: DirectX D3D11 VideoProcessorBlt BGRA -> ";
    line += chromaLayoutName(chroma);
    line += ", verified hardware output; source=" + std::to_string(sourceWidth) + "x" + std::to_string(sourceHeight);
    line += " output=" + std::to_string(outputWidth) + "x" + std::to_string(outputHeight);
    line += texture == uploadTexture ? " input=CPU-upload" : " input=shared-GPU-texture";
    line += " scaling=";
    line += mode;
    if (cubicScaler) {
        line += cubicScaler->inputNeededCopy() ? " cubicInputGpuCopy=yes" : " cubicInputGpuCopy=no";
    }
    line += " NV12 CPU readback=yes";
    log(line);
}

HostColorConverter::HostColorConverter(std::uint64_t sourceSize, std::uint64_t outputSize, LogFunction log,
                                       std::shared_ptr<Device> device, std::uint32_t rotation,
                                       std::uint32_t videoProcessorScaling, ChromaFormat chroma)
    : impl_(std::make_unique<Impl>()) {
    Impl& d = *impl_;
    d.sourceWidth = nativeWidth(sourceSize);
    d.sourceHeight = nativeHeight(sourceSize);
    d.outputWidth = nativeWidth(outputSize);
    d.outputHeight = nativeHeight(outputSize);
    d.log = std::move(log);
    d.chroma = chroma;
    // The order matters: the sizes are checked before GPU work starts, buildProcessor needs the
    // video device from openDevice, and buildOutput needs the enumerator from buildProcessor.
    d.checkSizes(rotation);
    d.openDevice(std::move(device));
    d.buildProcessor(rotation, videoProcessorScaling);
    d.buildOutput();
}

// Defined here because unique_ptr needs the complete Impl type to delete it, and the header only
// declares it.
HostColorConverter::~HostColorConverter() = default;

Nv12Image HostColorConverter::convertBgra(std::span<const std::uint8_t> bytes, std::uint64_t timestamp) {
    Impl& d = *impl_;
    // UpdateSubresource gets no length and reads height rows of width x 4 bytes, so the span must
    // match exactly. A 1920x1080 picture is 8,294,400 bytes.
    if (bytes.size() != std::uint64_t{d.sourceWidth} * d.sourceHeight * 4) {
        throw std::runtime_error("Invalid Host BGRA data size");
    }
    // Created on the first CPU picture, so a converter that is only given textures never allocates
    // it. Later pictures overwrite the same texture.
    if (!d.uploadTexture) {
        Texture2DDesc desc;
        desc.Width = d.sourceWidth;
        desc.Height = d.sourceHeight;
        desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
        checkStep(d.device->CreateTexture2D(desc, nullptr, &d.uploadTexture), "Create Host BGRA upload texture");
    }
    d.context->UpdateSubresource(d.uploadTexture.get(), 0, nullptr, bytes.data(), d.sourceWidth * 4, 0);
    return convertTexture(d.uploadTexture, timestamp);
}

Nv12Image HostColorConverter::convertTexture(const std::shared_ptr<Texture2D>& texture, std::uint64_t timestamp) {
    Impl& d = *impl_;
    if (!texture) {
        throw std::runtime_error("Missing Host GPU input texture");
    }
    const Texture2DDesc& desc = texture->desc();
    // D3D11 resources cannot be used across devices, and the processor's rectangles are fixed to
    // the source size, so a texture that differs in either is refused before the GPU sees it.
    if (texture->GetDevice() != d.device || desc.Format != DXGI_FORMAT_B8G8R8A8_UNORM || desc.Width != d.sourceWidth ||
        desc.Height != d.sourceHeight || desc.MipLevels != 1 || desc.ArraySize != 1 || desc.SampleCount != 1) {
        throw std::runtime_error("Invalid Host GPU input texture/device");
    }
    const std::shared_ptr<Texture2D> input = d.cubicScaler ? d.cubicScaler->scale(texture) : texture;
    // The view is rebuilt only when the input texture changes. It is dropped before the new one is
    // created, so after a failed creation the empty view forces a retry, even though lastInput
    // already names the new texture.
    if (input != d.lastInput || !d.inputView) {
        d.inputView.reset();
        d.lastInput = input;
        checkStep(d.videoDevice->CreateVideoProcessorInputView(input, d.enumerator, VideoProcessorInputViewDesc{},
                                                               &d.inputView),
                  "Create DirectX BGRA input view");
    }
    VideoProcessorStream stream;
    stream.Enable = true;
    stream.InputFrameOrField = d.frameCounter;
    stream.pInputSurface = d.inputView.get();
    checkStep(d.videoContext->VideoProcessorBlt(d.processor.get(), d.outputView.get(), d.frameCounter, 1, &stream),
              "DirectX BGRA -> NV12");
    ++d.frameCounter;
    // The processor's output texture cannot be mapped by the CPU, so the result goes through the
    // staging copy that readBack maps.
    d.context->CopyResource(d.readbackTexture.get(), d.outputTexture.get());
    Nv12Image picture = d.readBack(timestamp);
    d.logFirstConversion(texture);
    return picture;
}

const char* HostColorConverter::scalingMode() const {
    return impl_->mode;
}

bool HostColorConverter::hasCubicScaler() const {
    return impl_->cubicScaler != nullptr;
}

const std::shared_ptr<Device>& HostColorConverter::device() const {
    return impl_->device;
}

}  // namespace VideoBackend::windows::video
