// The encoder front's helpers: BGRA to NV12 and the H.264 codec test.
#include <algorithm>
#include <limits>
#include <stdexcept>

#include "VideoBackend/Color/NativeSize.h"
#include "VideoBackend/VideoEncoder.h"

namespace VideoBackend::windows::video {

namespace {

constexpr std::uint64_t kBgraBytesPerPixel = 4;

std::uint8_t clampByte(int value) {
    return static_cast<std::uint8_t>(std::clamp(value, 0, 255));
}

// BT.709 limited-range coefficients scaled by 256 (luma) and 1024 (chroma over a sum of
// four pixels).
std::uint8_t lumaOf(const std::uint8_t* pixel) {
    const int b = pixel[0];
    const int g = pixel[1];
    const int r = pixel[2];
    // The three weights add up to 220 and 128 rounds to nearest. White gives (220 * 255 + 128) >>
    // 8 = 219, plus 16 = 235; black gives 16.
    return clampByte(((47 * r + 157 * g + 16 * b + 128) >> 8) + 16);
}

// Bytes needed for `height` rows `pitch` apart; throws when the pitch is short or the
// extent does not fit in 64 bits.
std::uint64_t bgraExtent(std::uint64_t width, std::uint64_t height, std::uint64_t pitch) {
    // The height must be at least 2, because height - 1 is a divisor below; the caller validates
    // the size first.
    const std::uint64_t rowBytes = width * kBgraBytesPerPixel;
    const std::uint64_t maxU64 = std::numeric_limits<std::uint64_t>::max();
    // Dividing the room left below the 64-bit maximum tests the sum in the return statement
    // without computing it, so it can't wrap before it is checked.
    if (pitch < rowBytes || pitch > (maxU64 - rowBytes) / (height - 1)) {
        throw std::runtime_error("Invalid BGRA pitch/size");
    }
    // The last row needs no padding after it: 4x2 pixels with a pitch of 20 need 20 * 1 + 16 = 36
    // bytes, not 40.
    return pitch * (height - 1) + rowBytes;
}

}  // namespace

bool VideoEncoder::containsH264(std::span<const std::string> codecs) {
    // The match is exact and case-sensitive, and an empty list gives false.
    return std::find(codecs.begin(), codecs.end(), "h264") != codecs.end();
}

std::vector<std::uint8_t> VideoEncoder::bgraToNv12(std::span<const std::uint8_t> bgra, std::uint64_t nativeSize,
                                                   std::uint64_t pitch) {
    validateNativeSize(nativeSize);
    const std::uint64_t width = nativeWidth(nativeSize);
    const std::uint64_t height = nativeHeight(nativeSize);
    if (bgra.size() < bgraExtent(width, height, pitch)) {
        throw std::runtime_error("Invalid BGRA pitch/size");
    }
    std::vector<std::uint8_t> nv12(width * height + width * height / 2);
    // Interleaved chroma starts right after the luma plane and is written front to back. A 4x2
    // picture has 8 luma bytes, then two pairs of chroma bytes, 12 in all.
    std::uint8_t* chroma = nv12.data() + width * height;
    // Rows and columns are taken two at a time and the second of each pair is read unchecked, so
    // width and height must both be even.
    for (std::uint64_t y = 0; y < height; y += 2) {
        const std::uint8_t* rows[2] = {bgra.data() + y * pitch, bgra.data() + (y + 1) * pitch};
        std::uint8_t* luma[2] = {nv12.data() + y * width, nv12.data() + (y + 1) * width};
        for (std::uint64_t x = 0; x < width; x += 2) {
            // The sums cover a 2x2 block and are not divided by four here: the chroma shift of 10
            // bits does that together with the scale of 256. For grey the weights cancel out,
            // which leaves 128 in both chroma bytes.
            int sumB = 0;
            int sumG = 0;
            int sumR = 0;
            for (int row = 0; row < 2; ++row) {
                for (std::uint64_t column = x; column < x + 2; ++column) {
                    const std::uint8_t* pixel = rows[row] + column * kBgraBytesPerPixel;
                    luma[row][column] = lumaOf(pixel);
                    sumB += pixel[0];
                    sumG += pixel[1];
                    sumR += pixel[2];
                }
            }
            *chroma++ = clampByte(((113 * sumB - 26 * sumR - 87 * sumG + 512) >> 10) + 128);
            *chroma++ = clampByte(((112 * sumR - 102 * sumG - 10 * sumB + 512) >> 10) + 128);
        }
    }
    return nv12;
}

}  // namespace VideoBackend::windows::video
