// The device manager that shares the graphics device, and media buffers over texture slices.
#include "DxgiBuffer.h"

#include <atomic>
#include <cstdint>

namespace Platform::Media {

// Member order matters here: texture_ is declared first and takes over the pointer, so the slice
// size must be read through texture_, as the parameter is already empty by then. The full slice
// counts as valid from the start, and lease_ stays empty.
DxgiBuffer::DxgiBuffer(std::shared_ptr<Gpu::Texture2D> texture, std::uint32_t subresource, bool bottomUp)
    : texture_(std::move(texture)),
      subresource_(subresource),
      bottomUp_(bottomUp),
      maxLength_(static_cast<std::uint32_t>(texture_->bytesPerSlice())),
      currentLength_(maxLength_) {}

// The caller gives the length instead of having it derived from the texture, and bottomUp_ keeps
// its default of false. Members die in reverse order, so lease_ is let go before this buffer's
// hold on the texture.
DxgiBuffer::DxgiBuffer(std::shared_ptr<Gpu::Texture2D> texture, std::uint32_t subresource,
                       std::shared_ptr<void> lease, std::uint32_t length)
    : texture_(std::move(texture)),
      subresource_(subresource),
      lease_(std::move(lease)),
      maxLength_(length),
      currentLength_(length) {}

HRESULT DxgiBuffer::GetResource(std::shared_ptr<Gpu::Texture2D>* texture) const {
    if (texture == nullptr) {
        return E_POINTER;
    }
    *texture = texture_;
    return S_OK;
}

HRESULT DxgiBuffer::GetSubresourceIndex(std::uint32_t* index) const {
    if (index == nullptr) {
        return E_POINTER;
    }
    *index = subresource_;
    return S_OK;
}

HRESULT DxgiBuffer::Lock(std::uint8_t**, std::uint32_t*, std::uint32_t*) { return MF_E_UNSUPPORTED_D3D_TYPE; }

// Lock never succeeds here, so there is never a lock to give back.
HRESULT DxgiBuffer::Unlock() { return MF_E_INVALIDREQUEST; }

HRESULT DxgiBuffer::GetCurrentLength(std::uint32_t* length) const {
    if (length == nullptr) {
        return E_POINTER;
    }
    *length = currentLength_;
    return S_OK;
}

// Just the recorded number changes; no texture data is touched or cleared.
HRESULT DxgiBuffer::SetCurrentLength(std::uint32_t length) {
    if (length > maxLength_) {
        return E_INVALIDARG;
    }
    currentLength_ = length;
    return S_OK;
}

HRESULT DxgiBuffer::GetMaxLength(std::uint32_t* length) const {
    if (length == nullptr) {
        return E_POINTER;
    }
    *length = maxLength_;
    return S_OK;
}

HRESULT MFCreateDXGISurfaceBuffer(const std::shared_ptr<Gpu::Texture2D>& texture, std::uint32_t subresource,
                                  bool bottomUp, std::shared_ptr<MediaBuffer>* buffer) {
    if (buffer == nullptr) {
        return E_POINTER;
    }
    // Valid indices run from 0 to ArraySize - 1: an array of 4 accepts 3 and refuses 4. The null
    // test must come first because desc() is read through the pointer.
    if (!texture || subresource >= texture->desc().ArraySize) {
        return E_INVALIDARG;
    }
    *buffer = std::make_shared<DxgiBuffer>(texture, subresource, bottomUp);
    return S_OK;
}

HRESULT DxgiDeviceManager::ResetDevice(std::shared_ptr<Gpu::Device> device, std::uint32_t resetToken) {
    // token_ is const, so it can be compared before the mutex is taken.
    if (!device || resetToken != token_) {
        return E_INVALIDARG;
    }
    std::lock_guard lock(mutex_);
    device_ = std::move(device);
    return S_OK;
}

HRESULT DxgiDeviceManager::GetDevice(std::shared_ptr<Gpu::Device>* device) const {
    if (device == nullptr) {
        return E_POINTER;
    }
    std::lock_guard lock(mutex_);
    // On this path the caller's pointer is left as it was, not reset.
    if (!device_) {
        return MF_E_DXGI_DEVICE_NOT_INITIALIZED;
    }
    *device = device_;
    return S_OK;
}

// Unlike GetDevice, this reports a missing device as a null pointer, so callers must test the
// result.
std::shared_ptr<Gpu::Device> DxgiDeviceManager::device() const {
    std::lock_guard lock(mutex_);
    return device_;
}

// The counter is atomic, so concurrent calls draw different tokens: the first manager gets
// 0x5EED0001, the next 0x5EED0002.
HRESULT MFCreateDXGIDeviceManager(std::uint32_t* resetToken, std::shared_ptr<DxgiDeviceManager>* manager) {
    if (resetToken == nullptr || manager == nullptr) {
        return E_POINTER;
    }
    // The token only pairs ResetDevice with its manager; it is not a secret.
    static std::atomic<std::uint32_t> nextToken{0x5EED0001};
    *resetToken = nextToken++;
    *manager = std::make_shared<DxgiDeviceManager>(*resetToken);
    return S_OK;
}

}  // namespace Platform::Media
