// The cursor state and cursor image records.
#include "CursorMessages.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Protocol/ByteOrder.h"

namespace ShareScreen {
namespace {

// Shared by both record kinds. The parsers demand an exact match, so raising it makes them refuse
// states and images written with the old value.
constexpr std::uint32_t kCursorMessageVersion = 1;
constexpr std::uint32_t kMillion = 1000000;
constexpr std::uint8_t kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// std::nearbyint in the default rounding mode rounds halves to even; std::round would not.
std::uint32_t RoundToU32(double value) {
    // The negated test also catches NaN, for which every ordered comparison is false, so NaN and
    // negatives both give 0.
    if (!(value >= 0.0)) {
        return 0;
    }
    const double rounded = std::nearbyint(value);
    // Converting a double beyond the target's range is undefined behaviour, so large values and
    // infinity must stop here, before the cast.
    if (rounded >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(rounded);
}

// A PNG starts with its signature and then the IHDR chunk:
//   8 length (13)  12 "IHDR"  16 width  20 height (big-endian)
bool PngHeaderStatesSize(const std::vector<std::uint8_t>& png, std::uint32_t width, std::uint32_t height) {
    // Starts past the signature without checking it, so callers pair this with HasPngSignature.
    // Each read moves offset on to the next field, which fixes the order of the calls below, and a
    // failed read ends the chain with false.
    std::size_t offset = 8;
    std::uint32_t length = 0, type = 0, pngWidth = 0, pngHeight = 0;
    return ReadBigEndianU32(png, offset, length) && ReadBigEndianU32(png, offset, type) &&
           ReadBigEndianU32(png, offset, pngWidth) && ReadBigEndianU32(png, offset, pngHeight) &&
           length == 13 && type == 0x49484452 && pngWidth == width && pngHeight == height;
}

bool IsValidPixelSize(std::uint32_t size) {
    return size >= 1 && size <= kCursorImageMaxPixels;
}

bool IsValidLogicalSize(float size) {
    return std::isfinite(size) && size > 0.0f && size <= kCursorImageMaxLogicalSize;
}

// Both ends count: with a logical size of 32, hotspots 0 and 32 pass. The size itself is checked
// separately by IsValidLogicalSize.
bool IsValidHotspot(float hotspot, float logicalSize) {
    return std::isfinite(hotspot) && hotspot >= 0.0f && hotspot <= logicalSize;
}

float FromThousandths(std::uint32_t value) {
    return static_cast<float>(value) / 1000.0f;
}

}  // namespace

std::uint32_t ToMillionths(float v) {
    // std::clamp would hand NaN through unchanged, so it is settled first.
    if (std::isnan(v)) {
        return 0;
    }
    return RoundToU32(static_cast<double>(std::clamp(v, 0.0f, 1.0f)) * kMillion);
}

// Relies on RoundToU32 for negatives and NaN, which become 0. For example 1.5 gives 1500, and
// 0.0625 gives 62.5, which rounds to the even 62.
std::uint32_t ToThousandths(float v) {
    return RoundToU32(static_cast<double>(v) * 1000.0);
}

bool HasPngSignature(const std::vector<std::uint8_t>& bytes) {
    // The size test must come first, since std::equal reads eight bytes from bytes.begin() without
    // knowing where the vector ends.
    return bytes.size() >= sizeof(kPngSignature) &&
           std::equal(std::begin(kPngSignature), std::end(kPngSignature), bytes.begin());
}

std::vector<std::uint8_t> SerializeCursorState(const ShareScreenCursorState& state) {
    if (!std::isfinite(state.x) || !std::isfinite(state.y)) {
        return {};
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(kCursorStateSize);
    // The order of these six appends is the wire layout, and ParseCursorState reads it back in the
    // same order; six words of 4 bytes make up kCursorStateSize.
    AppendBigEndianU32(bytes, kCursorStateTag);
    AppendBigEndianU32(bytes, kCursorMessageVersion);
    AppendBigEndianU32(bytes, state.sequence);
    AppendBigEndianU32(bytes, state.visible ? 1 : 0);
    AppendBigEndianU32(bytes, ToMillionths(state.x));
    AppendBigEndianU32(bytes, ToMillionths(state.y));
    return bytes;
}

bool ParseCursorState(const std::vector<std::uint8_t>& bytes, ShareScreenCursorState& out) {
    // An exact length leaves room for all six words, which is why the results of the reads below
    // go unchecked.
    if (bytes.size() != kCursorStateSize) {
        return false;
    }
    std::size_t offset = 0;
    std::uint32_t tag = 0, version = 0, sequence = 0, visible = 0, x = 0, y = 0;
    ReadBigEndianU32(bytes, offset, tag);
    ReadBigEndianU32(bytes, offset, version);
    ReadBigEndianU32(bytes, offset, sequence);
    ReadBigEndianU32(bytes, offset, visible);
    ReadBigEndianU32(bytes, offset, x);
    ReadBigEndianU32(bytes, offset, y);
    // A position of exactly 1000000 is allowed, as it stands for the far edge, 1.0.
    if (tag != kCursorStateTag || version != kCursorMessageVersion || sequence == 0 || visible > 1 ||
        x > kMillion || y > kMillion) {
        return false;
    }
    out.sequence = sequence;
    // Values up to 1000000 are exact in a float, so 250000 gives 0.25 and 1000000 gives exactly
    // 1.0.
    out.x = static_cast<float>(x) / static_cast<float>(kMillion);
    out.y = static_cast<float>(y) / static_cast<float>(kMillion);
    out.visible = (visible & 1) != 0;
    return true;
}

std::vector<std::uint8_t> SerializeCursorImage(const ShareScreenCursorImage& image) {
    // The signature and the IHDR size are separate tests because PngHeaderStatesSize skips over
    // the first eight bytes.
    const bool valid = image.revision != 0 && IsValidPixelSize(image.pixelWidth) &&
                       IsValidPixelSize(image.pixelHeight) && IsValidLogicalSize(image.logicalWidth) &&
                       IsValidLogicalSize(image.logicalHeight) &&
                       IsValidHotspot(image.hotspotX, image.logicalWidth) &&
                       IsValidHotspot(image.hotspotY, image.logicalHeight) && !image.png.empty() &&
                       image.png.size() <= kCursorImageMaxSentPngSize && HasPngSignature(image.png) &&
                       PngHeaderStatesSize(image.png, image.pixelWidth, image.pixelHeight);
    if (!valid) {
        return {};
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(kCursorImageHeaderSize + image.png.size());
    AppendBigEndianU32(bytes, kCursorImageTag);
    AppendBigEndianU32(bytes, kCursorMessageVersion);
    AppendBigEndianU32(bytes, image.revision);
    AppendBigEndianU32(bytes, image.pixelWidth);
    AppendBigEndianU32(bytes, image.pixelHeight);
    // Sizes and hotspots go through the same rounding, which never reverses an order, so a hotspot
    // within its logical size stays within it on the wire, as ParseCursorImage requires.
    AppendBigEndianU32(bytes, ToThousandths(image.logicalWidth));
    AppendBigEndianU32(bytes, ToThousandths(image.logicalHeight));
    AppendBigEndianU32(bytes, ToThousandths(image.hotspotX));
    AppendBigEndianU32(bytes, ToThousandths(image.hotspotY));
    // The size limit checked above keeps this cast from losing bits.
    AppendBigEndianU32(bytes, static_cast<std::uint32_t>(image.png.size()));
    bytes.insert(bytes.end(), image.png.begin(), image.png.end());
    return bytes;
}

bool ParseCursorImage(const std::vector<std::uint8_t>& bytes, ShareScreenCursorImage& out) {
    // Guarantees the ten header reads below succeed; the PNG length can only be judged once the
    // header has been read.
    if (bytes.size() < kCursorImageHeaderSize) {
        return false;
    }
    std::uint32_t words[10] = {};
    std::size_t offset = 0;
    for (auto& word : words) {
        ReadBigEndianU32(bytes, offset, word);
    }
    // Names the words in wire order, so a reordered or added field must change here, in the array
    // size and in SerializeCursorImage together.
    const auto [tag, version, revision, pixelWidth, pixelHeight, logicalWidth, logicalHeight, hotspotX,
                hotspotY, pngLength] = words;
    // Hotspots are compared with sizes as whole thousandths, before any float rounding. A logical
    // size of 512000 passes as 512.0 while 512001 fails. The total must match exactly: a stated
    // PNG length of 100 needs 140 bytes, so both truncated data and trailing bytes are refused.
    const bool headerValid =
        tag == kCursorImageTag && version == kCursorMessageVersion && revision != 0 &&
        IsValidPixelSize(pixelWidth) && IsValidPixelSize(pixelHeight) && logicalWidth != 0 &&
        logicalHeight != 0 && FromThousandths(logicalWidth) <= kCursorImageMaxLogicalSize &&
        FromThousandths(logicalHeight) <= kCursorImageMaxLogicalSize && hotspotX <= logicalWidth &&
        hotspotY <= logicalHeight && pngLength >= 1 && pngLength <= kCursorImageMaxPngSize &&
        bytes.size() == kCursorImageHeaderSize + static_cast<std::size_t>(pngLength);
    if (!headerValid) {
        return false;
    }
    // The length check above means everything after the header is the PNG. It is built in a local
    // so that a failure below leaves out untouched.
    std::vector<std::uint8_t> png(bytes.begin() + kCursorImageHeaderSize, bytes.end());
    if (!HasPngSignature(png) || !PngHeaderStatesSize(png, pixelWidth, pixelHeight)) {
        return false;
    }
    out.revision = revision;
    out.pixelWidth = pixelWidth;
    out.pixelHeight = pixelHeight;
    out.logicalWidth = FromThousandths(logicalWidth);
    out.logicalHeight = FromThousandths(logicalHeight);
    out.hotspotX = FromThousandths(hotspotX);
    out.hotspotY = FromThousandths(hotspotY);
    out.png = std::move(png);
    return true;
}

}  // namespace ShareScreen
