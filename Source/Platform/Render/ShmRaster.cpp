/*
 * Draws pictures into a 32-bit canvas on the CPU, mostly through libyuv, whose "ARGB" is B, G, R,
 * A in memory. A draw takes the target, where the whole picture would go, and the visible part of
 * it; PixelRect and Intersect produce such rectangles. The draws do not clip, so the visible part
 * must lie inside both target and canvas; FillCanvas does its own clipping. The caller's
 * RasterScratch is reused between draws: `first` holds NV12 planes, `second` a finished BGRA
 * picture, and neither carries anything from one draw to the next.
 */
#include "Platform/Render/ShmRaster.h"

#include <libyuv.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace Platform::Render {

namespace {

// Widened before multiplying, so that a large canvas cannot overflow int. The position is not
// checked against the canvas.
std::uint8_t* At(const CanvasView& canvas, int x, int y) {
    return canvas.pixels + static_cast<std::ptrdiff_t>(y) * canvas.pitch + static_cast<std::ptrdiff_t>(x) * 4;
}

// The whole texture as BGRA at the target's size: the texture itself, or a scaled copy
// in `buffer`. Returns the rows and their pitch.
const std::uint8_t* BgraAtTargetSize(const ShmPixels& source, const Rect& target, std::vector<std::uint8_t>& buffer,
                                     int& pitch) {
    // BGRA pictures keep their only plane in `luma`. At equal size the result points into the
    // source, otherwise into `buffer`, and lasts only until that changes.
    if (source.width == target.width && source.height == target.height) {
        pitch = source.lumaPitch;
        return source.luma;
    }
    pitch = target.width * 4;
    buffer.resize(static_cast<std::size_t>(pitch) * static_cast<std::size_t>(target.height));
    libyuv::ARGBScale(source.luma, source.lumaPitch, source.width, source.height, buffer.data(), pitch, target.width,
                      target.height, libyuv::kFilterBilinear);
    return buffer.data();
}

// libyuv's BT.709 tables hold the blue weight of U as 2.0 (its 8-bit SIMD weights stop
// there) where the matrix says 2.1124: blue and yellow came out up to 12 levels short.
// Stretching U about 128 by 2.1124 / 2 before the conversion puts blue right and moves
// green by at most one level.
struct BlueGainTable {
    std::array<std::uint8_t, 256> u{};
    BlueGainTable() {
        for (int value = 0; value < 256; ++value) {
            // 541 / 512 is about 1.0566, and the added 256 rounds to nearest. 128 stays 128; 228
            // gives 128 + 106 = 234; 255 would give 262 and is clamped to 255, as 0 would give -7
            // and becomes 0.
            u[static_cast<std::size_t>(value)] = static_cast<std::uint8_t>(std::clamp(128 + (((value - 128) * 541 + 256) >> 9), 0, 255));
        }
    }
};

// Interleaved U, V rows with U corrected as above, `pairs` pairs a row.
void CorrectBlueGain(const std::uint8_t* chroma, int pitch, int pairs, int rows, std::uint8_t* out, int outPitch) {
    // Built once, on the first call.
    static const BlueGainTable table;
    for (int row = 0; row < rows; ++row) {
        const std::uint8_t* from = chroma + static_cast<std::ptrdiff_t>(pitch) * row;
        std::uint8_t* to = out + static_cast<std::ptrdiff_t>(outPitch) * row;
        for (int pair = 0; pair < pairs; ++pair) {
            // Each byte is read before the same position is written, so `out` may be `chroma`
            // itself when the pitches are equal; the scaled path of Nv12ToTarget relies on this.
            to[2 * pair] = table.u[from[2 * pair]];
            to[2 * pair + 1] = from[2 * pair + 1];
        }
    }
}

// NV12 at the target's size written as B, G, R, A into `destination`.
void Nv12ToTarget(const ShmPixels& source, const Rect& target, std::uint8_t* destination, int destinationPitch,
                  RasterScratch& scratch) {
    // Odd sizes round up, as the last column and row still need chroma: 5 x 5 pixels take 3 pairs
    // (6 bytes) a row and 3 rows.
    const int pairs = (target.width + 1) / 2;
    const int chromaPitch = pairs * 2;
    const int chromaRows = (target.height + 1) / 2;
    const auto chromaBytes = static_cast<std::size_t>(chromaPitch) * static_cast<std::size_t>(chromaRows);
    if (source.width == target.width && source.height == target.height) {
        scratch.first.resize(chromaBytes);
        // Corrected into scratch because the source is read-only; writing back would also stretch
        // U again on each redraw.
        CorrectBlueGain(source.chroma, source.chromaPitch, pairs, chromaRows, scratch.first.data(), chromaPitch);
        libyuv::NV12ToARGBMatrix(source.luma, source.lumaPitch, scratch.first.data(), chromaPitch, destination,
                                 destinationPitch, &libyuv::kYuvH709Constants, target.width, target.height);
        return;
    }
    const std::size_t lumaBytes = static_cast<std::size_t>(target.width) * static_cast<std::size_t>(target.height);
    // One buffer for both planes, luma first: 5 x 5 takes 25 + 18 bytes. The pointers are taken
    // after the resize, which may move the data.
    scratch.first.resize(lumaBytes + chromaBytes);
    std::uint8_t* luma = scratch.first.data();
    std::uint8_t* chroma = luma + lumaBytes;
    libyuv::NV12Scale(source.luma, source.lumaPitch, source.chroma, source.chromaPitch, source.width, source.height,
                      luma, target.width, chroma, chromaPitch, target.width, target.height, libyuv::kFilterBilinear);
    CorrectBlueGain(chroma, chromaPitch, pairs, chromaRows, chroma, chromaPitch);
    libyuv::NV12ToARGBMatrix(luma, target.width, chroma, chromaPitch, destination, destinationPitch,
                             &libyuv::kYuvH709Constants, target.width, target.height);
}

}  // namespace

