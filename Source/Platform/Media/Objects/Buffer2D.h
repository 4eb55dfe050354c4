#pragma once

#include <cstdint>

#include "MediaResult.h"

// Stands in for IMF2DBuffer.
// The 2-D facet of a media buffer that holds a picture: its first scan line and the
// signed distance between rows (negative for a bottom-up picture). QueryInterface finds
// it beside the buffer's byte face.
namespace Platform::Media {

class Buffer2D {
public:
    virtual ~Buffer2D() = default;

    // `scanline0` is the top row; `lockedLength` counts the bytes readable from there on
    // (meaningful for a positive pitch). The pointer stays valid until Unlock2D.
    virtual HRESULT Lock2D(std::uint8_t** scanline0, std::int32_t* pitch, std::uint32_t* lockedLength) = 0;
    virtual HRESULT Unlock2D() = 0;

protected:
    Buffer2D() = default;
    Buffer2D(const Buffer2D&) = default;
    Buffer2D& operator=(const Buffer2D&) = default;
};

}  // namespace Platform::Media
