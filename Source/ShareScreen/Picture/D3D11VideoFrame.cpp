// A picture in one slice of a texture, and the pixel formats of textures.
#include "D3D11VideoFrame.h"

namespace ShareScreen {

D3D11VideoFrame::D3D11VideoFrame(std::shared_ptr<Platform::Gpu::Texture2D> frameTexture, std::int32_t subresource,
                                 std::shared_ptr<void> owner, std::int32_t width, std::int32_t height)
    : texture(std::move(frameTexture)),
      subresourceIndex(subresource),
      keepAlive(std::move(owner)),
      widthOverride(width),
      heightOverride(height) {
    // Without a texture desc keeps its defaults, and the size then comes from the overrides alone.
    if (texture) {
        texture->GetDesc(&desc);
    }
}

std::uint32_t D3D11VideoFrame::Width() const {
    return widthOverride != 0 ? static_cast<std::uint32_t>(widthOverride) : desc.Width;
}

std::uint32_t D3D11VideoFrame::Height() const {
    // A 1920x1088 texture with heightOverride 1080 reports 1080; with 0 it reports 1088.
    return heightOverride != 0 ? static_cast<std::uint32_t>(heightOverride) : desc.Height;
}

GpuFramePixelFormat D3D11VideoFrame::PixelFormat() const {
    return PixelFormatOf(desc.Format);
}

GpuFramePixelFormat PixelFormatOf(Platform::Gpu::DXGI_FORMAT format) {
    switch (format) {
        case Platform::Gpu::DXGI_FORMAT_NV12:
            return GpuFramePixelFormat::Nv12;
        case Platform::Gpu::DXGI_FORMAT_AYUV:
            return GpuFramePixelFormat::Ayuv;
        case Platform::Gpu::DXGI_FORMAT_YUY2:
            return GpuFramePixelFormat::Yuy2;
        // Every format not listed above is reported as Bgra, so this answer alone does not prove a
        // BGRA texture. Code that depends on the exact layout has to compare the DXGI format, as
        // the NV12 converter does.
        default:
            return GpuFramePixelFormat::Bgra;
    }
}

}  // namespace ShareScreen