// Right and bottom edges are exclusive, so rectangles that merely touch, such as x 0 to 10 and x
// 10 to 15, share nothing.
Rect Intersect(const Rect& a, const Rect& b) {
    const int left = std::max(a.x, b.x), top = std::max(a.y, b.y);
    const int right = std::min(a.x + a.width, b.x + b.width), bottom = std::min(a.y + a.height, b.y + b.height);
    if (right <= left || bottom <= top) return {};
    return {left, top, right - left, bottom - top};
}

bool IsEmpty(const Rect& rect) { return rect.width <= 0 || rect.height <= 0; }

// Rounds the edges rather than the size, so neighbouring targets meet without gap or overlap. x =
// 0.4 with width 10.2 runs from 0 to 11, and a neighbour starting at 10.6 starts at 11 too;
// rounding the width alone would give 10 and leave a column open.
Rect PixelRect(const FRect& target) {
    const auto left = static_cast<int>(std::lround(target.x));
    const auto top = static_cast<int>(std::lround(target.y));
    const auto right = static_cast<int>(std::lround(target.x + target.width));
    const auto bottom = static_cast<int>(std::lround(target.y + target.height));
    return {left, top, std::max(0, right - left), std::max(0, bottom - top)};
}

void FillCanvas(const CanvasView& canvas, const Rect& rect, Colour colour) {
    const Rect area = Intersect(rect, {0, 0, canvas.width, canvas.height});
    if (IsEmpty(area)) return;
    // Stored low byte first this is B, G, R, A, with alpha full: pure red is 0xffff0000, in memory
    // 00 00 ff ff.
    const std::uint32_t value = 0xff000000u | std::uint32_t{colour.red} << 16 | std::uint32_t{colour.green} << 8 | colour.blue;
    libyuv::ARGBRect(canvas.pixels, canvas.pitch, area.x, area.y, area.width, area.height, value);
}

