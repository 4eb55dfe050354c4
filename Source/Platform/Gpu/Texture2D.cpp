/*
 * Derives a texture's memory layout from its format and hands out slice pointers into one buffer.
 * Copies may share that buffer, so both writable accessors go through unshare first, while the
 * const one reads the shared bytes as they are.
 */
#include "Platform/Gpu/Texture2D.h"

#include "Platform/Gpu/Device.h"

namespace Platform::Gpu {

std::uint64_t formatRowBytes(DXGI_FORMAT format, std::uint32_t width) {
    return std::uint64_t{formatPixelBytes(format)} * width;
}

// NV12 adds half as many chroma rows: a height of 1080 gives 1620 rows.
std::uint32_t formatRowCount(DXGI_FORMAT format, std::uint32_t height) {
    return format == DXGI_FORMAT_NV12 ? height + height / 2 : height;
}

// For NV12 this is the luma size; a chroma row is equally long, since each two-byte pair covers
// two pixels. Unlisted formats give 0, and so zero row bytes.
std::uint32_t formatPixelBytes(DXGI_FORMAT format) {
    switch (format) {
    case DXGI_FORMAT_NV12:
        return 1;
    case DXGI_FORMAT_YUY2:
        return 2;
    case DXGI_FORMAT_R8G8B8A8_UNORM:
    case DXGI_FORMAT_B8G8R8A8_UNORM:
    case DXGI_FORMAT_AYUV:
        return 4;
    default:
        return 0;
    }
}

bool isYuvFormat(DXGI_FORMAT format) {
    return format == DXGI_FORMAT_NV12 || format == DXGI_FORMAT_YUY2 || format == DXGI_FORMAT_AYUV;
}

Texture2D::Texture2D(std::shared_ptr<Device> device, const Texture2DDesc& desc, std::uint32_t rowPitch,
                     std::shared_ptr<std::vector<std::uint8_t>> storage)
    : desc_(desc), device_(std::move(device)), rowPitch_(rowPitch), storage_(std::move(storage)),
      mapCounts_(desc.ArraySize, 0) {}

Texture2D::~Texture2D() {
    if (device_) {
        device_->KeepStorage(std::move(storage_));
        device_->KeepStorage(std::move(spare_));
    }
}

void Texture2D::unshare(bool keepContents) {
    if (storage_.use_count() <= 1) {
        return;
    }
    std::shared_ptr<std::vector<std::uint8_t>> own;
    // The spare is reused only when nothing else holds it and its size matches; otherwise writing
    // to it could change another texture.
    if (spare_ && spare_.use_count() == 1 && spare_->size() == storage_->size()) {
        own = std::move(spare_);
    } else {
        own = std::make_shared<std::vector<std::uint8_t>>(storage_->size());
    }
    spare_.reset();
    if (keepContents) {
        *own = *storage_;
    }
    // The other holder keeps the old buffer with its pixels unchanged.
    storage_ = std::move(own);
}

std::uint8_t* Texture2D::sliceData(std::uint32_t subresource) {
    if (subresource >= desc_.ArraySize || !storage_ || storage_->empty()) {
        return nullptr;
    }
    unshare(true);
    return storage_->data() + bytesPerSlice() * subresource;
}

std::uint8_t* Texture2D::sliceDataForOverwrite(std::uint32_t subresource) {
    if (subresource >= desc_.ArraySize || !storage_ || storage_->empty()) {
        return nullptr;
    }
    // With several slices the contents must be kept, because the buffer also holds the slices not
    // being overwritten.
    unshare(desc_.ArraySize != 1);
    return storage_->data() + bytesPerSlice() * subresource;
}

const std::uint8_t* Texture2D::sliceData(std::uint32_t subresource) const {
    if (subresource >= desc_.ArraySize || !storage_ || storage_->empty()) {
        return nullptr;
    }
    return storage_->data() + bytesPerSlice() * subresource;
}

std::uint32_t Texture2D::mapCount(std::uint32_t subresource) const {
    return subresource < mapCounts_.size() ? mapCounts_[subresource] : 0;
}

}  // namespace Platform::Gpu
