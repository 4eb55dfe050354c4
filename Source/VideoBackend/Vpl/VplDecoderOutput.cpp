// What the decoder trusts of a surface the library hands back, and how a picture is made
// from it: a leased GPU texture or a packed copy out of one of the decoder's own surfaces.

#include <cstring>
#include <functional>
#include <stdexcept>

#include "VideoBackend/Color/ChromaLayout.h"
#include "VplDecoderImpl.h"
#include "VplHelpers.h"
#include "VplPlatform.h"

namespace VideoBackend::windows::video {

namespace {

[[noreturn]] void invalidLayout() { throw std::runtime_error("Invalid oneVPL decoded pixel layout"); }

// True when `rows` rows of `rowBytes`, `pitch` apart from `start`, lie inside `buffer`.
bool rowsFit(const std::vector<std::uint8_t>& buffer, const std::uint8_t* start, std::uint64_t pitch,
             std::uint64_t rows, std::uint64_t rowBytes) {
    const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
    const auto first = reinterpret_cast<std::uintptr_t>(start);
    if (first < begin || first - begin > buffer.size()) return false;
    if (rows == 0) return true;
    return (first - begin) + pitch * (rows - 1) + rowBytes <= buffer.size();
}

}  // namespace

VplDecoder::Impl::Lease VplDecoder::Impl::lease(mfxFrameSurface1* surface) {
    if (surface == nullptr || surface->FrameInterface == nullptr || surface->FrameInterface->Release == nullptr) {
        return {};
    }
    // The deleter holds the decoder: a picture kept by the renderer keeps the session.
    return Lease(surface, [owner = shared_from_this()](mfxFrameSurface1* leased) {
        leased->FrameInterface->Release(leased);
    });
}

Nv12Image VplDecoder::Impl::takeOutput(mfxFrameSurface1& surface, mfxSyncPoint syncPoint, const Lease& leased,
                                       const std::stop_token& stop, Clock::time_point deadline) {
    syncVplOperation(session, syncPoint, stop, deadline);
    checkOutput(surface);
    const auto entry = pending.find(surface.Data.TimeStamp);
    if (entry == pending.end()) throw std::runtime_error("oneVPL output timestamp does not match an input picture");

    Nv12Image picture;
    picture.width = width;
    picture.height = height;
    picture.timestampNs = entry->second;
    picture.hardware = true;
    picture.chroma = format.chroma;
    picture.codec = "h265";
    pending.erase(entry);
    if (gpuOutput) {
        attachGpuPicture(surface, leased, picture);
    } else {
        copyPixels(surface, picture);
    }
    return picture;
}

void VplDecoder::Impl::checkOutput(const mfxFrameSurface1& surface) const {
    const mfxFrameInfo& info = surface.Info;
    if (info.FourCC != vplFourCc(format.chroma) || info.ChromaFormat != vplChromaFormat(format.chroma) ||
        info.CropW != width || info.CropH != height || info.CropX != 0 || info.CropY != 0 ||
        surface.Data.Corrupted != 0) {
        throw std::runtime_error("oneVPL decoded output format/corruption mismatch");
    }
}

void VplDecoder::Impl::attachGpuPicture(mfxFrameSurface1& surface, const Lease& leased, Nv12Image& picture) const {
    if (!leased || surface.FrameInterface->GetNativeHandle == nullptr) {
        throw std::runtime_error("oneVPL native surface lease unavailable");
    }
    mfxHDL handle = nullptr;
    mfxResourceType type{};
    checkVplStatus(surface.FrameInterface->GetNativeHandle(&surface, &handle, &type), "oneVPL native GPU texture");
    if (type != kVplNativeTextureType || handle == nullptr) {
        throw std::runtime_error("oneVPL native output is not D3D11");
    }
    // Only a dispatcher that was given the stand-in device (kVplCpuDeviceEntryPoint)
    // reaches this point, and its native resources are that device's textures.
    auto* texture = static_cast<Platform::Gpu::Texture2D*>(handle);
    const Platform::Gpu::Texture2DDesc& desc = texture->desc();
    if (texture->GetDevice() != device || desc.Format != chromaTextureFormat(format.chroma) || desc.ArraySize != 1 ||
        desc.Width < width || desc.Height < height) {
        throw std::runtime_error("oneVPL GPU surface differs from renderer device/format");
    }
    auto frame = std::make_shared<GpuNv12Frame>();
    frame->device = device;
    // The library owns the texture; it lives as long as the surface stays leased.
    frame->texture = std::shared_ptr<Platform::Gpu::Texture2D>(leased, texture);
    frame->subresourceIndex = 0;
    frame->keepAlive = leased;
    picture.gpu = std::move(frame);
}

void VplDecoder::Impl::copyPixels(const mfxFrameSurface1& surface, Nv12Image& picture) const {
    // Only the decoder's own pool surfaces are read: their buffers bound every row.
    const VplSystemSurface* owner = nullptr;
    for (const auto& pooled : surfacePool) {
        if (&pooled->surface == &surface) owner = pooled.get();
    }
    if (owner == nullptr) invalidLayout();

    const bool packed444 = format.chroma == ChromaFormat::Chroma444;
    const std::uint64_t rowBytes = std::uint64_t{width} * bytesPerPixel(format.chroma);
    const std::uint64_t pitch = surface.Data.Pitch;
    const std::uint8_t* source = packed444 ? surface.Data.V : surface.Data.Y;
    if (source == nullptr || pitch < rowBytes || !rowsFit(owner->buffer, source, pitch, height, rowBytes)) {
        invalidLayout();
    }
    picture.pixels.resize(frameByteSize(width, height, format.chroma));
    for (std::uint32_t row = 0; row < height; ++row) {
        std::memcpy(picture.pixels.data() + rowBytes * row, source + pitch * row, rowBytes);
    }
    if (format.chroma != ChromaFormat::Chroma420) return;

    const std::uint8_t* chroma = surface.Data.UV;
    if (chroma == nullptr) throw std::runtime_error("Missing oneVPL UV plane");
    if (!rowsFit(owner->buffer, chroma, pitch, height / 2, width)) invalidLayout();
    for (std::uint32_t row = 0; row < height / 2; ++row) {
        std::memcpy(picture.pixels.data() + std::uint64_t{width} * (height + row), chroma + pitch * row, width);
    }
}

}  // namespace VideoBackend::windows::video