// Replaces what is under the picture. An uncovered target is written straight into the canvas
// where possible; a partly covered one is made whole in scratch first, so that its scaling matches
// that of the uncovered picture.
void DrawOpaque(const CanvasView& canvas, const Rect& target, const Rect& visible, const ShmPixels& source,
                RasterScratch& scratch) {
    if (IsEmpty(visible) || IsEmpty(target) || source.width < 1 || source.height < 1) return;
    const bool whole = visible.x == target.x && visible.y == target.y && visible.width == target.width &&
                       visible.height == target.height;
    if (source.format == PixelFormat::Nv12) {
        if (whole) {
            Nv12ToTarget(source, target, At(canvas, target.x, target.y), canvas.pitch, scratch);
            return;
        }
        // Partly covered: the whole target once into a buffer, its visible part copied.
        const int pitch = target.width * 4;
        scratch.second.resize(static_cast<std::size_t>(pitch) * static_cast<std::size_t>(target.height));
        // Nv12ToTarget uses scratch.first for its planes, so the picture has to go into
        // scratch.second.
        Nv12ToTarget(source, target, scratch.second.data(), pitch, scratch);
        // The offset is counted from the target's corner: a target at x 10 seen from x 13 skips 3
        // pixels, 12 bytes.
        libyuv::ARGBCopy(scratch.second.data() + static_cast<std::ptrdiff_t>(visible.y - target.y) * pitch +
                             static_cast<std::ptrdiff_t>(visible.x - target.x) * 4,
                         pitch, At(canvas, visible.x, visible.y), canvas.pitch, visible.width, visible.height);
        return;
    }
    if (whole && (source.width != target.width || source.height != target.height)) {
        libyuv::ARGBScale(source.luma, source.lumaPitch, source.width, source.height, At(canvas, target.x, target.y),
                          canvas.pitch, target.width, target.height, libyuv::kFilterBilinear);
        return;
    }
    int pitch = 0;
    // What is left is BGRA at its own size, which needs no scaling, or scaled and partly covered.
    const std::uint8_t* rows = BgraAtTargetSize(source, target, scratch.second, pitch);
    libyuv::ARGBCopy(rows + static_cast<std::ptrdiff_t>(visible.y - target.y) * pitch +
                         static_cast<std::ptrdiff_t>(visible.x - target.x) * 4,
                     pitch, At(canvas, visible.x, visible.y), canvas.pitch, visible.width, visible.height);
}

// Blends the three colour bytes and leaves the canvas's fourth byte alone. Formats other than
// Argb8888 draw nothing.
void DrawBlended(const CanvasView& canvas, const Rect& target, const Rect& visible, const ShmPixels& source,
                 bool premultiplied, RasterScratch& scratch) {
    if (IsEmpty(visible) || IsEmpty(target) || source.format != PixelFormat::Argb8888 || source.width < 1 ||
        source.height < 1) {
        return;
    }
    int pitch = 0;
    const std::uint8_t* rows = BgraAtTargetSize(source, target, scratch.second, pitch);
    for (int y = visible.y; y < visible.y + visible.height; ++y) {
        const std::uint8_t* from = rows + static_cast<std::ptrdiff_t>(y - target.y) * pitch +
                                   static_cast<std::ptrdiff_t>(visible.x - target.x) * 4;
        std::uint8_t* to = At(canvas, visible.x, y);
        for (int x = 0; x < visible.width; ++x, from += 4, to += 4) {
            const unsigned alpha = from[3];
            // A premultiplied pixel with alpha 0 adds nothing. With straight alpha the sum below
            // leaves the canvas unchanged in that case.
            if (alpha == 0 && premultiplied) continue;
            const unsigned keep = 255 - alpha;
            for (int c = 0; c < 3; ++c) {
                const unsigned added = premultiplied ? from[c] * 255u : from[c] * alpha;
                // Both kinds are brought to a scale of 255 and divided once, with 127 added for
                // rounding. Straight alpha 128, colour 200 over 100: (25600 + 12700 + 127) / 255 =
                // 150. The minimum matters for premultiplied colour greater than its alpha, where
                // the sum can pass 255 and would wrap.
                to[c] = static_cast<std::uint8_t>(std::min(255u, (added + to[c] * keep + 127) / 255));
            }
        }
    }
}

// Packs the rows without gaps, width * 4 bytes each. The rectangle must already lie inside the
// canvas and have no negative side; an empty one leaves `saved` empty.
void SaveRect(const CanvasView& canvas, const Rect& rect, std::vector<std::uint8_t>& saved) {
    saved.resize(static_cast<std::size_t>(rect.width) * static_cast<std::size_t>(rect.height) * 4);
    if (IsEmpty(rect)) return;
    libyuv::ARGBCopy(At(canvas, rect.x, rect.y), canvas.pitch, saved.data(), rect.width * 4, rect.width, rect.height);
}

// Needs a rectangle of the size given to SaveRect, since the row length is worked out from it and
// the buffer's size is not checked.
void RestoreRect(const CanvasView& canvas, const Rect& rect, const std::vector<std::uint8_t>& saved) {
    if (IsEmpty(rect)) return;
    libyuv::ARGBCopy(saved.data(), rect.width * 4, At(canvas, rect.x, rect.y), canvas.pitch, rect.width, rect.height);
}

}  // namespace Platform::Render
