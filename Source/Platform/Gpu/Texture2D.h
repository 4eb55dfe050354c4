#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Platform/Gpu/Formats.h"

// A two-dimensional texture (possibly an array of slices) owned by a Platform::Gpu::Device.
// Its pixels live in system memory: every slice is stored row by row at the device's
// padded row pitch (NV12 chroma rows follow the luma rows at the same pitch), so a
// mapping hands out exactly that memory and a reader that ignores the pitch goes wrong.
// The texture holds its device, so the device outlives every texture made on it.
namespace Platform::Gpu {

class Device;

class Texture2D {
public:
    virtual ~Texture2D();
    Texture2D(const Texture2D&) = delete;
    Texture2D& operator=(const Texture2D&) = delete;

    void GetDesc(Texture2DDesc* desc) const { *desc = desc_; }
    const Texture2DDesc& desc() const { return desc_; }
    // The owning device; empty for a texture made outside a device (test doubles).
    std::shared_ptr<Device> GetDevice() const { return device_; }

    std::uint32_t rowPitch() const { return rowPitch_; }
    std::uint64_t rowBytes() const { return formatRowBytes(desc_.Format, desc_.Width); }
    std::uint32_t rowCount() const { return formatRowCount(desc_.Format, desc_.Height); }
    // Bytes of one array slice as stored (pitch x rows).
    std::uint64_t bytesPerSlice() const { return std::uint64_t{rowPitch_} * rowCount(); }
    // One slice's storage; null for a slice out of range. Callers hold the device lock.
    // The writable form first gives the texture storage of its own when a copy shares it.
    std::uint8_t* sliceData(std::uint32_t subresource);
    const std::uint8_t* sliceData(std::uint32_t subresource) const;
    // Writable storage of a one-slice texture that is about to be written whole: storage
    // shared with a copy is left to the copy without copying it first.
    std::uint8_t* sliceDataForOverwrite(std::uint32_t subresource);
    // Open mappings of one subresource (Map not yet balanced by Unmap).
    std::uint32_t mapCount(std::uint32_t subresource) const;

protected:
    Texture2D() = default;

private:
    friend class Device;
    friend class DeviceContext;

    Texture2D(std::shared_ptr<Device> device, const Texture2DDesc& desc, std::uint32_t rowPitch,
              std::shared_ptr<std::vector<std::uint8_t>> storage);

    Texture2DDesc desc_{};
    std::shared_ptr<Device> device_;
    // Ensures storage that no other texture shares: with its contents, or (keepContents
    // false) with whatever the spare buffer holds.
    void unshare(bool keepContents);

    std::uint32_t rowPitch_ = 0;
    // A copy of this texture into a staging texture of the same shape shares the storage
    // (DeviceContext::CopyResource); whichever is written first takes other storage.
    std::shared_ptr<std::vector<std::uint8_t>> storage_;
    // The staging texture's previous storage, taken back when this one must unshare.
    std::shared_ptr<std::vector<std::uint8_t>> spare_;
    std::vector<std::uint32_t> mapCounts_;
};

}  // namespace Platform::Gpu
