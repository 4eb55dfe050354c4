// Media buffers in system memory: aligned bytes with a current length.
#include "MediaBuffer.h"

#include <cstdint>
#include <new>

namespace Platform::Media {

// The vector is over-allocated by alignmentMinusOne bytes so that an aligned start with maxLength
// bytes behind it fits wherever the allocation lands.
MemoryBuffer::MemoryBuffer(std::uint32_t maxLength, std::uint32_t alignmentMinusOne)
    : storage_(std::size_t{maxLength} + alignmentMinusOne), maxLength_(maxLength) {
    const auto address = reinterpret_cast<std::uintptr_t>(storage_.data());
    // Rounds the address up and keeps the distance. With alignmentMinusOne 15 and an address
    // ending in 0x08, the rounded address ends in 0x10 and offset_ is 8; an aligned address gives
    // 0.
    offset_ = static_cast<std::size_t>(((address + alignmentMinusOne) & ~std::uintptr_t{alignmentMinusOne}) - address);
}

HRESULT MemoryBuffer::Lock(std::uint8_t** data, std::uint32_t* maxLength, std::uint32_t* currentLength) {
    if (data == nullptr) {
        return E_POINTER;
    }
    *data = storage_.data() + offset_;
    if (maxLength != nullptr) {
        *maxLength = maxLength_;
    }
    if (currentLength != nullptr) {
        *currentLength = currentLength_;
    }
    // Counted so that nested locks each need their own Unlock; a refused call returns earlier and
    // leaves the count alone.
    ++locks_;
    return S_OK;
}

HRESULT MemoryBuffer::Unlock() {
    if (locks_ == 0) {
        return MF_E_INVALIDREQUEST;
    }
    --locks_;
    return S_OK;
}

HRESULT MemoryBuffer::GetCurrentLength(std::uint32_t* length) const {
    if (length == nullptr) {
        return E_POINTER;
    }
    *length = currentLength_;
    return S_OK;
}

HRESULT MemoryBuffer::SetCurrentLength(std::uint32_t length) {
    if (length > maxLength_) {
        return E_INVALIDARG;
    }
    currentLength_ = length;
    return S_OK;
}

HRESULT MemoryBuffer::GetMaxLength(std::uint32_t* length) const {
    if (length == nullptr) {
        return E_POINTER;
    }
    *length = maxLength_;
    return S_OK;
}

HRESULT MFCreateMemoryBuffer(std::uint32_t maxLength, std::shared_ptr<MediaBuffer>* out) {
    return MFCreateAlignedMemoryBuffer(maxLength, 0, out);
}

HRESULT MFCreateAlignedMemoryBuffer(std::uint32_t maxLength, std::uint32_t alignmentMinusOne,
                                    std::shared_ptr<MediaBuffer>* out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    // A power of two minus one shares no bits with its successor: 15 & 16 is 0, while 12 & 13 is
    // 12 and is refused. 0xFFFFFFFF would pass that test because adding one wraps to 0, so the
    // upper bound has to catch it.
    if ((alignmentMinusOne & (alignmentMinusOne + 1)) != 0 || alignmentMinusOne > 0xFFFF) {
        return E_INVALIDARG;
    }
    try {
        *out = std::make_shared<MemoryBuffer>(maxLength, alignmentMinusOne);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

}  // namespace Platform::Media
