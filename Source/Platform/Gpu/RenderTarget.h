#pragma once

#include <array>
#include <memory>

#include "Platform/Gpu/GpuResult.h"

// Render-target views: what a context draws into. The stand-in draws nothing but clears.
namespace Platform::Gpu {

class Device;
class Texture2D;

class RenderTargetView {
public:
    explicit RenderTargetView(std::shared_ptr<Texture2D> texture) : texture_(std::move(texture)) {}
    const std::shared_ptr<Texture2D>& texture() const { return texture_; }

private:
    std::shared_ptr<Texture2D> texture_;
};

// E_INVALIDARG unless the texture is a BGRA or RGBA render target of `device`.
HRESULT CreateRenderTargetView(Device& device, const std::shared_ptr<Texture2D>& texture,
                               std::shared_ptr<RenderTargetView>* view);

// Fills slice 0 of the view's texture with the colour (red, green, blue, alpha from 0 to 1).
void ClearRenderTargetView(Device& device, RenderTargetView* view, const std::array<float, 4>& rgba);

}  // namespace Platform::Gpu
