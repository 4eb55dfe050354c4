// What the render window draws over the picture: the sender's cursor, the video
// information panel, and the status text while there is no picture.
#include <algorithm>

#include "Platform/Text/Utf.h"
#include "CursorPng.h"
#include "RenderCursorQuad.h"
#include "RenderLog.h"
#include "RenderPresenter.h"
#include "RenderWindow.h"
#include "VideoInfoLayout.h"

namespace ShareScreen {

namespace {

using Platform::Render::Colour;

// The setters store cursor, information and status values under the mutex, and the cursor and
// status setters then request a present. While drawing, DrawCursor copies the shared cursor fields
// and uploads pixels only for a revision not yet uploaded. UpdateVideoInfoWindow lays out the
// panel that DrawVideoInfoPanel paints, so it has to run first for fresh text. Fonts and textures
// are kept in the per-run resources and rebuilt when their text, size or DPI changes.
constexpr unsigned kDefaultDpi = 96;
// Counted in wide characters, before the conversion to UTF-8.
constexpr std::size_t kMaxTitleLength = 2048;
constexpr Colour kPanelBackground{20, 20, 20};
constexpr Colour kPanelText{245, 245, 245};
constexpr Colour kStatusTextColour{230, 235, 240};
constexpr int kPanelFontHeight = 13;
// Font heights are pixels at 96 DPI; at 144 DPI this one becomes 24.
constexpr int kStatusFontHeight = 16;
constexpr wchar_t kWaitingForVideo[] = L"Waiting for video...";

// Premultiplied BGRA back to straight alpha, for a renderer that only blends that way.
std::vector<std::uint8_t> Unpremultiplied(const std::vector<std::uint8_t>& pixels, std::size_t size) {
    // The size must not exceed the buffer; DrawCursor checks this before calling.
    std::vector<std::uint8_t> out(pixels.begin(), pixels.begin() + static_cast<std::ptrdiff_t>(size));
    for (std::size_t i = 0; i + 3 < size; i += 4) {
        const unsigned alpha = out[i + 3];
        for (std::size_t c = 0; c < 3; ++c) {
            // Rounds to nearest: a stored 64 at alpha 128 becomes (64 × 255 + 64) / 128 = 128.
            // Alpha 0 would divide by zero, and the clamp catches a channel larger than its alpha,
            // such as 200 at alpha 100.
            out[i + c] = alpha == 0 ? 0 : static_cast<std::uint8_t>(std::min(255u, (out[i + c] * 255u + alpha / 2) / alpha));
        }
    }
    return out;
}

}  // namespace

void RenderWindow::SetCursorState(const ShareScreenCursorState& state) {
    {
        std::lock_guard lock(mutex);
        cursorState = state;
    }
    RequestPresent();
}

// The PNG is decoded before the mutex is taken, so a slow decode does not hold up threads that
// queue or draw pictures.
void RenderWindow::SetCursorImage(ShareScreenCursorImage image) {
    std::vector<std::uint8_t> pixels;
    if (!DecodeCursorPng(image.png, image.pixelWidth, image.pixelHeight, pixels)) {
        LogRender("cursor image ignored: PNG decode failed revision=%u", image.revision);
        return;
    }
    {
        std::lock_guard lock(mutex);
        // Only a higher revision replaces the stored image: with 5 stored, another 5 or a late 4
        // is dropped.
        if (cursorRevision >= image.revision) return;
        // A new buffer is installed instead of overwriting the old one, since DrawCursor may still
        // be reading the old one outside the lock.
        cursorPixels = std::make_shared<const std::vector<std::uint8_t>>(std::move(pixels));
        cursorPixelWidth = image.pixelWidth;
        cursorPixelHeight = image.pixelHeight;
        cursorLogicalWidth = image.logicalWidth;
        cursorLogicalHeight = image.logicalHeight;
        cursorHotspotX = image.hotspotX;
        cursorHotspotY = image.hotspotY;
        cursorRevision = image.revision;
    }
    RequestPresent();
}

// Fills the record before locking and leaves it in pendingVideoInfo. TakeFrame attaches it to the
// next queued picture, so this call requests no present itself.
void RenderWindow::SetVideoInfo(int codec, bool hardware, std::string chroma, std::uint64_t captureTimeUs,
                                bool clockOffsetValid, std::int64_t clockOffsetUs, std::uint64_t receiveTimeUs,
                                std::wstring protocol, std::wstring network, std::uint64_t keyFrameBytes) {
    VideoInfo record;
    record.codec = codec;
    record.hardware = hardware;
    record.chroma = std::move(chroma);
    record.captureTimeUs = captureTimeUs;
    record.clockOffsetValid = clockOffsetValid;
    record.clockOffsetUs = clockOffsetUs;
    record.receiveTimeUs = receiveTimeUs;
    record.protocol = std::move(protocol);
    record.network = std::move(network);
    record.keyFrameBytes = keyFrameBytes;
    std::lock_guard lock(mutex);
    pendingVideoInfo = std::move(record);
}

void RenderWindow::SetVideoInfoVisible(bool visible) {
    std::lock_guard lock(mutex);
    videoInfoVisible = visible;
    // Without a window only the flag is stored; UpdateVideoInfoWindow reads it at the next drawn
    // picture.
    if (window != 0) mBackend->PushUserEvent(Platform::Render::UserEvent::VideoInfo, runNumber);
}

// The text lasts until it is set again or until TakeFrame clears it for a new picture.
void RenderWindow::SetStatusText(const std::wstring& text) {
    {
        std::lock_guard lock(mutex);
        statusText = text;
    }
    RequestPresent();
}

// A reported DPI of 0 counts as 96; otherwise the cursor scale and font heights would become 0.
unsigned RenderWindow::WindowDpi() {
    const unsigned dpi = mBackend->Dpi();
    return dpi == 0 ? kDefaultDpi : dpi;
}

// The caller's flag limits the log to one line per font and run. Callers record the DPI even when
// opening fails, so the next attempt comes only when the DPI changes.
std::unique_ptr<Platform::Render::Font> RenderWindow::OpenOverlayFont(const std::string& path, int pixelHeight,
                                                                      bool& missingLogged) {
    auto font = mBackend->OpenFont(path, pixelHeight);
    // Text without its font is left out; the window goes on.
    if (!font && !missingLogged) {
        missingLogged = true;
        LogRender("render window font unavailable path=%s error=%s", path.c_str(), mBackend->LastError().c_str());
    }
    return font;
}

bool RenderWindow::D3DResources::EnsureCursorTexture(std::uint32_t width, std::uint32_t height) {
    // A new image of the same size reuses the texture; DrawCursor then only uploads the pixels.
    if (cursorTexture && cursorTextureWidth == width && cursorTextureHeight == height) return true;
    cursorTexture.reset();
    cursorTextureWidth = cursorTextureHeight = 0;
    // A new texture has no pixels yet, so the uploaded revision is forgotten and DrawCursor fills
    // it even if the image is unchanged.
    cursorUploadedRevision = 0;
    cursorTexture = backend.CreateTexture(Platform::Render::PixelFormat::Argb8888, static_cast<int>(width),
                                          static_cast<int>(height));
    if (!cursorTexture) {
        LogRender("cursor D3D texture create failed hr=0x%08X", 0x80004005u);
        return false;
    }
    // If the renderer refuses premultiplied blending, the flag makes DrawCursor convert the pixels
    // to straight alpha before uploading.
    cursorStraightAlpha = !cursorTexture->SetBlend(Platform::Render::Blend::Premultiplied);
    if (cursorStraightAlpha) cursorTexture->SetBlend(Platform::Render::Blend::Alpha);
    cursorTextureWidth = width;
    cursorTextureHeight = height;
    return true;
}

// Must run after the picture is drawn, or the picture would cover the cursor. The result says
// whether the cursor was drawn; PresentFrame uses it only for its log.
bool RenderWindow::DrawCursor(int clientWidth, int clientHeight, std::uint32_t width, std::uint32_t height) {
    ShareScreenCursorState state;
    std::shared_ptr<const std::vector<std::uint8_t>> pixels;
    std::uint32_t pixelWidth = 0, pixelHeight = 0, revision = 0;
    float logicalWidth = 0, logicalHeight = 0, hotspotX = 0, hotspotY = 0;
    {
        // Takes one consistent snapshot. The shared pointer keeps the pixels alive after the lock
        // is released, even if SetCursorImage installs another image meanwhile.
        std::lock_guard lock(mutex);
        state = cursorState;
        pixels = cursorPixels;
        pixelWidth = cursorPixelWidth;
        pixelHeight = cursorPixelHeight;
        logicalWidth = cursorLogicalWidth;
        logicalHeight = cursorLogicalHeight;
        hotspotX = cursorHotspotX;
        hotspotY = cursorHotspotY;
        revision = cursorRevision;
    }
    const std::uint64_t size = std::uint64_t{pixelWidth} * pixelHeight * 4;
    // Upload reads the whole image, so a buffer shorter than width × height × 4 is refused; 64×64
    // needs 16,384 bytes. Revision 0 stands for no image, matching the value that marks an empty
    // texture.
    if (!state.visible || !pixels || pixelWidth == 0 || pixelHeight == 0 || pixels->size() < size ||
        !(logicalWidth > 0) || !(logicalHeight > 0) || revision == 0) {
        return false;
    }
    D3DResources& res = *resources;
    if (!res.EnsureCursorTexture(pixelWidth, pixelHeight)) return false;
    if (revision != res.cursorUploadedRevision) {
        const int pitch = static_cast<int>(pixelWidth * 4);
        // The converted copy is a temporary that lasts only until Update returns.
        const bool uploaded = res.cursorStraightAlpha
                                  ? res.cursorTexture->Update(Unpremultiplied(*pixels, size).data(), pitch)
                                  : res.cursorTexture->Update(pixels->data(), pitch);
        if (!uploaded) return false;
        // Recorded only after a successful upload, so a failed one is tried again at the next
        // draw.
        res.cursorUploadedRevision = revision;
        LogRender("cursor D3D texture updated revision=%u pixels=%ux%u", revision, pixelWidth, pixelHeight);
    }
    // 144 DPI gives 1.5, so a cursor of logical size 32 covers 48 pixels.
    const double scale = WindowDpi() / 96.0;
    const auto quad = UpdateCursorQuad(clientWidth, clientHeight, width, height, state, logicalWidth, logicalHeight,
                                       hotspotX, hotspotY, scale);
    if (!quad) return false;
    return mBackend->Draw(*res.cursorTexture, *quad);
}

// Refreshes the panel's text and geometry without drawing. A null record formats an empty one with
// zero sequence and size.
void RenderWindow::UpdateVideoInfoWindow(std::uint64_t sequence, std::uint32_t width, std::uint32_t height,
                                         const VideoInfo* record) {
    bool visible = false;
    bool reset = false;
    bool open = false;
    {
        std::lock_guard lock(mutex);
        visible = videoInfoVisible;
        // The reset request is taken and cleared under one lock, so it acts once and a request
        // made later is kept for the next call.
        reset = videoInfoReset;
        videoInfoReset = false;
        open = window != 0;
    }
    if (reset) videoInfoText.Reset();
    // Formatting comes before the checks for window and visibility, so videoInfoText is passed
    // each picture even while the panel is hidden.
    const std::wstring text =
        record ? FormatVideoInfoText(videoInfoText, sequence, width, height, *record, Now())
               : FormatVideoInfoText(videoInfoText, 0, 0, 0, VideoInfo{}, Now());
    if (!open || !resources) return;
    auto& panel = resources->videoInfoPanel;
    if (!visible) {
        // Only the flag changes; title, lines and textures stay for when the panel is shown again.
        panel.visible = false;
        return;
    }
    if (!panel.exists) {
        panel.exists = true;
        panel.title = kWaitingForVideo;
    }
    const unsigned dpi = WindowDpi();
    // The font is reopened only when the DPI differs from the last attempt, not for each picture.
    if (dpi != resources->videoInfoFontDpi) {
        resources->videoInfoFont.reset();
        resources->videoInfoFont = OpenOverlayFont(mPanelFontPath, MulDiv(kPanelFontHeight, static_cast<int>(dpi), 96),
                                                   resources->panelFontMissingLogged);
        resources->videoInfoFontDpi = dpi;
    }
    const std::wstring capped = text.substr(0, kMaxTitleLength);
    // Empty text leaves the previous title in place, so the panel never goes blank; before any
    // text arrives it shows the waiting message.
    if (!capped.empty() && capped != panel.title) panel.title = capped;

    Platform::Render::Font* font = resources->videoInfoFont.get();
    // Without a font every line measures 0, and the layout still yields a rectangle for the
    // background.
    const auto measure = [font](const std::string& line) { return font ? font->Width(line) : 0; };
    const auto client = mBackend->ClientSize();
    auto layout = LayoutVideoInfoPanel(Platform::Text::WideToUtf8(panel.title), client.width, client.height, dpi,
                                       font ? font->LineSkip() : 0, measure);
    panel.rect = layout.rect;
    panel.padding = layout.padding;
    panel.lineSkip = font ? font->LineSkip() : 0;
    panel.lines = std::move(layout.lines);
    panel.visible = true;
}

void RenderWindow::DrawVideoInfoPanel() {
    if (!resources) return;
    auto& panel = resources->videoInfoPanel;
    if (!panel.exists || !panel.visible) return;
    Platform::Render::Font* font = resources->videoInfoFont.get();
    // Text is rendered again only when the lines or the font's DPI changed, so repaints of the
    // same text reuse the textures.
    if (font && (panel.lines != panel.renderedLines || resources->videoInfoFontDpi != panel.renderedDpi)) {
        panel.textures.clear();
        for (const auto& line : panel.lines) {
            D3DResources::TextLine rendered;
            rendered.texture = mBackend->RenderText(*font, line, kPanelText, rendered.size);
            // A line that failed to render is stored too, so the index of each texture still
            // matches its row.
            panel.textures.push_back(std::move(rendered));
        }
        panel.renderedLines = panel.lines;
        panel.renderedDpi = resources->videoInfoFontDpi;
    }
    mBackend->FillRect(panel.rect, kPanelBackground);
    if (!font) return;
    // Clamped at 0 because a small panel can be narrower than its padding: width 10 with padding 8
    // would give -6.
    const Platform::Render::Rect inner{panel.rect.x + panel.padding, panel.rect.y + panel.padding,
                                       std::max(0, panel.rect.width - 2 * panel.padding),
                                       std::max(0, panel.rect.height - 2 * panel.padding)};
    mBackend->SetClip(inner);
    for (std::size_t i = 0; i < panel.textures.size(); ++i) {
        const auto& line = panel.textures[i];
        if (!line.texture) continue;
        // The row comes from the index, so a skipped line leaves a gap and the ones below stay in
        // place.
        const float top = static_cast<float>(inner.y + static_cast<int>(i) * panel.lineSkip);
        mBackend->Draw(*line.texture, {static_cast<float>(inner.x), top, static_cast<float>(line.size.width),
                                       static_cast<float>(line.size.height)});
    }
    // The clip must be lifted again, or later drawing would be cut to the panel. The return for a
    // missing font comes before the clip is set.
    mBackend->SetClip(std::nullopt);
}

// Needs resources to exist, which PaintStatus checks before calling.
void RenderWindow::DrawStatusText(const std::wstring& text, int clientWidth, int clientHeight) {
    D3DResources& res = *resources;
    const unsigned dpi = WindowDpi();
    if (dpi != res.statusFontDpi) {
        // The old line was rendered at the previous DPI, so it goes along with its font.
        res.statusLine = {};
        res.statusFont.reset();
        res.statusFont = OpenOverlayFont(mStatusFontPath, MulDiv(kStatusFontHeight, static_cast<int>(dpi), 96),
                                         res.statusFontMissingLogged);
        res.statusFontDpi = dpi;
        res.statusRenderedText.clear();
    }
    if (!res.statusFont) return;
    // A missing texture also triggers rendering, so a failed attempt is repeated at the next
    // paint.
    if (!res.statusLine.texture || text != res.statusRenderedText) {
        res.statusLine.texture = mBackend->RenderText(*res.statusFont, Platform::Text::WideToUtf8(text),
                                                      kStatusTextColour, res.statusLine.size);
        res.statusRenderedText = text;
    }
    if (!res.statusLine.texture) return;
    const auto& size = res.statusLine.size;
    // Centred on both axes: a 200-pixel line in an 800-pixel client starts at 300. Wider text gets
    // a negative start and overhangs both sides about equally.
    mBackend->Draw(*res.statusLine.texture,
                   {static_cast<float>((clientWidth - size.width) / 2), static_cast<float>((clientHeight - size.height) / 2),
                    static_cast<float>(size.width), static_cast<float>(size.height)});
}

}  // namespace ShareScreen
