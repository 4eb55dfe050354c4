// The H.264 decoder's pictures on the GPU: output samples kept alive with their textures.
#include <stdexcept>

#include "Platform/Gpu/Formats.h"
#include "Platform/Media/Objects/DxgiBuffer.h"
#include "Platform/Media/Objects/QueryInterface.h"
#include "VideoBackend/Color/CheckStep.h"
#include "H264Decoder.h"

namespace VideoBackend::windows::video {

using namespace Platform::Media;
namespace Gpu = Platform::Gpu;

namespace {

constexpr std::uint32_t kDeviceFlags = 0x820;  // video support and BGRA support
// 64 MiB, compared with the NV12 size of one surface: 1920x1088 needs 1920 * 1088 * 3 / 2 =
// 3133440 bytes.
constexpr std::uint64_t kMaxSurfaceBytes = 0x4000000;

// Keeps one output sample, and Media Foundation, alive for a GPU picture.
struct SampleHold {
    std::shared_ptr<Sample> sample;
    std::shared_ptr<FrameMediaLifetime> lifetime;
};

}  // namespace

// Binds the existing transform_ to a GPU device, so the transform must have been created first.
// The order matters: the device is chosen and checked, placed in the device manager, and the
// manager is handed to the transform last.
void H264Decoder::Impl::attachGpu() {
    if (output_ == DecoderOutput::Gpu && !mediaLifetime_) {
        mediaLifetime_ = std::make_shared<FrameMediaLifetime>();
    }
    if (beforeHardwareUse_) {
        beforeHardwareUse_();
    }
    // With a renderer device present, decoder and renderer share it, so decoded textures can be
    // used there without crossing devices. Otherwise the decoder makes a device of its own.
    if (!rendererDevice_) {
        checkStep(Gpu::D3D11CreateDevice(kDeviceFlags, &decoderDevice_, &context_), "Create H264 decoder D3D11 device");
    } else {
        decoderDevice_ = rendererDevice_;
        context_ = decoderDevice_->GetImmediateContext();
    }
    std::shared_ptr<Gpu::DxgiDevice> dxgi;
    checkStep(decoderDevice_->QueryDxgiDevice(&dxgi), "Query H264 decoder DXGI device");
    std::shared_ptr<Gpu::Adapter> adapter;
    checkStep(dxgi->GetAdapter(&adapter), "Read H264 decoder adapter");
    // Covers a query that succeeds but yields no adapter; the null pointer is turned into a
    // failure code before it is used.
    checkStep(adapter ? S_OK : E_NOINTERFACE, "Query H264 decoder adapter");
    Gpu::AdapterDesc1 desc;
    checkStep(adapter->GetDesc1(&desc), "Read H264 decoder adapter description");
    if ((desc.Flags & Gpu::DXGI_ADAPTER_FLAG_SOFTWARE) != 0) {
        throw std::runtime_error("H264 decoder requires a hardware GPU");
    }
    adapterDescription_ = desc.Description;
    std::shared_ptr<Gpu::Multithread> multithread;
    checkStep(decoderDevice_->QueryMultithread(&multithread), "H264 decoder multithread protection");
    // The immediate context is not thread-safe by itself, and the transform works on the same
    // device as this class and possibly the renderer.
    multithread->SetMultithreadProtected(true);
    std::uint32_t resetToken = 0;
    checkStep(MFCreateDXGIDeviceManager(&resetToken, &deviceManager_), "Create H264 decoder device manager");
    // The manager accepts a device together with the token it issued on creation.
    checkStep(deviceManager_->ResetDevice(decoderDevice_, resetToken), "Set H264 decoder GPU");
    std::shared_ptr<Attributes> attributes;
    checkStep(transform_->GetAttributes(&attributes), "H264 decoder attributes");
    std::uint32_t aware = 0;
    checkStep(attributes->GetUINT32(MF_SA_D3D11_AWARE, &aware), "H264 decoder D3D11 awareness");
    if (aware == 0) {
        throw std::runtime_error("H264 decoder does not support D3D11");
    }
    checkStep(transform_->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, deviceManager_), "Set H264 decoder D3D manager");
}

