// The shared-memory renderer: recorded draws, the repaint of what changed, and frames
// that wait for the server's answer to the put before them.
#include "Platform/Render/ShmRenderer.h"

#include <algorithm>

#include "Platform/Render/ShmTexture.h"

namespace Platform::Render {

namespace {

// How long Present waits for the answer to the put before it; a server that holds a put
// longer holds the frames after it.
constexpr int kPutWaitMs = 500;

// Larger targets are not drawn: no scaled copy of that size is made.
constexpr std::int64_t kMaxTargetPixels = std::int64_t{16384} * 16384;

// Replaces rectangles that overlap or merely touch by their bounding box: {0,0,10,10} and
// {10,0,5,10} become {0,0,15,10}. The scan restarts after each merge, because the grown box can
// reach a rectangle that was already passed over. Setting `merged` also ends both loops before `a`
// and `b`, left stale by the erase, could be read again.
void Merge(std::vector<Rect>& rects) {
    rects.erase(std::remove_if(rects.begin(), rects.end(), IsEmpty), rects.end());
    for (bool merged = true; merged;) {
        merged = false;
        for (std::size_t i = 0; i < rects.size() && !merged; ++i) {
            for (std::size_t j = i + 1; j < rects.size() && !merged; ++j) {
                const Rect& a = rects[i];
                const Rect& b = rects[j];
                if (a.x > b.x + b.width || b.x > a.x + a.width || a.y > b.y + b.height || b.y > a.y + a.height) {
                    continue;
                }
                const int left = std::min(a.x, b.x), top = std::min(a.y, b.y);
                const int right = std::max(a.x + a.width, b.x + b.width);
                const int bottom = std::max(a.y + a.height, b.y + b.height);
                rects[i] = {left, top, right - left, bottom - top};
                rects.erase(rects.begin() + static_cast<std::ptrdiff_t>(j));
                merged = true;
            }
        }
    }
}

bool SameRect(const Rect& a, const Rect& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

}  // namespace

// Compares textures by id and version, not by pointer: a new texture can be allocated at the
// address of a destroyed one, while ids are handed out once per registry. Only the version tells
// new pixels in the same texture.
bool ShmRenderer::Op::operator==(const Op& other) const {
    return kind == other.kind && SameRect(rect, other.rect) && clip.has_value() == other.clip.has_value() &&
           (!clip || SameRect(*clip, *other.clip)) && colour.red == other.colour.red &&
           colour.green == other.colour.green && colour.blue == other.colour.blue && textureId == other.textureId &&
           version == other.version && blend == other.blend;
}

// Ops that replace what lies below without mixing with it. Only the leading run of them forms a
// frame's base; from the first other op on, even an unblended draw is handled as an overlay.
bool ShmRenderer::Op::IsBase() const { return kind == Kind::Clear || (kind == Kind::Draw && blend == Blend::None); }

std::unique_ptr<ShmRenderer> ShmRenderer::Open(const std::string& displayName, std::uint32_t window, std::string& why,
                                               PresentCounters& counters, LogWriter log) {
    auto canvas = ShmCanvas::Open(displayName, window, why);
    if (!canvas) return nullptr;
    return std::unique_ptr<ShmRenderer>(new ShmRenderer(std::move(canvas), counters, std::move(log)));
}

ShmRenderer::ShmRenderer(std::unique_ptr<ShmCanvas> canvas, PresentCounters& counters, LogWriter log)
    : mCanvas(std::move(canvas)),
      mRegistry(std::make_shared<ShmTextureRegistry>()),
      mCounters(counters),
      mLog(std::move(log)) {}

ShmRenderer::~ShmRenderer() = default;

std::unique_ptr<Texture> ShmRenderer::CreateTexture(PixelFormat format, int width, int height) {
    if (width < 1 || height < 1) return nullptr;
    // The texture shares ownership of the registry, so it can still unregister itself when it is
    // destroyed after the renderer.
    return std::make_unique<ShmTexture>(mRegistry, format, width, height);
}

void ShmRenderer::Clear(Colour colour) {
    Op op;
    op.kind = Op::Kind::Clear;
    op.colour = colour;
    mFrame.push_back(op);
}

// Records id, version and blend mode as they are now, but the pixels are read only when the frame
// is painted. The cast requires a texture of this renderer's own kind.
void ShmRenderer::Draw(Texture& texture, const FRect& target) {
    const auto& shm = static_cast<const ShmTexture&>(texture);
    Op op;
    op.kind = Op::Kind::Draw;
    op.rect = PixelRect(target);
    op.clip = mClip;
    op.texture = &shm;
    op.textureId = shm.Id();
    op.version = shm.Version();
    op.blend = shm.BlendMode();
    mFrame.push_back(op);
}

void ShmRenderer::FillRect(const Rect& rect, Colour colour) {
    Op op;
    op.kind = Op::Kind::Fill;
    op.rect = rect;
    op.clip = mClip;
    op.colour = colour;
    mFrame.push_back(op);
}

void ShmRenderer::SetClip(const std::optional<Rect>& clip) { mClip = clip; }

CanvasView ShmRenderer::View() { return {mCanvas->Pixels(), mCanvas->Pitch(), mCanvas->Width(), mCanvas->Height()}; }

// The part of the canvas an op may touch. A clear ignores the clip and takes the whole canvas; the
// other kinds are cut to the canvas first and then to the clip, which can leave nothing.
Rect ShmRenderer::Visible(const Op& op) {
    const Rect whole{0, 0, mCanvas->Width(), mCanvas->Height()};
    if (op.kind == Op::Kind::Clear) return whole;
    const Rect visible = Intersect(op.rect, whole);
    return op.clip ? Intersect(visible, *op.clip) : visible;
}

void ShmRenderer::PaintOp(const Op& op) {
    const Rect visible = Visible(op);
    if (IsEmpty(visible)) return;
    if (op.kind != Op::Kind::Draw) {
        FillCanvas(View(), visible, op.colour);
        return;
    }
    // The registry lookup has to come first: the texture may have been destroyed since the draw
    // was recorded, and then its pointer must not be followed. The product is taken in 64 bits,
    // since a 65536 x 65536 target would overflow an int.
    if (!mRegistry->live.contains(op.texture) || !op.texture->HasPixels() ||
        std::int64_t{op.rect.width} * op.rect.height > kMaxTargetPixels) {
        return;
    }
    if (op.blend == Blend::None) {
        DrawOpaque(View(), op.rect, visible, op.texture->Pixels(), mScratch);
    } else {
        DrawBlended(View(), op.rect, visible, op.texture->Pixels(), op.blend == Blend::Premultiplied, mScratch);
    }
}

void ShmRenderer::PaintBase(const std::vector<Op>& base) {
    const Rect whole{0, 0, mCanvas->Width(), mCanvas->Height()};
    // A base that does not start with a clear gets a default-coloured background, otherwise pixels
    // of the previous frame would remain around its pictures.
    if (base.empty() || base.front().kind != Op::Kind::Clear) FillCanvas(View(), whole, {});
    for (std::size_t i = 0; i < base.size(); ++i) {
        const Op& op = base[i];
        if (op.kind != Op::Kind::Clear) {
            PaintOp(op);
            continue;
        }
        // A clear under one opaque picture fills only the bars around it.
        const bool onePicture = base.size() == i + 2 && base[i + 1].kind == Op::Kind::Draw && !base[i + 1].clip &&
                                mRegistry->live.contains(base[i + 1].texture) && base[i + 1].texture->HasPixels();
        const Rect covered = onePicture ? Visible(base[i + 1]) : Rect{};
        if (IsEmpty(covered)) {
            FillCanvas(View(), whole, op.colour);
            continue;
        }
        // Bands above and below span the full width, the side bands only the picture's height.
        // With a 1440 x 1080 picture at x = 240 on a 1920 x 1080 canvas, the first two have height
        // 0 and the sides are 240 wide, starting at x = 0 and x = 1680.
        FillCanvas(View(), {0, 0, whole.width, covered.y}, op.colour);
        FillCanvas(View(), {0, covered.y + covered.height, whole.width, whole.height - covered.y - covered.height},
                   op.colour);
        FillCanvas(View(), {0, covered.y, covered.x, covered.height}, op.colour);
        FillCanvas(View(), {covered.x + covered.width, covered.y, whole.width - covered.x - covered.width, covered.height},
                   op.colour);
    }
}

// Saves the pixels under each overlay just before painting it, so a copy also holds whatever
// earlier overlays drew there. Overlays with no visible part get an entry too, which keeps
// mSaved[i] matched to the op at `from` + i.
void ShmRenderer::DrawOverlays(std::size_t from) {
    mSaved.clear();
    for (std::size_t i = from; i < mFrame.size(); ++i) {
        Saved saved;
        saved.rect = Visible(mFrame[i]);
        SaveRect(View(), saved.rect, saved.pixels);
        mSaved.push_back(std::move(saved));
        PaintOp(mFrame[i]);
    }
}

bool ShmRenderer::Present(int clientWidth, int clientHeight) {
    // Replaces a pending frame that was never painted; its number is simply skipped in the shown
    // counter.
    mPending = std::move(mFrame);
    mFrame.clear();
    mHavePending = true;
    mPendingWidth = clientWidth;
    mPendingHeight = clientHeight;
    mPendingNumber = ++mCounters.presented;
    // While the server holds a put, a frame only takes the pending place: the render
    // thread stays free for its events.
    const bool wasHeld = mHeld;
    const bool ok = ShowPending(wasHeld ? 0 : kPutWaitMs);
    // The frame that starts a hold is already counted by ShowPending, so only frames that find the
    // hold in place and leave it so are added here.
    if (wasHeld && mHeld) ++mHeldPresents;
    return ok;
}

bool ShmRenderer::Service() { return ShowPending(0); }

// Paints the pending frame if the canvas is idle. Busy is not a failure: the frame stays pending
// and true is returned. A broken connection drops the frame.
bool ShmRenderer::ShowPending(int waitMs) {
    const ShmCanvas::Wait wait = mCanvas->WaitIdle(waitMs);
    if (wait == ShmCanvas::Wait::Broken) {
        mHavePending = false;
        mPending.clear();
        return false;
    }
    if (wait == ShmCanvas::Wait::Busy) {
        // Only a real wait that ran out starts a hold; a poll with 0 ms, as from Service, says
        // nothing about how long the server takes.
        if (!mHeld && waitMs > 0) {
            mHeld = true;
            mHeldPresents = 1;
            if (mLog) {
                mLog("render window MIT-SHM put not answered within " + std::to_string(waitMs) +
                     " ms; later frames wait for its answer");
            }
        }
        return true;
    }
    // Must run before Paint, which stores the number and time of the next put in the same fields.
    NoteAnswer();
    if (!mHavePending) return true;
    mHavePending = false;
    return Paint();
}

// Credits the answered put's frame as shown. A put number of 0 means no answer is awaited, so
// repeated idle polls change nothing. The logged time runs from the put itself, not from the start
// of the hold.
void ShmRenderer::NoteAnswer() {
    if (mPutNumber == 0) return;
    mCounters.shown = mPutNumber;
    mPutNumber = 0;
    if (!mHeld) return;
    mHeld = false;
    if (mLog) {
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - mPutTime).count();
        mLog("render window MIT-SHM put answered after " + std::to_string(waited) + " ms; frames held=" +
             std::to_string(mHeldPresents) + " most puts in flight=" + std::to_string(mCanvas->MostInFlight()));
    }
}

bool ShmRenderer::Paint() {
    const int clientWidth = mPendingWidth;
    const int clientHeight = mPendingHeight;
    // The frame returns to mFrame because DrawOverlays reads its ops there. This overwrites ops
    // being recorded, so Service belongs between frames, not between a Draw and its Present.
    mFrame = std::move(mPending);
    mPending.clear();
    bool full = !mHaveShown;
    if (mCanvas->Width() != clientWidth || mCanvas->Height() != clientHeight) {
        if (!mCanvas->Resize(clientWidth, clientHeight)) {
            mFrame.clear();
            return false;
        }
        ++mImagesMade;
        // The comparisons below assume the canvas still holds the last frame, which no longer
        // applies after a resize.
        full = true;
    }
    // Index of the first op outside the base: for clear, opaque picture, blended panel and fill it
    // is 2.
    const auto baseEnd = [](const std::vector<Op>& ops) {
        return static_cast<std::size_t>(
            std::find_if(ops.begin(), ops.end(), [](const Op& op) { return !op.IsBase(); }) - ops.begin());
    };
    const std::size_t newBase = baseEnd(mFrame);
    const std::size_t oldBase = baseEnd(mShown);
    const bool baseSame = !full && newBase == oldBase && std::equal(mFrame.begin(), mFrame.begin() + newBase, mShown.begin());
    // Same base apart from the texture versions, as when the next video picture lands in the same
    // place. The damage can then be limited to the changed pictures and the overlays instead of
    // the whole canvas.
    bool layoutSame = !full && newBase == oldBase;
    for (std::size_t i = 0; layoutSame && i < newBase; ++i) {
        Op shown = mShown[i];
        shown.version = mFrame[i].version;
        layoutSame = shown == mFrame[i];
    }
    // The counts are compared first, since std::equal reads as many ops from mShown as mFrame
    // supplies.
    const bool overlaysSame = mFrame.size() - newBase == mShown.size() - oldBase &&
                              std::equal(mFrame.begin() + newBase, mFrame.end(), mShown.begin() + oldBase);
    const Rect whole{0, 0, mCanvas->Width(), mCanvas->Height()};
    std::vector<Rect> damage;
    if (!baseSame) {
        std::vector<Rect> oldOverlays;
        // Taken before DrawOverlays empties mSaved. The old places must be put as well, or an
        // overlay that moved off a bar beside the picture would stay visible in the window.
        for (const Saved& saved : mSaved) oldOverlays.push_back(saved.rect);
        PaintBase({mFrame.begin(), mFrame.begin() + newBase});
        DrawOverlays(newBase);
        if (layoutSame) {
            for (std::size_t i = 0; i < newBase; ++i) {
                if (mFrame[i].version != mShown[i].version) damage.push_back(Visible(mFrame[i]));
            }
            damage.insert(damage.end(), oldOverlays.begin(), oldOverlays.end());
            for (const Saved& saved : mSaved) damage.push_back(saved.rect);
        } else {
            damage.push_back(whole);
        }
    } else if (!overlaysSame) {
        // Undone last to first. With a cursor drawn over a panel, the cursor's copy contains panel
        // pixels; restoring it first and the panel's copy second brings back the bare base, while
        // the other order would leave a piece of the panel.
        for (std::size_t i = mSaved.size(); i-- > 0;) RestoreRect(View(), mSaved[i].rect, mSaved[i].pixels);
        std::vector<Rect> oldOverlays;
        for (const Saved& saved : mSaved) oldOverlays.push_back(saved.rect);
        DrawOverlays(newBase);
        const std::size_t count = std::max(oldOverlays.size(), mSaved.size());
        for (std::size_t i = 0; i < count; ++i) {
            // Overlays are paired by position. If only the second of two moved, both are drawn
            // again but just its old and new places are put; an overlay without a partner adds its
            // one rectangle.
            const bool same = i < oldOverlays.size() && i < mSaved.size() && mFrame[newBase + i] == mShown[oldBase + i];
            if (same) continue;
            if (i < oldOverlays.size()) damage.push_back(oldOverlays[i]);
            if (i < mSaved.size()) damage.push_back(mSaved[i].rect);
        }
    } else {
        // The same frame again: the window asked to be drawn.
        damage.push_back(whole);
    }
    Merge(damage);
    mLastPut = damage;
    mShown = std::move(mFrame);
    mFrame.clear();
    mHaveShown = true;
    if (!mCanvas->Put(damage)) return false;
    mCounters.mostPutsInFlight = mCanvas->MostInFlight();
    // With a put in flight, the frame counts as shown only when NoteAnswer sees the answer;
    // otherwise there is nothing to wait for and it counts at once.
    if (mCanvas->InFlight()) {
        mPutNumber = mPendingNumber;
        mPutTime = std::chrono::steady_clock::now();
    } else {
        mCounters.shown = mPendingNumber;
    }
    return true;
}

}  // namespace Platform::Render
