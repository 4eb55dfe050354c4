// BGRA to BT.709 limited-range NV12 on the CPU.
#include "BgraToNv12.h"

#include <algorithm>
#include <cstddef>

namespace ShareScreen {
namespace {

// Signed 32-bit fixed point throughout: `>>` floors negative values and the block mean
// truncates toward zero. The loops are kept free of branches so the compiler can
// vectorise them without changing a result.
inline std::uint8_t ClampByte(std::int32_t value) {
    return static_cast<std::uint8_t>(std::clamp(value, 0, 255));
}

inline std::int32_t LumaOf(std::int32_t b, std::int32_t g, std::int32_t r) {
    return ((47 * r + 157 * g + 16 * b + 128) >> 8) + 16;
}

inline std::int32_t UOf(std::int32_t b, std::int32_t g, std::int32_t r) {
    return ((112 * b - 26 * r - 87 * g + 128) >> 8) + 128;
}

inline std::int32_t VOf(std::int32_t b, std::int32_t g, std::int32_t r) {
    return ((112 * r - 102 * g - 10 * b + 128) >> 8) + 128;
}

void LumaRow(const std::uint8_t* __restrict bgra, std::uint8_t* __restrict luma, std::size_t width) {
    for (std::size_t x = 0; x < width; ++x) {
        const std::uint8_t* pixel = bgra + x * 4;
        luma[x] = ClampByte(LumaOf(pixel[0], pixel[1], pixel[2]));
    }
}

// One chroma row from two BGRA rows: U and V interleaved, one pair per 2x2 block.
void ChromaRow(const std::uint8_t* __restrict top, const std::uint8_t* __restrict bottom,
               std::uint8_t* __restrict chroma, std::size_t width) {
    for (std::size_t m = 0; m < width / 2; ++m) {
        const std::uint8_t* a = top + m * 8;
        const std::uint8_t* b = a + 4;
        const std::uint8_t* c = bottom + m * 8;
        const std::uint8_t* d = c + 4;
        const std::int32_t uSum = UOf(a[0], a[1], a[2]) + UOf(b[0], b[1], b[2]) + UOf(c[0], c[1], c[2]) +
                                  UOf(d[0], d[1], d[2]);
        const std::int32_t vSum = VOf(a[0], a[1], a[2]) + VOf(b[0], b[1], b[2]) + VOf(c[0], c[1], c[2]) +
                                  VOf(d[0], d[1], d[2]);
        chroma[m * 2] = ClampByte(uSum / 4);
        chroma[m * 2 + 1] = ClampByte(vSum / 4);
    }
}

}  // namespace

bool ConvertBgraToNv12(const std::uint8_t* bgra, int width, int height, int stride, Nv12Frame& out) {
    out = Nv12Frame{};
    if (bgra == nullptr || width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0 ||
        static_cast<std::int64_t>(stride) < std::int64_t{width} * 4) {
        return false;
    }
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t h = static_cast<std::size_t>(height);
    const std::size_t pitch = static_cast<std::size_t>(stride);
    std::vector<std::uint8_t> bytes(w * h * 3 / 2);
    std::uint8_t* luma = bytes.data();
    std::uint8_t* chroma = bytes.data() + w * h;
    for (std::size_t row = 0; row < h; row += 2) {
        const std::uint8_t* top = bgra + row * pitch;
        const std::uint8_t* bottom = top + pitch;
        LumaRow(top, luma + row * w, w);
        LumaRow(bottom, luma + (row + 1) * w, w);
        ChromaRow(top, bottom, chroma + (row / 2) * w, w);
    }
    out.width = width;
    out.height = height;
    out.stride = width;
    out.bytes = std::move(bytes);
    return !out.bytes.empty();
}

}  // namespace ShareScreen
