#pragma once

#include <cstdint>
#include <memory>

#include "Platform/Gpu/Device.h"
#include "Platform/Gpu/Direct2D.h"

namespace VideoBackend::windows::video {

// Direct2D's high-quality cubic scale of BGRA textures from one fixed size to another,
// on the host colour converter's device. An input that is not bound as a shader
// resource is first copied into a compatible texture, since Direct2D cannot draw it.
class CubicScaler {
public:
    // Throws std::runtime_error with the failing step.
    CubicScaler(std::shared_ptr<Platform::Gpu::Device> device, std::uint32_t sourceWidth, std::uint32_t sourceHeight,
                std::uint32_t targetWidth, std::uint32_t targetHeight);
    ~CubicScaler();
    CubicScaler(const CubicScaler&) = delete;
    CubicScaler& operator=(const CubicScaler&) = delete;

    // The scaled picture, in the scaler's own output texture (valid until the next call).
    std::shared_ptr<Platform::Gpu::Texture2D> scale(const std::shared_ptr<Platform::Gpu::Texture2D>& input);
    // The latest input needed the compatibility copy.
    bool inputNeededCopy() const { return inputCopied_; }

private:
    std::shared_ptr<Platform::Gpu::DeviceContext> context_;
    std::shared_ptr<Platform::Gpu::Device> device_;
    std::shared_ptr<Platform::Gpu::Texture2D> compatibleInput_;
    std::shared_ptr<Platform::Gpu::Texture2D> output_;
    std::shared_ptr<Platform::Gpu::Texture2D> lastInput_;
    std::shared_ptr<Platform::Gpu::D2DFactory> factory_;
    std::shared_ptr<Platform::Gpu::D2DDevice> d2dDevice_;
    std::shared_ptr<Platform::Gpu::D2DDeviceContext> d2dContext_;
    std::shared_ptr<Platform::Gpu::D2DBitmap> inputBitmap_;
    std::shared_ptr<Platform::Gpu::D2DBitmap> outputBitmap_;
    std::shared_ptr<Platform::Gpu::D2DScaleEffect> effect_;
    std::uint32_t sourceWidth_, sourceHeight_;
    std::uint32_t targetWidth_, targetHeight_;
    bool inputCopied_ = false;
};

}  // namespace VideoBackend::windows::video
