/*
 * Makes render-target views over BGRA or RGBA textures and clears them by writing pixels in system
 * memory under the device lock. The format check at creation matters later: the clear writes four
 * bytes a pixel and only tells the two channel orders apart.
 */
#include "Platform/Gpu/RenderTarget.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "Platform/Gpu/Device.h"
#include "Platform/Gpu/Texture2D.h"

namespace Platform::Gpu {
namespace {

// Clamping first keeps the rounded product within a byte: 0.5 gives 127.5, which lround takes to
// 128, and 1.7 gives 255.
std::uint8_t unorm8(float value) {
    return static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0f, 1.0f) * 255.0f));
}

}  // namespace

HRESULT CreateRenderTargetView(Device& device, const std::shared_ptr<Texture2D>& texture,
                               std::shared_ptr<RenderTargetView>* view) {
    if (view == nullptr || !texture || texture->GetDevice().get() != &device ||
        (texture->desc().BindFlags & D3D11_BIND_RENDER_TARGET) == 0 ||
        (texture->desc().Format != DXGI_FORMAT_B8G8R8A8_UNORM && texture->desc().Format != DXGI_FORMAT_R8G8B8A8_UNORM)) {
        return E_INVALIDARG;
    }
    *view = std::make_shared<RenderTargetView>(texture);
    return S_OK;
}

void ClearRenderTargetView(Device& device, RenderTargetView* view, const std::array<float, 4>& rgba) {
    if (view == nullptr) {
        return;
    }
    std::lock_guard guard(device.lock());
    Texture2D& texture = *view->texture();
    const bool bgra = texture.desc().Format == DXGI_FORMAT_B8G8R8A8_UNORM;
    // Red and blue trade places for BGRA, so opaque red {1, 0, 0, 1} is stored as 0, 0, 255, 255.
    const std::array<std::uint8_t, 4> pixel{unorm8(bgra ? rgba[2] : rgba[0]), unorm8(rgba[1]),
                                            unorm8(bgra ? rgba[0] : rgba[2]), unorm8(rgba[3])};
    std::uint8_t* slice = texture.sliceData(0);
    for (std::uint32_t row = 0; row < texture.rowCount(); ++row) {
        // Rows advance by the pitch, so padding after the last pixel stays untouched.
        std::uint8_t* line = slice + std::uint64_t{texture.rowPitch()} * row;
        for (std::uint32_t column = 0; column < texture.desc().Width; ++column) {
            std::copy(pixel.begin(), pixel.end(), line + std::uint64_t{column} * 4);
        }
    }
}

}  // namespace Platform::Gpu
