#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "Platform/Gpu/Device.h"
#include "Platform/Gpu/Texture2D.h"
#include "MediaBuffer.h"

// Stands in for IMFDXGIDeviceManager and IMFDXGIBuffer.
// The GPU side of the media stand-in: the device manager that hands transforms their
// shared graphics device, and a media buffer that stands for one subresource of a
// texture, so samples can carry pictures that stay on the device.
namespace Platform::Media {

inline constexpr HRESULT MF_E_DXGI_DEVICE_NOT_INITIALIZED = MakeHResult(0x80041000);
inline constexpr HRESULT MF_E_SAMPLEALLOCATOR_EMPTY = MakeHResult(0xC00D4A3E);

// A buffer without bytes of its own: Lock is refused (MF_E_UNSUPPORTED_D3D_TYPE), and
// readers take the texture and subresource through its DXGI face and copy through the
// device. `lease` is released with the buffer; a transform's surface pool uses it to
// reuse the slice only once every sample holding it is gone.
class DxgiBuffer final : public MediaBuffer {
public:
    DxgiBuffer(std::shared_ptr<Gpu::Texture2D> texture, std::uint32_t subresource, bool bottomUp);
    DxgiBuffer(std::shared_ptr<Gpu::Texture2D> texture, std::uint32_t subresource, std::shared_ptr<void> lease,
               std::uint32_t length);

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
    bool bottomUp_ = false;
    std::shared_ptr<void> lease_;
    std::uint32_t maxLength_;
    std::uint32_t currentLength_;
};

// E_INVALIDARG for a missing texture or a subresource beyond its array.
HRESULT MFCreateDXGISurfaceBuffer(const std::shared_ptr<Gpu::Texture2D>& texture, std::uint32_t subresource,
                                  bool bottomUp, std::shared_ptr<MediaBuffer>* buffer);

// Hands one graphics device to the transforms that share it.
class DxgiDeviceManager {
public:
    explicit DxgiDeviceManager(std::uint32_t resetToken) : token_(resetToken) {}

    // E_INVALIDARG for a null device or a token that is not this manager's.
    HRESULT ResetDevice(std::shared_ptr<Gpu::Device> device, std::uint32_t resetToken);
    // MF_E_DXGI_DEVICE_NOT_INITIALIZED before the first ResetDevice.
    HRESULT GetDevice(std::shared_ptr<Gpu::Device>* device) const;
    std::shared_ptr<Gpu::Device> device() const;
    std::uint32_t token() const { return token_; }

private:
    mutable std::mutex mutex_;
    const std::uint32_t token_;
    std::shared_ptr<Gpu::Device> device_;
};

HRESULT MFCreateDXGIDeviceManager(std::uint32_t* resetToken, std::shared_ptr<DxgiDeviceManager>* manager);

}  // namespace Platform::Media
