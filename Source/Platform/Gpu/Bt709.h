#pragma once

#include <cstdint>

// Full-range RGB to BT.709 studio-range YCbCr in fixed point: Kr 0.2126, Kb 0.0722;
// 219 (luma) and 224 (chroma) steps, coefficients scaled by 2^16 and rounded to nearest.
namespace Platform::Gpu::Bt709 {

constexpr std::int32_t kYr = 11966, kYg = 40254, kYb = 4064;   // 219/255 x (Kr, Kg, Kb)
constexpr std::int32_t kUr = -6596, kUg = -22189, kUb = 28784;  // 224/255 x (B' - Y') / 1.8556
constexpr std::int32_t kVr = 28784, kVg = -26145, kVb = -2639;  // 224/255 x (R' - Y') / 1.5748
constexpr std::int32_t kHalf = 1 << 15;

// >> on a negative int is an arithmetic shift in C++20: it rounds towards minus infinity.
constexpr std::int32_t luma(std::int32_t r, std::int32_t g, std::int32_t b) {
    return ((kYr * r + kYg * g + kYb * b + kHalf) >> 16) + 16;
}
constexpr std::int32_t cb(std::int32_t r, std::int32_t g, std::int32_t b) {
    return ((kUr * r + kUg * g + kUb * b + kHalf) >> 16) + 128;
}
constexpr std::int32_t cr(std::int32_t r, std::int32_t g, std::int32_t b) {
    return ((kVr * r + kVg * g + kVb * b + kHalf) >> 16) + 128;
}
// The same from the sums of a 2x2 block, rounded once: the mean's value.
constexpr std::int32_t cbOfFour(std::int32_t r, std::int32_t g, std::int32_t b) {
    return ((kUr * r + kUg * g + kUb * b + (kHalf << 2)) >> 18) + 128;
}
constexpr std::int32_t crOfFour(std::int32_t r, std::int32_t g, std::int32_t b) {
    return ((kVr * r + kVg * g + kVb * b + (kHalf << 2)) >> 18) + 128;
}

}  // namespace Platform::Gpu::Bt709
