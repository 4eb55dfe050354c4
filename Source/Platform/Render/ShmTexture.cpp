// The shared-memory renderer's textures: BGRA copied in, NV12 copied or referenced.
#include "Platform/Render/ShmTexture.h"

#include <cstring>

namespace Platform::Render {

// The id is read through the member mRegistry, since the parameter has been moved from by then.
// This relies on mRegistry being declared before mId.
ShmTexture::ShmTexture(std::shared_ptr<ShmTextureRegistry> registry, PixelFormat format, int width, int height)
    : mRegistry(std::move(registry)), mId(mRegistry->nextId++) {
    mPixels.format = format;
    mPixels.width = width;
    mPixels.height = height;
    mRegistry->live.insert(this);
}

ShmTexture::~ShmTexture() { mRegistry->live.erase(this); }

// Leaves the version alone: each recorded draw carries the blend mode itself, so a change already
// makes the ops differ.
bool ShmTexture::SetBlend(Blend blend) {
    mBlend = blend;
    return true;
}

bool ShmTexture::Update(const std::uint8_t* pixels, int pitch) {
    if (!pixels) return false;
    if (mPixels.format == PixelFormat::Nv12) {
        // A single NV12 buffer holds its chroma right after the luma rows at the same pitch: with
        // pitch 1920 and height 1080 it starts at byte 2073600.
        return UpdateNv12(pixels, pitch, pixels + static_cast<std::ptrdiff_t>(pitch) * mPixels.height, pitch);
    }
    const auto rowBytes = static_cast<std::size_t>(mPixels.width) * 4;
    // The sign is tested before the cast, which would turn a negative pitch into a huge value that
    // passes the comparison.
    if (pitch < 0 || static_cast<std::size_t>(pitch) < rowBytes) return false;
    mOwner.reset();
    mOwned.resize(rowBytes * static_cast<std::size_t>(mPixels.height));
    for (int row = 0; row < mPixels.height; ++row) {
        std::memcpy(mOwned.data() + rowBytes * static_cast<std::size_t>(row),
                    pixels + static_cast<std::ptrdiff_t>(pitch) * row, rowBytes);
    }
    // Set again on each update because the resize may have moved the buffer. The higher version is
    // what makes the renderer repaint an otherwise unchanged draw.
    mPixels.luma = mOwned.data();
    mPixels.lumaPitch = static_cast<int>(rowBytes);
    ++mVersion;
    return true;
}

// Copies both planes into one buffer without row padding, chroma after luma. An odd height rounds
// the chroma rows up: 3 luma rows need 2.
bool ShmTexture::UpdateNv12(const std::uint8_t* luma, int lumaPitch, const std::uint8_t* chroma, int chromaPitch) {
    if (!luma || !chroma || mPixels.format != PixelFormat::Nv12 ||
        !Nv12PitchesFit(mPixels.width, lumaPitch, chromaPitch)) {
        return false;
    }
    const auto width = static_cast<std::size_t>(mPixels.width);
    const auto chromaWidth = static_cast<std::size_t>(Nv12ChromaRowBytes(mPixels.width));
    const auto lumaRows = static_cast<std::size_t>(mPixels.height);
    const auto chromaRows = static_cast<std::size_t>((mPixels.height + 1) / 2);
    mOwner.reset();
    mOwned.resize(width * lumaRows + chromaWidth * chromaRows);
    for (std::size_t row = 0; row < lumaRows; ++row) {
        std::memcpy(mOwned.data() + width * row, luma + static_cast<std::size_t>(lumaPitch) * row, width);
    }
    std::uint8_t* chromaCopy = mOwned.data() + width * lumaRows;
    for (std::size_t row = 0; row < chromaRows; ++row) {
        std::memcpy(chromaCopy + chromaWidth * row, chroma + static_cast<std::size_t>(chromaPitch) * row, chromaWidth);
    }
    Reference(mOwned.data(), mPixels.width, chromaCopy, static_cast<int>(chromaWidth));
    return true;
}

// Keeps the caller's planes without copying. They are read at paint time, so their contents must
// stay unchanged while referenced; `owner` is held until the next accepted update or share, or
// destruction. A refused call leaves the earlier picture in place.
bool ShmTexture::ShareNv12(std::shared_ptr<const void> owner, const std::uint8_t* luma, int lumaPitch,
                           const std::uint8_t* chroma, int chromaPitch) {
    if (!owner || !luma || !chroma || mPixels.format != PixelFormat::Nv12 ||
        !Nv12PitchesFit(mPixels.width, lumaPitch, chromaPitch)) {
        return false;
    }
    mOwner = std::move(owner);
    Reference(luma, lumaPitch, chroma, chromaPitch);
    return true;
}

void ShmTexture::Reference(const std::uint8_t* luma, int lumaPitch, const std::uint8_t* chroma, int chromaPitch) {
    mPixels.luma = luma;
    mPixels.lumaPitch = lumaPitch;
    mPixels.chroma = chroma;
    mPixels.chromaPitch = chromaPitch;
    ++mVersion;
}

}  // namespace Platform::Render
