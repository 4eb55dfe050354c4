#pragma once

#include <cstdint>
#include <memory>

#include "Platform/Gpu/Device.h"
#include "Platform/Gpu/Formats.h"
#include "Platform/Gpu/Texture2D.h"
#include "GpuVideoFrame.h"

namespace ShareScreen {

// A picture in one slice of a texture. Decoder textures are padded to the codec's block
// size, so the overrides give the picture size when it is smaller (0: the texture's).
class D3D11VideoFrame : public IGpuVideoFrame {
public:
    explicit D3D11VideoFrame(std::shared_ptr<Platform::Gpu::Texture2D> texture, std::int32_t subresourceIndex = 0,
                             std::shared_ptr<void> keepAlive = {}, std::int32_t widthOverride = 0,
                             std::int32_t heightOverride = 0);

    std::uint32_t Width() const override;
    std::uint32_t Height() const override;
    GpuFramePixelFormat PixelFormat() const override;

    std::shared_ptr<Platform::Gpu::Texture2D> texture;
    Platform::Gpu::Texture2DDesc desc{};
    std::int32_t subresourceIndex = 0;
    // Whatever owns the texture (the decoder's picture record) lives as long as the frame.
    std::shared_ptr<void> keepAlive;
    std::int32_t widthOverride = 0;
    std::int32_t heightOverride = 0;
};

GpuFramePixelFormat PixelFormatOf(Platform::Gpu::DXGI_FORMAT format);

class D3D11VideoDevice : public IGpuVideoDevice {
public:
    explicit D3D11VideoDevice(std::shared_ptr<Platform::Gpu::Device> gpuDevice) : device(std::move(gpuDevice)) {}

    std::shared_ptr<Platform::Gpu::Device> device;
};

}  // namespace ShareScreen
