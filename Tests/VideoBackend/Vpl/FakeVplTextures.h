/*
 * Supplies the fake oneVPL library with video surfaces through two function pointers set in its
 * control block. One callback creates a texture and copies the tightly packed test pixels into it
 * row by row; the other drops it again. The raw texture pointer serves as the handle, while a map
 * guarded by a mutex holds the owning reference, so the map's size tells how many surfaces are
 * still out.
 */
#pragma once

// The test's side of the fake dispatcher's video memory: its surfaces' textures are made
// here, on the stand-in graphics device the decoder handed over, so they are real
// textures of that device. The fake only passes the device pointer through.

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "FakeVplControl.h"
#include "Platform/Gpu/Device.h"

namespace VplTest {

class FakeVplTextures {
public:
    // The control block stores this object's bare address, so the object must stay in place for as
    // long as either hook can be called.
    explicit FakeVplTextures(FakeVplControl& control) {
        control.textureHookContext = this;
        control.makeTexture = &FakeVplTextures::make;
        control.releaseTexture = &FakeVplTextures::release;
    }

    std::size_t live() {
        std::lock_guard lock(mutex_);
        return textures_.size();
    }

private:
    static Platform::Gpu::DXGI_FORMAT formatOf(mfxU32 fourCc) {
        if (fourCc == MFX_FOURCC_AYUV) return Platform::Gpu::DXGI_FORMAT_AYUV;
        if (fourCc == MFX_FOURCC_YUY2) return Platform::Gpu::DXGI_FORMAT_YUY2;
        return Platform::Gpu::DXGI_FORMAT_NV12;
    }

    static void* make(void* context, void* devicePointer, mfxU32 fourCc, mfxU16 textureWidth, mfxU16 textureHeight,
                      const unsigned char* packed, mfxU16 width, mfxU16 height) {
        auto& self = *static_cast<FakeVplTextures*>(context);
        auto& device = *static_cast<Platform::Gpu::Device*>(devicePointer);
        Platform::Gpu::Texture2DDesc desc;
        desc.Width = textureWidth;
        desc.Height = textureHeight;
        desc.Format = formatOf(fourCc);
        desc.BindFlags = Platform::Gpu::D3D11_BIND_DECODER;
        std::shared_ptr<Platform::Gpu::Texture2D> texture;
        if (device.CreateTexture2D(desc, nullptr, &texture) < 0) return nullptr;
        {
            // The device lock covers just the pixel copy and is let go before mutex_ is taken, so
            // the two locks are never held together.
            std::lock_guard deviceLock(device.lock());
            std::uint8_t* slice = texture->sliceData(0);
            const std::size_t pitch = texture->rowPitch();
            const std::size_t rowBytes = Platform::Gpu::formatRowBytes(desc.Format, width);
            for (std::size_t row = 0; row < height; ++row) {
                std::memcpy(slice + pitch * row, packed + rowBytes * row, rowBytes);
            }
            // NV12 chroma rows follow the texture's luma rows.
            if (desc.Format == Platform::Gpu::DXGI_FORMAT_NV12) {
                // The two sides count luma rows differently. For a picture 96 rows high in a
                // texture of 112, the 48 chroma rows are read from packed row 96 on and written
                // from texture row 112 on.
                for (std::size_t row = 0; row < height / 2u; ++row) {
                    std::memcpy(slice + pitch * (textureHeight + row), packed + rowBytes * (height + row), rowBytes);
                }
            }
        }
        std::lock_guard lock(self.mutex_);
        // The handle is read before the move, which leaves the local pointer empty.
        void* handle = texture.get();
        self.textures_[handle] = std::move(texture);
        return handle;
    }

    static void release(void* context, void* texture) {
        auto& self = *static_cast<FakeVplTextures*>(context);
        std::lock_guard lock(self.mutex_);
        // This drops the map's reference; erasing a handle that is not in the map does nothing.
        self.textures_.erase(texture);
    }

    std::mutex mutex_;
    std::map<void*, std::shared_ptr<Platform::Gpu::Texture2D>> textures_;
};

}  // namespace VplTest
