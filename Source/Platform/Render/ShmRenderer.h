#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Render/Backend.h"
#include "Platform/Render/ShmCanvas.h"
#include "Platform/Render/ShmRaster.h"

namespace Platform::Render {

class ShmTexture;
struct ShmTextureRegistry;

// The renderer of the shared-memory presentation. Draw calls are only recorded; Present
// compares them with the last frame's and repaints what changed:
// - the base (the clear and the opaque picture) when a new picture arrived or the layout
//   changed: the picture converted once straight into the shared image;
// - otherwise only the overlays (cursor, panel, text): each was drawn over a saved copy
//   of what lay below it, which is put back before they are drawn again.
// Only the changed rectangles are put to the window.
class ShmRenderer {
public:
    static std::unique_ptr<ShmRenderer> Open(const std::string& displayName, std::uint32_t window, std::string& why);
    ~ShmRenderer();
    ShmRenderer(const ShmRenderer&) = delete;
    ShmRenderer& operator=(const ShmRenderer&) = delete;

    std::unique_ptr<Texture> CreateTexture(PixelFormat format, int width, int height);
    void Clear(Colour colour);
    void Draw(Texture& texture, const FRect& target);
    void FillRect(const Rect& rect, Colour colour);
    void SetClip(const std::optional<Rect>& clip);
    bool Present(int clientWidth, int clientHeight);
    std::string LastError() const { return mCanvas->LastError(); }

    // For tests: shared images made so far, and the rectangles of the last put.
    int ImagesMade() const { return mImagesMade; }
    const std::vector<Rect>& LastPut() const { return mLastPut; }

private:
    struct Op {
        enum class Kind { Clear, Fill, Draw } kind = Kind::Fill;
        Rect rect;
        std::optional<Rect> clip;
        Colour colour;
        const ShmTexture* texture = nullptr;
        std::uint64_t textureId = 0;
        std::uint64_t version = 0;
        Blend blend = Blend::None;
        bool operator==(const Op& other) const;
        bool IsBase() const;
    };
    struct Saved {
        Rect rect;
        std::vector<std::uint8_t> pixels;
    };

    explicit ShmRenderer(std::unique_ptr<ShmCanvas> canvas);
    CanvasView View();
    Rect Visible(const Op& op);
    void PaintBase(const std::vector<Op>& base);
    void PaintOp(const Op& op);
    void DrawOverlays(std::size_t from);

    std::unique_ptr<ShmCanvas> mCanvas;
    std::shared_ptr<ShmTextureRegistry> mRegistry;
    RasterScratch mScratch;
    std::optional<Rect> mClip;
    std::vector<Op> mFrame;
    std::vector<Op> mShown;
    std::vector<Saved> mSaved;  // under each overlay of mShown, in order
    bool mHaveShown = false;
    int mImagesMade = 0;
    std::vector<Rect> mLastPut;
};

}  // namespace Platform::Render
