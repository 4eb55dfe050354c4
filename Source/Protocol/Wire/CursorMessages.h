#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ShareScreen {

// Cursor position and visibility. Wire form, 24 bytes, big-endian:
//   0 tag 0x4B564352 ("KVCR")  4 version 1  8 sequence (not 0)  12 visible (0/1)
//   16 x in millionths (0..1000000)  20 y in millionths (0..1000000)
struct ShareScreenCursorState {
    std::uint32_t sequence = 0;
    float x = 0.0f;  // fraction of the shared picture's width
    float y = 0.0f;  // fraction of its height
    bool visible = false;
};

// The cursor's picture. Wire form, a 40-byte big-endian header then the PNG:
//   0 tag 0x4B564349 ("KVCI")  4 version 1  8 revision (not 0)  12 pixelWidth  16 pixelHeight
//   20 logicalWidth  24 logicalHeight  28 hotspotX  32 hotspotY (thousandths)  36 PNG length n
//   40 n PNG bytes
struct ShareScreenCursorImage {
    std::uint32_t revision = 0;
    std::uint32_t pixelWidth = 0;   // 1..512
    std::uint32_t pixelHeight = 0;  // 1..512
    float logicalWidth = 0.0f;      // above 0, at most 512
    float logicalHeight = 0.0f;
    float hotspotX = 0.0f;  // 0..logicalWidth
    float hotspotY = 0.0f;  // 0..logicalHeight
    std::vector<std::uint8_t> png;
};

inline constexpr std::uint32_t kCursorStateTag = 0x4B564352;
inline constexpr std::uint32_t kCursorImageTag = 0x4B564349;
inline constexpr std::size_t kCursorStateSize = 24;
inline constexpr std::size_t kCursorImageHeaderSize = 40;
inline constexpr std::uint32_t kCursorImageMaxPixels = 512;
inline constexpr float kCursorImageMaxLogicalSize = 512.0f;
// The largest PNG accepted from a peer.
inline constexpr std::size_t kCursorImageMaxPngSize = 0x80000;
// The largest PNG this program writes: a data-channel payload holds at most 0x80000 bytes,
// so the whole message (header included) must fit in that, or the image could never travel
// over RTP V2. Cursor producers take this as their limit.
inline constexpr std::size_t kCursorImageMaxSentPngSize = 0x80000 - kCursorImageHeaderSize;

// Empty when x or y is not finite; positions outside 0..1 are clamped.
std::vector<std::uint8_t> SerializeCursorState(const ShareScreenCursorState& state);
// `out` changes only on success.
bool ParseCursorState(const std::vector<std::uint8_t>& bytes, ShareScreenCursorState& out);

// Empty when any limit of the record is broken, including a PNG whose IHDR does not state
// pixelWidth x pixelHeight.
std::vector<std::uint8_t> SerializeCursorImage(const ShareScreenCursorImage& image);
// `out` changes only on success. The PNG's own IHDR must agree with the declared pixel
// size, so a small PNG cannot ask the decoder for a huge picture.
bool ParseCursorImage(const std::vector<std::uint8_t>& bytes, ShareScreenCursorImage& out);

// v clamped to 0..1, times 1,000,000, rounded to nearest with halves to even.
std::uint32_t ToMillionths(float v);
// v times 1000, rounded to nearest with halves to even (clamped to the u32 range).
std::uint32_t ToThousandths(float v);
bool HasPngSignature(const std::vector<std::uint8_t>& bytes);

}  // namespace ShareScreen
