// NV12 pictures through the Video Processor transform into a BGRA texture, optionally read back.
#include "VideoProcessorMftConverter.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "Platform/Media/Objects/DxgiBuffer.h"
#include "Platform/Media/Objects/MediaType.h"
#include "Platform/Media/Objects/QueryInterface.h"
#include "Platform/Media/Objects/Sample.h"
#include "Platform/Media/Transforms/TransformRegistry.h"
#include "Platform/Media/Transforms/VideoProcessorTransform.h"
#include "VideoBackend/Color/CheckStep.h"
#include "MediaFoundationScope.h"
#include "VideoBackend/Color/NativeSize.h"

namespace VideoBackend::windows::video {

namespace Gpu = Platform::Gpu;
namespace Media = Platform::Media;

namespace {

// One picture at 60 frames a second, in 100-nanosecond units.
constexpr std::int64_t kSampleDuration = 166666;
constexpr auto kStatisticsInterval = std::chrono::seconds(5);

double millisecondsBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

std::shared_ptr<Media::MediaType> colorType(std::uint32_t width, std::uint32_t height, const Media::Guid& subtype,
                                            std::uint32_t range) {
    std::shared_ptr<Media::MediaType> type;
    checkStep(Media::MFCreateMediaType(&type), "Create color media type");
    checkStep(type->SetGUID(Media::MF_MT_MAJOR_TYPE, Media::MFMediaType_Video), "Color major type");
    checkStep(type->SetGUID(Media::MF_MT_SUBTYPE, subtype), "Color subtype");
    checkStep(Media::MFSetAttributeSize(*type, Media::MF_MT_FRAME_SIZE, width, height), "Color dimensions");
    checkStep(Media::MFSetAttributeRatio(*type, Media::MF_MT_FRAME_RATE, 60, 1), "Color frame rate");
    checkStep(Media::MFSetAttributeRatio(*type, Media::MF_MT_PIXEL_ASPECT_RATIO, 1, 1), "Color pixel aspect ratio");
    checkStep(type->SetUINT32(Media::MF_MT_INTERLACE_MODE, Media::MFVideoInterlace_Progressive),
              "Color progressive mode");
    checkStep(type->SetUINT32(Media::MF_MT_VIDEO_PRIMARIES, Media::MFVideoPrimaries_BT709), "Color primaries");
    checkStep(type->SetUINT32(Media::MF_MT_TRANSFER_FUNCTION, Media::MFVideoTransFunc_709), "Color transfer");
    checkStep(type->SetUINT32(Media::MF_MT_YUV_MATRIX, Media::MFVideoTransferMatrix_BT709), "Color matrix");
    checkStep(type->SetUINT32(Media::MF_MT_VIDEO_NOMINAL_RANGE, range), "Color range");
    return type;
}

// Undoes a mapping on every way out.
class ScopedMap {
public:
    ScopedMap(Gpu::DeviceContext& context, Gpu::Texture2D& texture) : context_(context), texture_(texture) {}
    ~ScopedMap() {
        if (mapped_) {
            context_.Unmap(&texture_, 0);
        }
    }
    ScopedMap(const ScopedMap&) = delete;
    ScopedMap& operator=(const ScopedMap&) = delete;
    Gpu::HRESULT map(Gpu::MappedSubresource* mapped) {
        const Gpu::HRESULT hr = context_.Map(&texture_, 0, Gpu::D3D11_MAP_READ, 0, mapped);
        mapped_ = Platform::Com::Succeeded(hr);
        return hr;
    }

private:
    Gpu::DeviceContext& context_;
    Gpu::Texture2D& texture_;
    bool mapped_ = false;
};

}  // namespace

struct VideoProcessorMftConverter::Impl {
    MediaFoundationScope scope;
    std::shared_ptr<Gpu::Device> device;
    std::shared_ptr<Gpu::DeviceContext> context;
    std::shared_ptr<Media::DxgiDeviceManager> deviceManager;
    std::shared_ptr<Media::Transform> transform;
    std::shared_ptr<Gpu::Texture2D> uploadTexture;
    std::shared_ptr<Gpu::Texture2D> bgraTexture;
    std::shared_ptr<Gpu::Texture2D> readbackTexture;
    std::uint32_t width = 0, height = 0;
    bool verified = false;
    LogFunction log;
    std::int32_t readbackCount = 0;
    double inputMs = 0, mftMs = 0, readbackMs = 0;
    std::chrono::steady_clock::time_point lastStatistics;
    ColorClock clock;

