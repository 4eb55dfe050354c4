#pragma once

#include <cstdint>
#include <memory>

#include "Platform/Gpu/Formats.h"
#include "Platform/Gpu/GpuResult.h"

// The immediate context of a stand-in device: copies into, between and out of textures.
// Every call takes the device lock. Where Direct3D's call returns nothing, this one
// returns E_INVALIDARG for what Direct3D would drop (a slice out of range, formats or
// sizes that differ) and copies nothing.
namespace Platform::Gpu {

class Device;
class Texture2D;
class VideoContext;

enum D3D11_MAP : std::uint32_t {
    D3D11_MAP_READ = 1,
    D3D11_MAP_WRITE = 2,
    D3D11_MAP_READ_WRITE = 3,
};

struct MappedSubresource {
    std::uint8_t* pData = nullptr;
    std::uint32_t RowPitch = 0;
    std::uint32_t DepthPitch = 0;
};

class DeviceContext {
public:
    explicit DeviceContext(Device& device) : device_(device) {}

    // `box` must be null (whole subresource); rows are read at `rowPitch`.
    HRESULT UpdateSubresource(Texture2D* destination, std::uint32_t subresource, const Box* box, const void* data,
                              std::uint32_t rowPitch, std::uint32_t depthPitch);
    HRESULT CopyResource(Texture2D* destination, Texture2D* source);
    // (x, y) and the box must lie on the format's sample grid (even for NV12 and YUY2).
    HRESULT CopySubresourceRegion(Texture2D* destination, std::uint32_t destinationSubresource, std::uint32_t x,
                                  std::uint32_t y, std::uint32_t z, Texture2D* source,
                                  std::uint32_t sourceSubresource, const Box* box);
    // Staging textures only, with the matching CPU access.
    HRESULT Map(Texture2D* texture, std::uint32_t subresource, D3D11_MAP type, std::uint32_t flags,
                MappedSubresource* mapped);
    void Unmap(Texture2D* texture, std::uint32_t subresource);
    void Flush() {}

    HRESULT QueryVideoContext(std::shared_ptr<VideoContext>* video);

private:
    Device& device_;
};

}  // namespace Platform::Gpu