// Checks one output sample's texture, then either hands it out on the GPU or copies it to memory.
// The hardware mark is set last, so a failure on the way does not set it.
void H264Decoder::Impl::readHardware(const std::shared_ptr<Sample>& sample, Nv12Image& picture) {
    std::shared_ptr<MediaBuffer> buffer;
    checkStep(sample->GetBufferByIndex(0, &buffer), "Get hardware decoded buffer");
    std::shared_ptr<DxgiBuffer> dxgi;
    checkStep(QueryInterface(buffer, &dxgi), "Verify H264 hardware DXGI output");
    std::shared_ptr<Gpu::Texture2D> texture;
    checkStep(dxgi->GetResource(&texture), "Get H264 decoder GPU texture");
    std::uint32_t slice = 0;
    checkStep(dxgi->GetSubresourceIndex(&slice), "Get H264 decoder texture index");
    const Gpu::Texture2DDesc& desc = texture->desc();
    // The surface may be larger than the coded size, as decoders align their textures, but not
    // smaller. The single mip level also lets the array slice serve directly as the subresource
    // index. Widening to 64 bits keeps the size product from wrapping.
    if (desc.Format != Gpu::DXGI_FORMAT_NV12 || (desc.BindFlags & Gpu::D3D11_BIND_DECODER) == 0 ||
        desc.MipLevels != 1 || desc.SampleCount != 1 || slice >= desc.ArraySize || desc.Width < codedWidth_ ||
        desc.Height < codedHeight_ || std::uint64_t{desc.Width} * desc.Height * 3 / 2 > kMaxSurfaceBytes) {
        throw std::runtime_error("Invalid H264 hardware decoder surface");
    }
    checkStep(decoderDevice_->GetDeviceRemovedReason(), "H264 decoder GPU health");
    if (output_ == DecoderOutput::Gpu) {
        auto frame = std::make_shared<GpuNv12Frame>();
        frame->device = decoderDevice_;
        frame->texture = texture;
        frame->subresourceIndex = slice;
        // The texture slice belongs to the transform's output sample. Holding the sample with the
        // frame keeps the slice from being reused for a later picture while this one is still in
        // use.
        auto hold = std::make_shared<SampleHold>(SampleHold{sample, mediaLifetime_});
        frame->keepAlive = hold;
        // Checked before the frame is stored, so a lost device leaves picture.gpu untouched.
        checkStep(decoderDevice_->GetDeviceRemovedReason(), "Retain H264 decoder GPU frame");
        picture.gpu = std::move(frame);
    } else {
        readBack(*texture, slice, picture);
    }
    picture.hardware = true;
}

void H264Decoder::Impl::readBack(Gpu::Texture2D& texture, std::uint32_t slice, Nv12Image& picture) {
    const Gpu::Texture2DDesc& source = texture.desc();
    // The staging texture is kept between pictures and rebuilt when the surface size changes.
    if (!staging_ || stagingWidth_ != source.Width || stagingHeight_ != source.Height) {
        Gpu::Texture2DDesc desc = source;
        // One slice is copied at a time, so the array shrinks to one. A staging texture may not
        // have bind flags, so the decoder flag taken over from the source must go.
        desc.ArraySize = 1;
        desc.Usage = Gpu::D3D11_USAGE_STAGING;
        desc.BindFlags = 0;
        desc.CPUAccessFlags = Gpu::D3D11_CPU_ACCESS_READ;
        desc.MiscFlags = 0;
        // Dropped before the new one is made, so after a failed creation the null pointer forces
        // another attempt, whatever the stored sizes say.
        staging_.reset();
        checkStep(decoderDevice_->CreateTexture2D(desc, nullptr, &staging_), "Create H264 NV12 readback");
        stagingWidth_ = source.Width;
        stagingHeight_ = source.Height;
    }
    context_->CopySubresourceRegion(staging_.get(), 0, 0, 0, 0, &texture, slice, nullptr);
    Gpu::MappedSubresource mapped;
    // Mapping without the do-not-wait flag blocks until the GPU has finished the copy.
    checkStep(context_->Map(staging_.get(), 0, Gpu::D3D11_MAP_READ, 0, &mapped), "Read H264 hardware NV12");
    try {
        // The chroma plane follows the full texture height, not the picture height: with a pitch
        // of 2048 and 1088 rows it starts at byte 2228224.
        copyNv12(picture, mapped.pData, mapped.RowPitch, stagingHeight_);
    } catch (...) {
        // The staging texture is reused, and it must not stay mapped when the next picture is
        // copied into it.
        context_->Unmap(staging_.get(), 0);
        throw;
    }
    context_->Unmap(staging_.get(), 0);
    checkStep(decoderDevice_->GetDeviceRemovedReason(), "H264 decoder GPU readback health");
}

}  // namespace VideoBackend::windows::video
