#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "MediaResult.h"

// Stands in for IMFMediaBuffer.
// Media buffers: a block of bytes with a current (valid) length below its maximum.
namespace Platform::Media {

class MediaBuffer {
public:
    virtual ~MediaBuffer() = default;

    // The pointer stays valid until Unlock; locks may nest.
    virtual HRESULT Lock(std::uint8_t** data, std::uint32_t* maxLength, std::uint32_t* currentLength) = 0;
    virtual HRESULT Unlock() = 0;
    virtual HRESULT GetCurrentLength(std::uint32_t* length) const = 0;
    // E_INVALIDARG above the maximum length.
    virtual HRESULT SetCurrentLength(std::uint32_t length) = 0;
    virtual HRESULT GetMaxLength(std::uint32_t* length) const = 0;

protected:
    MediaBuffer() = default;
    MediaBuffer(const MediaBuffer&) = default;
    MediaBuffer& operator=(const MediaBuffer&) = default;
};

// System memory, zero-filled, its start aligned to (alignmentMinusOne + 1) bytes.
class MemoryBuffer final : public MediaBuffer {
public:
    MemoryBuffer(std::uint32_t maxLength, std::uint32_t alignmentMinusOne);

    HRESULT Lock(std::uint8_t** data, std::uint32_t* maxLength, std::uint32_t* currentLength) override;
    HRESULT Unlock() override;
    HRESULT GetCurrentLength(std::uint32_t* length) const override;
    HRESULT SetCurrentLength(std::uint32_t length) override;
    HRESULT GetMaxLength(std::uint32_t* length) const override;

private:
    std::vector<std::uint8_t> storage_;
    std::size_t offset_ = 0;
    std::uint32_t maxLength_;
    std::uint32_t currentLength_ = 0;
    std::uint32_t locks_ = 0;
};

HRESULT MFCreateMemoryBuffer(std::uint32_t maxLength, std::shared_ptr<MediaBuffer>* out);
// alignmentMinusOne must be one less than a power of two (0 for byte alignment).
HRESULT MFCreateAlignedMemoryBuffer(std::uint32_t maxLength, std::uint32_t alignmentMinusOne,
                                    std::shared_ptr<MediaBuffer>* out);

}  // namespace Platform::Media