    Impl(bool deviceGiven) : scope(deviceGiven) {}
    void openDevice(std::shared_ptr<Gpu::Device> given);
    void openTransform();
    std::shared_ptr<Gpu::Texture2D> prepareInput(const Nv12Image& picture, std::uint32_t* subresource);
    void submit(const std::shared_ptr<Gpu::Texture2D>& input, std::uint32_t subresource, std::uint64_t timestampNs);
    std::shared_ptr<Media::Sample> receive();
    void logStatistics(std::chrono::steady_clock::time_point now);
};

void VideoProcessorMftConverter::Impl::openDevice(std::shared_ptr<Gpu::Device> given) {
    if (given) {
        device = std::move(given);
        context = device->GetImmediateContext();
    } else {
        checkStep(Gpu::D3D11CreateDevice(Gpu::D3D11_CREATE_DEVICE_BGRA_SUPPORT | Gpu::D3D11_CREATE_DEVICE_VIDEO_SUPPORT,
                                         &device, &context),
                  "Create hardware color device");
    }
    std::shared_ptr<Gpu::DxgiDevice> dxgi;
    checkStep(device->QueryDxgiDevice(&dxgi), "Query color DXGI device");
    std::shared_ptr<Gpu::Adapter> adapter;
    checkStep(dxgi->GetAdapter(&adapter), "Query color adapter");
    Gpu::AdapterDesc1 desc;
    checkStep(adapter->GetDesc1(&desc), "Read color adapter flags");
    if (desc.Flags & Gpu::DXGI_ADAPTER_FLAG_SOFTWARE) {
        throw std::runtime_error("Software GPU is not hardware color conversion");
    }
    std::shared_ptr<Gpu::Multithread> multithread;
    checkStep(device->QueryMultithread(&multithread), "Color device multithread protection");
    multithread->SetMultithreadProtected(true);
}

void VideoProcessorMftConverter::Impl::openTransform() {
    std::uint32_t token = 0;
    checkStep(Media::MFCreateDXGIDeviceManager(&token, &deviceManager), "Create color device manager");
    checkStep(deviceManager->ResetDevice(device, token), "Set color device");
    checkStep(Media::CoCreateInstance(Media::CLSID_VideoProcessorMFT, &transform), "Create Video Processor MFT");
    std::shared_ptr<Media::Attributes> attributes;
    checkStep(transform->GetAttributes(&attributes), "Color MFT attributes");
    std::uint32_t aware = 0;
    checkStep(attributes->GetUINT32(Media::MF_SA_D3D11_AWARE, &aware), "Color MFT D3D11 awareness");
    if (aware == 0) {
        throw std::runtime_error("Color MFT does not support D3D11");
    }
    checkStep(attributes->SetUINT32(Media::MF_XVP_DISABLE_FRC, 1), "Disable color frame rate conversion");
    checkStep(attributes->SetUINT32(Media::MF_LOW_LATENCY, 1), "Low latency color conversion");
    checkStep(attributes->SetUINT32(Media::MF_XVP_CALLER_ALLOCATES_OUTPUT, 1), "GPU color output allocation");
    checkStep(transform->ProcessMessage(Media::MFT_MESSAGE_SET_D3D_MANAGER, deviceManager), "Set color D3D manager");
    checkStep(transform->SetInputType(0, colorType(width, height, Media::MFVideoFormat_NV12, Media::MFNominalRange_16_235),
                                      0),
              "Set color input type");
    checkStep(transform->SetOutputType(
                  0, colorType(width, height, Media::MFVideoFormat_ARGB32, Media::MFNominalRange_0_255), 0),
              "Set color output type");
    Gpu::Texture2DDesc desc;
    desc.Width = width;
    desc.Height = height;
    desc.Format = Gpu::DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.BindFlags = Gpu::D3D11_BIND_RENDER_TARGET | Gpu::D3D11_BIND_SHADER_RESOURCE;
    checkStep(device->CreateTexture2D(desc, nullptr, &bgraTexture), "Create color BGRA texture");
    checkStep(transform->ProcessMessage(Media::MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, nullptr), "Begin color MFT");
    checkStep(transform->ProcessMessage(Media::MFT_MESSAGE_NOTIFY_START_OF_STREAM, nullptr), "Start color MFT");
}

std::shared_ptr<Gpu::Texture2D> VideoProcessorMftConverter::Impl::prepareInput(const Nv12Image& picture,
                                                                               std::uint32_t* subresource) {
    if (picture.gpu) {
        if (picture.gpu->device != device || !picture.gpu->texture) {
            throw std::runtime_error("GPU NV12 frame belongs to a different device");
        }
        // The picture's own slice of the decoder's texture array.
        *subresource = picture.gpu->subresourceIndex;
        return picture.gpu->texture;
    }
    if (!uploadTexture) {
        Gpu::Texture2DDesc desc;
        desc.Width = width;
        desc.Height = height;
        desc.Format = Gpu::DXGI_FORMAT_NV12;
        checkStep(device->CreateTexture2D(desc, nullptr, &uploadTexture), "Create color NV12 upload texture");
    }
    context->UpdateSubresource(uploadTexture.get(), 0, nullptr, picture.pixels.data(), width, 0);
    *subresource = 0;
    return uploadTexture;
}

void VideoProcessorMftConverter::Impl::submit(const std::shared_ptr<Gpu::Texture2D>& input, std::uint32_t subresource,
                                              std::uint64_t timestampNs) {
    std::shared_ptr<Media::MediaBuffer> buffer;
    checkStep(Media::MFCreateDXGISurfaceBuffer(input, subresource, false, &buffer), "Wrap color NV12 surface");
    std::shared_ptr<Media::Sample> sample;
    checkStep(Media::MFCreateSample(&sample), "Create color sample");
    checkStep(sample->AddBuffer(buffer), "Attach color surface");
    checkStep(sample->SetSampleTime(static_cast<std::int64_t>(timestampNs / 100)), "Color sample time");
    checkStep(sample->SetSampleDuration(kSampleDuration), "Color sample duration");
    checkStep(transform->ProcessInput(0, sample, 0), "Submit color frame");
}

std::shared_ptr<Media::Sample> VideoProcessorMftConverter::Impl::receive() {
    std::shared_ptr<Media::Sample> sample;
    checkStep(Media::MFCreateSample(&sample), "Create GPU color output sample");
    std::shared_ptr<Media::MediaBuffer> buffer;
    checkStep(Media::MFCreateDXGISurfaceBuffer(bgraTexture, 0, false, &buffer), "Wrap color BGRA surface");
    checkStep(sample->AddBuffer(buffer), "Attach color BGRA surface");
    Media::OutputDataBuffer output;
    output.sample = sample;
    std::uint32_t status = 0;
    const Media::HRESULT hr = transform->ProcessOutput(0, std::span<Media::OutputDataBuffer>(&output, 1), &status);
    output.events.reset();
    checkStep(hr, "Receive GPU color frame");
    if (!output.sample) {
        throw std::runtime_error("Color MFT did not return an output sample");
    }
    return output.sample;
}

VideoProcessorMftConverter::VideoProcessorMftConverter(std::uint64_t size, LogFunction log,
                                                       std::shared_ptr<Gpu::Device> device, ColorClock clock)
    : impl_(std::make_unique<Impl>(device != nullptr)) {
    Impl& d = *impl_;
    d.width = nativeWidth(size);
    d.height = nativeHeight(size);
    d.log = std::move(log);
    d.clock = std::move(clock);
    d.lastStatistics = d.clock();
    validateNativeSize(size);
    d.openDevice(std::move(device));
    d.openTransform();
}

VideoProcessorMftConverter::~VideoProcessorMftConverter() = default;

const std::shared_ptr<Gpu::Texture2D>& VideoProcessorMftConverter::convertToTexture(const Nv12Image& picture) {
    Impl& d = *impl_;
    const bool sizeMatches = picture.width == d.width && picture.height == d.height;
    const bool bytesMatch = picture.gpu ? picture.pixels.empty()
                                        : picture.pixels.size() == std::uint64_t{d.width} * d.height * 3 / 2;
    if (!sizeMatches || !bytesMatch) {
        throw std::runtime_error("Invalid GPU NV12 image");
    }
    const auto t0 = d.clock();
    std::uint32_t subresource = 0;
    const std::shared_ptr<Gpu::Texture2D> input = d.prepareInput(picture, &subresource);
    const auto t1 = d.clock();
    d.submit(input, subresource, picture.timestampNs);
    const std::shared_ptr<Media::Sample> result = d.receive();
    const auto t2 = d.clock();
    std::shared_ptr<Media::MediaBuffer> produced;
    checkStep(result->GetBufferByIndex(0, &produced), "Read color output buffer");
    std::shared_ptr<Media::DxgiBuffer> dxgi;
    checkStep(Media::QueryInterface(produced, &dxgi), "Verify GPU color output");
    std::shared_ptr<Gpu::Texture2D> texture;
    checkStep(dxgi->GetResource(&texture), "Read GPU color texture");
    std::uint32_t index = 0;
    checkStep(dxgi->GetSubresourceIndex(&index), "Read color subresource");
    const Gpu::Texture2DDesc& desc = texture->desc();
    if (desc.Format != Gpu::DXGI_FORMAT_B8G8R8A8_UNORM || desc.Width < d.width || desc.Height < d.height) {
        throw std::runtime_error("Unexpected GPU color output format");
    }
    if (texture != d.bgraTexture || index != 0) {
        throw std::runtime_error("Color MFT did not honor caller-owned GPU output");
    }
    d.inputMs += millisecondsBetween(t0, t1);
    d.mftMs += millisecondsBetween(t1, t2);
    checkStep(d.device->GetDeviceRemovedReason(), "GPU color device health");
    d.verified = true;
    return d.bgraTexture;
}

void VideoProcessorMftConverter::Impl::logStatistics(std::chrono::steady_clock::time_point now) {
    if (now - lastStatistics < kStatisticsInterval) {
        return;
    }
    if (log && readbackCount > 0) {
        char line[256];
        std::snprintf(line, sizeof line,
                      "GPU color stages: uploadSubmitAvgMs=%.6f mftSubmitAvgMs=%.6f readbackWaitAndCopyAvgMs=%.6f",
                      inputMs / readbackCount, mftMs / readbackCount, readbackMs / readbackCount);
        log(line);
    }
    readbackCount = 0;
    inputMs = mftMs = readbackMs = 0;
    lastStatistics = now;
}

BgraImage VideoProcessorMftConverter::convertToBgra(const Nv12Image& picture) {
    Impl& d = *impl_;
    const std::shared_ptr<Gpu::Texture2D> texture = convertToTexture(picture);
    const auto t3 = d.clock();
    if (!d.readbackTexture) {
        Gpu::Texture2DDesc desc = texture->desc();
        desc.Usage = Gpu::D3D11_USAGE_STAGING;
        desc.BindFlags = 0;
        desc.CPUAccessFlags = Gpu::D3D11_CPU_ACCESS_READ;
        checkStep(d.device->CreateTexture2D(desc, nullptr, &d.readbackTexture),
                  "Create diagnostic color readback texture");
    }
    const Gpu::Box region{0, 0, 0, d.width, d.height, 1};
    d.context->CopySubresourceRegion(d.readbackTexture.get(), 0, 0, 0, 0, texture.get(), 0, &region);
    BgraImage image;
    image.width = d.width;
    image.height = d.height;
    image.timestampNs = picture.timestampNs;
    image.pixels.resize(std::size_t{d.width} * d.height * 4);
    {
        ScopedMap mapping(*d.context, *d.readbackTexture);
        Gpu::MappedSubresource mapped;
        checkStep(mapping.map(&mapped), "Read back GPU color frame");
        for (std::uint32_t row = 0; row < d.height; ++row) {
            std::memcpy(image.pixels.data() + std::size_t{row} * d.width * 4,
                        mapped.pData + std::uint64_t{mapped.RowPitch} * row, std::size_t{d.width} * 4);
        }
    }
    checkStep(d.device->GetDeviceRemovedReason(), "GPU color device health");
    const auto now = d.clock();
    d.readbackMs += millisecondsBetween(t3, now);
    ++d.readbackCount;
    d.logStatistics(now);
    d.verified = true;
    return image;
}

bool VideoProcessorMftConverter::verified() const {
    return impl_->verified;
}

std::uint32_t VideoProcessorMftConverter::width() const {
    return impl_->width;
}

std::uint32_t VideoProcessorMftConverter::height() const {
    return impl_->height;
}

const std::shared_ptr<Gpu::Device>& VideoProcessorMftConverter::device() const {
    return impl_->device;
}

}  // namespace VideoBackend::windows::video
