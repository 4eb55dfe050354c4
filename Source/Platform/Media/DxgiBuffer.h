#pragma once

#include <cstdint>
#include <memory>

#include "Platform/Gpu/Texture2D.h"
#include "Platform/Media/MediaBuffer.h"

// A media buffer that stands for one subresource of a graphics texture, so samples can
// carry pictures that stay on the device. It has no bytes of its own: Lock is refused,
// and readers take the texture and subresource through its DXGI face.
namespace Platform::Media {

class DxgiBuffer final : public MediaBuffer {
public:
    DxgiBuffer(std::shared_ptr<Gpu::Texture2D> texture, std::uint32_t subresource, bool bottomUp);

    HRESULT GetResource(std::shared_ptr<Gpu::Texture2D>* texture) const;
    HRESULT GetSubresourceIndex(std::uint32_t* index) const;
    bool bottomUp() const { return bottomUp_; }

    HRESULT Lock(std::uint8_t** data, std::uint32_t* maxLength, std::uint32_t* currentLength) override;
    HRESULT Unlock() override;
    HRESULT GetCurrentLength(std::uint32_t* length) const override;
    HRESULT SetCurrentLength(std::uint32_t length) override;
    HRESULT GetMaxLength(std::uint32_t* length) const override;

private:
    std::shared_ptr<Gpu::Texture2D> texture_;
    std::uint32_t subresource_;
    bool bottomUp_;
    std::uint32_t currentLength_ = 0;
};

// E_INVALIDARG for a missing texture or a subresource beyond its array.
HRESULT MFCreateDXGISurfaceBuffer(const std::shared_ptr<Gpu::Texture2D>& texture, std::uint32_t subresource,
                                  bool bottomUp, std::shared_ptr<MediaBuffer>* buffer);

// Hands one graphics device to the transforms that share it.
class DxgiDeviceManager {
public:
    // E_INVALIDARG for a null device or a token that is not this manager's.
    HRESULT ResetDevice(std::shared_ptr<Gpu::Device> device, std::uint32_t resetToken);
    std::shared_ptr<Gpu::Device> device() const { return device_; }
    std::uint32_t token() const { return token_; }

private:
    friend HRESULT MFCreateDXGIDeviceManager(std::uint32_t*, std::shared_ptr<DxgiDeviceManager>*);
    std::uint32_t token_ = 0;
    std::shared_ptr<Gpu::Device> device_;
};

HRESULT MFCreateDXGIDeviceManager(std::uint32_t* resetToken, std::shared_ptr<DxgiDeviceManager>* manager);

}  // namespace Platform::Media
