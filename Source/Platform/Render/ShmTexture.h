#pragma once

#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "Platform/Render/Backend.h"
#include "Platform/Render/ShmRaster.h"

namespace Platform::Render {

class ShmTexture;

// Which textures still live, so that a recorded draw never reads a destroyed one.
struct ShmTextureRegistry {
    std::uint64_t nextId = 1;
    std::unordered_set<const ShmTexture*> live;
};

// A texture of the shared-memory renderer, kept in memory. BGRA is copied in; NV12 handed
// over with ShareNv12 is only referenced (its owner kept alive) and converted when the
// frame is painted.
class ShmTexture final : public Texture {
public:
    ShmTexture(std::shared_ptr<ShmTextureRegistry> registry, PixelFormat format, int width, int height);
    ~ShmTexture() override;
    ShmTexture(const ShmTexture&) = delete;
    ShmTexture& operator=(const ShmTexture&) = delete;

    bool SetBlend(Blend blend) override;
    bool Update(const std::uint8_t* pixels, int pitch) override;
    bool UpdateNv12(const std::uint8_t* luma, int lumaPitch, const std::uint8_t* chroma, int chromaPitch) override;
    bool ShareNv12(std::shared_ptr<const void> owner, const std::uint8_t* luma, int lumaPitch,
                   const std::uint8_t* chroma, int chromaPitch) override;

    const ShmPixels& Pixels() const { return mPixels; }
    bool HasPixels() const { return mPixels.luma != nullptr; }
    std::uint64_t Id() const { return mId; }
    std::uint64_t Version() const { return mVersion; }
    Blend BlendMode() const { return mBlend; }

private:
    void Reference(const std::uint8_t* luma, int lumaPitch, const std::uint8_t* chroma, int chromaPitch);

    std::shared_ptr<ShmTextureRegistry> mRegistry;
    std::uint64_t mId;
    std::uint64_t mVersion = 0;
    Blend mBlend = Blend::None;
    ShmPixels mPixels;
    std::vector<std::uint8_t> mOwned;
    std::shared_ptr<const void> mOwner;
};

}  // namespace Platform::Render
