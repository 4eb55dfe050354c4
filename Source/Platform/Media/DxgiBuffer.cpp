/*
 * Wraps one slice of a graphics texture as a media buffer and hands out device managers guarded by
 * a token. The buffer keeps a share of the texture, and its lengths are counted against the bytes
 * of one slice, although Lock and Unlock give no access to them. MFCreateDXGISurfaceBuffer checks
 * its arguments before it builds a buffer. A manager starts without a device and takes one through
 * ResetDevice, which needs the token that MFCreateDXGIDeviceManager returned.
 */
#include "Platform/Media/DxgiBuffer.h"

#include <cstdint>

namespace Platform::Media {

// The texture must not be null, as its slice size is read here. texture_ is declared before
// currentLength_ and so is set first; the parameter itself is already moved from by then.
DxgiBuffer::DxgiBuffer(std::shared_ptr<Gpu::Texture2D> texture, std::uint32_t subresource, bool bottomUp)
    : texture_(std::move(texture)), subresource_(subresource), bottomUp_(bottomUp),
      currentLength_(static_cast<std::uint32_t>(texture_->bytesPerSlice())) {}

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

HRESULT DxgiBuffer::Lock(std::uint8_t**, std::uint32_t*, std::uint32_t*) {
    return E_NOTIMPL;
}

HRESULT DxgiBuffer::Unlock() {
    return E_NOTIMPL;
}

HRESULT DxgiBuffer::GetCurrentLength(std::uint32_t* length) const {
    if (length == nullptr) {
        return E_POINTER;
    }
    *length = currentLength_;
    return S_OK;
}

HRESULT DxgiBuffer::SetCurrentLength(std::uint32_t length) {
    if (length > texture_->bytesPerSlice()) {
        return E_INVALIDARG;
    }
    currentLength_ = length;
    return S_OK;
}

HRESULT DxgiBuffer::GetMaxLength(std::uint32_t* length) const {
    if (length == nullptr) {
        return E_POINTER;
    }
    *length = static_cast<std::uint32_t>(texture_->bytesPerSlice());
    return S_OK;
}

HRESULT MFCreateDXGISurfaceBuffer(const std::shared_ptr<Gpu::Texture2D>& texture, std::uint32_t subresource,
                                  bool bottomUp, std::shared_ptr<MediaBuffer>* buffer) {
    if (buffer == nullptr) {
        return E_POINTER;
    }
    // Valid indices end at ArraySize - 1: an array of 4 accepts 0 to 3.
    if (!texture || subresource >= texture->desc().ArraySize) {
        return E_INVALIDARG;
    }
    *buffer = std::make_shared<DxgiBuffer>(texture, subresource, bottomUp);
    return S_OK;
}

HRESULT DxgiDeviceManager::ResetDevice(std::shared_ptr<Gpu::Device> device, std::uint32_t resetToken) {
    if (!device || resetToken != token_) {
        return E_INVALIDARG;
    }
    device_ = std::move(device);
    return S_OK;
}

HRESULT MFCreateDXGIDeviceManager(std::uint32_t* resetToken, std::shared_ptr<DxgiDeviceManager>* manager) {
    if (resetToken == nullptr || manager == nullptr) {
        return E_POINTER;
    }
    // The token is the address shifted right by 4 with bit 0 set, so it is never 0: 0x5020 gives
    // 0x502, then 0x503.
    auto made = std::make_shared<DxgiDeviceManager>();
    // Any value the caller must hand back; the object's address keeps managers apart.
    made->token_ = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(made.get()) >> 4) | 1u;
    *resetToken = made->token_;
    *manager = std::move(made);
    return S_OK;
}

}  // namespace Platform::Media
