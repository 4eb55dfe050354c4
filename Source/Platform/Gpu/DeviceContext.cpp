/*
 * Uploads, copies and maps textures for the device's immediate context, working directly on their
 * memory. Each method here takes the device's recursive lock before it looks at its arguments, so
 * calls from several threads run one after another. A readback runs CopyResource into a staging
 * texture, then Map, then Unmap. CopyResource may leave both textures sharing one buffer, so code
 * that only reads goes through the const sliceData to keep it shared. The counts that Map and
 * Unmap maintain tell CopyResource when a buffer must stay in place.
 */
#include "Platform/Gpu/DeviceContext.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "Platform/Gpu/Device.h"
#include "Platform/Gpu/Texture2D.h"

namespace Platform::Gpu {
namespace {

// Usage, bind flags and CPU access are left out on purpose of the comparison: a default texture
// and the staging texture it is read back through differ in exactly those.
bool sameShape(const Texture2DDesc& a, const Texture2DDesc& b) {
    return a.Format == b.Format && a.Width == b.Width && a.Height == b.Height && a.ArraySize == b.ArraySize &&
           a.MipLevels == b.MipLevels;
}

// Copies rows [top, bottom) x bytes [leftByte, rightByte) of one plane.
void copyPlaneRows(std::uint8_t* destination, std::uint32_t destinationPitch, std::uint32_t destinationTop,
                   std::uint64_t destinationLeftByte, const std::uint8_t* source, std::uint32_t sourcePitch,
                   std::uint32_t top, std::uint32_t bottom, std::uint64_t leftByte, std::uint64_t rightByte) {
    for (std::uint32_t row = top; row < bottom; ++row) {
        // Source rows are absolute and destination rows relative to top: with top 4 and
        // destinationTop 10, row 4 lands on row 10 and row 5 on row 11. Widening the pitch to 64
        // bits keeps the offset from wrapping.
        std::memcpy(destination + std::uint64_t{destinationPitch} * (destinationTop + row - top) + destinationLeftByte,
                    source + std::uint64_t{sourcePitch} * row + leftByte, rightByte - leftByte);
    }
}

}  // namespace

// Replaces one whole subresource, so a box is refused and depthPitch plays no part. A rowPitch
// larger than the packed row is fine; the extra source bytes are skipped.
HRESULT DeviceContext::UpdateSubresource(Texture2D* destination, std::uint32_t subresource, const Box* box,
                                         const void* data, std::uint32_t rowPitch, std::uint32_t depthPitch) {
    (void)depthPitch;
    std::lock_guard guard(device_.lock());
    if (destination == nullptr || data == nullptr || box != nullptr || rowPitch < destination->rowBytes()) {
        return E_INVALIDARG;
    }
    std::uint8_t* target = destination->sliceData(subresource);
    if (target == nullptr) {
        return E_INVALIDARG;
    }
    const auto* source = static_cast<const std::uint8_t*>(data);
    copyPlaneRows(target, destination->rowPitch(), 0, 0, source, rowPitch, 0, destination->rowCount(), 0,
                  destination->rowBytes());
    return S_OK;
}

HRESULT DeviceContext::CopyResource(Texture2D* destination, Texture2D* source) {
    std::lock_guard guard(device_.lock());
    if (destination == nullptr || source == nullptr || destination == source ||
        !sameShape(destination->desc(), source->desc())) {
        return E_INVALIDARG;
    }
    // Into a staging texture of the same layout the copy shares the storage: a picture
    // already in memory is not copied again to be mapped. Whichever is written first
    // takes other storage (the staging texture's previous one when it is free).
    const bool samePitch = destination->rowPitch() == source->rowPitch();
    // A mapped caller holds a raw pointer into the current buffer, so one open mapping on any
    // subresource rules out swapping the buffer and forces the copy below.
    const bool unmapped = std::all_of(destination->mapCounts_.begin(), destination->mapCounts_.end(),
                                      [](std::uint32_t count) { return count == 0; });
    if (destination->desc().Usage == D3D11_USAGE_STAGING && samePitch && unmapped && source->storage_) {
        if (destination->storage_ != source->storage_) {
            // A count of 1 means the staging texture alone held its old buffer. If the source
            // holds A and the staging texture B, both end up with A and B becomes the source's
            // spare. A buffer with other holders is not handed over, since they still use it.
            if (destination->storage_.use_count() == 1) {
                source->spare_ = std::move(destination->storage_);
            }
            destination->storage_ = source->storage_;
        }
        return S_OK;
    }
    // The const pointer selects the const sliceData, so reading the source does not make it give
    // up shared storage.
    const Texture2D* from = source;
    for (std::uint32_t slice = 0; slice < source->desc().ArraySize; ++slice) {
        // Just rowBytes of each row are copied, so the two pitches may differ and padding in the
        // destination keeps its old content.
        copyPlaneRows(destination->sliceData(slice), destination->rowPitch(), 0, 0, from->sliceData(slice),
                      source->rowPitch(), 0, source->rowCount(), 0, source->rowBytes());
    }
    return S_OK;
}

HRESULT DeviceContext::CopySubresourceRegion(Texture2D* destination, std::uint32_t destinationSubresource,
                                             std::uint32_t x, std::uint32_t y, std::uint32_t z, Texture2D* source,
                                             std::uint32_t sourceSubresource, const Box* box) {
    std::lock_guard guard(device_.lock());
    if (destination == nullptr || source == nullptr || z != 0 ||
        destination->desc().Format != source->desc().Format) {
        return E_INVALIDARG;
    }
    std::uint8_t* target = destination->sliceData(destinationSubresource);
    const std::uint8_t* from = static_cast<const Texture2D*>(source)->sliceData(sourceSubresource);
    // Copying within one subresource is refused, as memcpy does not allow overlapping ranges; two
    // different slices of one texture are accepted.
    if (target == nullptr || from == nullptr || (destination == source && destinationSubresource == sourceSubresource)) {
        return E_INVALIDARG;
    }
    const Texture2DDesc& desc = source->desc();
    const Box region = box ? *box : Box{0, 0, 0, desc.Width, desc.Height, 1};
    const bool subsampledRows = desc.Format == DXGI_FORMAT_NV12;
    const bool pairedColumns = desc.Format == DXGI_FORMAT_NV12 || desc.Format == DXGI_FORMAT_YUY2;
    // Right and bottom are exclusive. The empty-box tests come first so that the subtractions
    // after them cannot wrap, and the sums are 64-bit because x = 4294967295 plus a width of 2
    // would wrap to 1. ORing the edges tests them for oddness together: left 2, right 7 and x 4
    // give 7, whose low bit refuses the copy.
    if (region.left >= region.right || region.top >= region.bottom || region.right > desc.Width ||
        region.bottom > desc.Height || std::uint64_t{x} + (region.right - region.left) > destination->desc().Width ||
        std::uint64_t{y} + (region.bottom - region.top) > destination->desc().Height ||
        (pairedColumns && ((region.left | region.right | x) & 1)) ||
        (subsampledRows && ((region.top | region.bottom | y) & 1))) {
        return E_INVALIDARG;
    }
    const std::uint32_t pixelBytes = formatPixelBytes(desc.Format);
    copyPlaneRows(target, destination->rowPitch(), y, std::uint64_t{x} * pixelBytes, from, source->rowPitch(),
                  region.top, region.bottom, std::uint64_t{region.left} * pixelBytes,
                  std::uint64_t{region.right} * pixelBytes);
    if (subsampledRows) {
        const std::uint32_t destinationChroma = destination->desc().Height;
        // The chroma plane starts after each texture's own Height luma rows. It has half the rows,
        // but a Cb Cr pair takes two bytes for two pixels, so columns serve as byte offsets
        // unhalved. Columns 4 to 8 and rows 2 to 6 copied to y = 10 take chroma bytes 4 to 8 of
        // rows 1 to 3 and write from chroma row 5.
        copyPlaneRows(target + std::uint64_t{destination->rowPitch()} * destinationChroma, destination->rowPitch(),
                      y / 2, x, from + std::uint64_t{source->rowPitch()} * desc.Height, source->rowPitch(),
                      region.top / 2, region.bottom / 2, region.left, region.right);
    }
    return S_OK;
}

HRESULT DeviceContext::Map(Texture2D* texture, std::uint32_t subresource, D3D11_MAP type, std::uint32_t flags,
                           MappedSubresource* mapped) {
    (void)flags;
    std::lock_guard guard(device_.lock());
    if (texture == nullptr || mapped == nullptr || texture->desc().Usage != D3D11_USAGE_STAGING) {
        return E_INVALIDARG;
    }
    const std::uint32_t access = texture->desc().CPUAccessFlags;
    // The type is tested as bits, so one that carries both read and write needs both CPU access
    // flags on the texture.
    if (((type & D3D11_MAP_READ) && !(access & D3D11_CPU_ACCESS_READ)) ||
        ((type & D3D11_MAP_WRITE) && !(access & D3D11_CPU_ACCESS_WRITE))) {
        return E_INVALIDARG;
    }
    // A mapping for reading leaves shared storage shared.
    std::uint8_t* data = type == D3D11_MAP_READ
                             ? const_cast<std::uint8_t*>(static_cast<const Texture2D*>(texture)->sliceData(subresource))
                             : texture->sliceData(subresource);
    // Returning before the counts change means that a failed Map leaves nothing to unmap.
    if (data == nullptr) {
        return E_INVALIDARG;
    }
    texture->mapCounts_[subresource]++;
    device_.counters().openMappings++;
    mapped->pData = data;
    mapped->RowPitch = texture->rowPitch();
    mapped->DepthPitch = static_cast<std::uint32_t>(texture->bytesPerSlice());
    return S_OK;
}

// Mappings of a subresource are counted, so two Maps need two Unmaps before CopyResource may swap
// the buffer again. A surplus call is ignored; otherwise the unsigned count would wrap and the
// texture would look mapped from then on.
void DeviceContext::Unmap(Texture2D* texture, std::uint32_t subresource) {
    std::lock_guard guard(device_.lock());
    if (texture != nullptr && subresource < texture->mapCounts_.size() && texture->mapCounts_[subresource] > 0) {
        texture->mapCounts_[subresource]--;
        device_.counters().openMappings--;
    }
}

}  // namespace Platform::Gpu
