#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Render/Backend.h"
#include "Platform/Render/PresentCounters.h"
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
// A frame is drawn into the shared image only once the server answered the put before it.
// Present waits for that answer a while; when the server holds the put longer (a grab),
// the frame waits as the pending one, each later frame replacing it, and Service draws
// the newest once the answer came.
class ShmRenderer {
public:
    using LogWriter = std::function<void(const std::string&)>;
    // `counters` outlive the renderer; `log` receives its lines about a held put.
    static std::unique_ptr<ShmRenderer> Open(const std::string& displayName, std::uint32_t window, std::string& why,
                                             PresentCounters& counters, LogWriter log = {});
    ~ShmRenderer();
    ShmRenderer(const ShmRenderer&) = delete;
    ShmRenderer& operator=(const ShmRenderer&) = delete;

    std::unique_ptr<Texture> CreateTexture(PixelFormat format, int width, int height);
    void Clear(Colour colour);
    void Draw(Texture& texture, const FRect& target);
    void FillRect(const Rect& rect, Colour colour);
    void SetClip(const std::optional<Rect>& clip);
    // False only when the connection broke or no image of the size could be made.
    bool Present(int clientWidth, int clientHeight);
    std::string LastError() const { return mCanvas->LastError(); }
    // Whether Service has work: a put to hear the answer to, or a frame waiting for it.
    bool NeedsService() const { return mHavePending || mCanvas->InFlight(); }
    // Takes the answers that came without waiting, and draws the pending frame once the
    // image is free. False when the connection broke.
    bool Service();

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

    ShmRenderer(std::unique_ptr<ShmCanvas> canvas, PresentCounters& counters, LogWriter log);
    bool ShowPending(int waitMs);
    void NoteAnswer();
    bool Paint();
    CanvasView View();
    Rect Visible(const Op& op);
    void PaintBase(const std::vector<Op>& base);
    void PaintOp(const Op& op);
    void DrawOverlays(std::size_t from);

    std::unique_ptr<ShmCanvas> mCanvas;
    std::shared_ptr<ShmTextureRegistry> mRegistry;
    RasterScratch mScratch;
    std::optional<Rect> mClip;
    PresentCounters& mCounters;
    LogWriter mLog;
    std::vector<Op> mFrame;    // being recorded
    std::vector<Op> mPending;  // presented, waiting for the image
    bool mHavePending = false;
    int mPendingWidth = 0;
    int mPendingHeight = 0;
    std::uint64_t mPendingNumber = 0;
    std::uint64_t mPutNumber = 0;  // the frame of the put in flight
    std::chrono::steady_clock::time_point mPutTime;
    bool mHeld = false;        // the server has held the put in flight beyond the wait
    int mHeldPresents = 0;
    std::vector<Op> mShown;
    std::vector<Saved> mSaved;  // under each overlay of mShown, in order
    bool mHaveShown = false;
    int mImagesMade = 0;
    std::vector<Rect> mLastPut;
};

}  // namespace Platform::Render
