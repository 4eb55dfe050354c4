#include "Platform/Gpu/Bt709.h"
#include "Platform/Gpu/PixelConversion.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Platform::Gpu {
namespace {

using namespace Bt709;

// Pixels [from, width) of one row.
void lumaTail(const std::uint8_t* in, std::uint32_t from, std::uint32_t width, std::uint8_t* out) {
    for (std::uint32_t x = from; x < width; ++x) {
        const std::uint8_t* p = in + 4ull * x;
        out[x] = static_cast<std::uint8_t>(luma(p[2], p[1], p[0]));
    }
}

// Pairs [from, pairs) of two rows.
void chromaTail(const std::uint8_t* top, const std::uint8_t* bottom, std::uint32_t from, std::uint32_t pairs,
                std::uint8_t* out) {
    for (std::uint32_t x = from; x < pairs; ++x) {
        const std::uint8_t* a = top + 8ull * x;
        const std::uint8_t* b = bottom + 8ull * x;
        const std::int32_t sumB = a[0] + a[4] + b[0] + b[4];
        const std::int32_t sumG = a[1] + a[5] + b[1] + b[5];
        const std::int32_t sumR = a[2] + a[6] + b[2] + b[6];
        out[2 * x] = static_cast<std::uint8_t>(cbOfFour(sumR, sumG, sumB));
        out[2 * x + 1] = static_cast<std::uint8_t>(crOfFour(sumR, sumG, sumB));
    }
}

#if defined(__SSE2__)

// Adds the two int32 halves of each pixel's multiply-add: (B*cb + G*cg) + (R*cr + A*0).
__m128i addPixelHalves(__m128i first, __m128i second) {
    const __m128 a = _mm_castsi128_ps(first);
    const __m128 b = _mm_castsi128_ps(second);
    return _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))),
                         _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))));
}

// Cb or Cr of four blocks as int32, before the +128 offset.
__m128i chromaOfFour(__m128i sums01, __m128i sums23, __m128i coefficients) {
    const __m128i total = addPixelHalves(_mm_madd_epi16(sums01, coefficients), _mm_madd_epi16(sums23, coefficients));
    return _mm_srai_epi32(_mm_add_epi32(total, _mm_set1_epi32(kHalf << 2)), 18);
}

// Luma of four pixels, given as bytes widened to int16 (two pixels a register), as
// int32 before the +16 offset. The luma coefficients are all even, so halving them keeps
// them within int16 for pmaddwd and the result exact.
__m128i lumaOfFour(__m128i first, __m128i second, __m128i coefficients) {
    const __m128i sum = addPixelHalves(_mm_madd_epi16(first, coefficients), _mm_madd_epi16(second, coefficients));
    return _mm_srai_epi32(_mm_add_epi32(sum, _mm_set1_epi32(kHalf >> 1)), 15);
}

__m128i packBytes(__m128i a, __m128i b, __m128i c, __m128i d, __m128i offset) {
    return _mm_packus_epi16(_mm_add_epi16(_mm_packs_epi32(a, b), offset), _mm_add_epi16(_mm_packs_epi32(c, d), offset));
}

// Cb Cr pairs of eight blocks, interleaved, as 16 bytes.
__m128i packChroma(const __m128i sums[4], __m128i cbCoefficients, __m128i crCoefficients) {
    const __m128i cb0 = chromaOfFour(sums[0], sums[1], cbCoefficients);
    const __m128i cr0 = chromaOfFour(sums[0], sums[1], crCoefficients);
    const __m128i cb1 = chromaOfFour(sums[2], sums[3], cbCoefficients);
    const __m128i cr1 = chromaOfFour(sums[2], sums[3], crCoefficients);
    return packBytes(_mm_unpacklo_epi32(cb0, cr0), _mm_unpackhi_epi32(cb0, cr0), _mm_unpacklo_epi32(cb1, cr1),
                     _mm_unpackhi_epi32(cb1, cr1), _mm_set1_epi16(128));
}

// Two rows at once: each load is widened once and feeds its luma row and the chroma row.
void rowPair(const std::uint8_t* top, const std::uint8_t* bottom, std::uint32_t width, std::uint8_t* topLuma,
             std::uint8_t* bottomLuma, std::uint8_t* chroma) {
    const __m128i lumaCoefficients = _mm_setr_epi16(kYb / 2, kYg / 2, kYr / 2, 0, kYb / 2, kYg / 2, kYr / 2, 0);
    const __m128i cbCoefficients = _mm_setr_epi16(kUb, kUg, kUr, 0, kUb, kUg, kUr, 0);
    const __m128i crCoefficients = _mm_setr_epi16(kVb, kVg, kVr, 0, kVb, kVg, kVr, 0);
    const __m128i lumaOffset = _mm_set1_epi16(16);
    const __m128i zero = _mm_setzero_si128();
    std::uint32_t x = 0;
    for (; x + 16 <= width; x += 16) {
        __m128i topY[4], bottomY[4], sums[4];
        for (int i = 0; i < 4; ++i) {
            const std::size_t at = 4ull * x + 16ull * i;
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + at));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + at));
            const __m128i aLow = _mm_unpacklo_epi8(a, zero), aHigh = _mm_unpackhi_epi8(a, zero);
            const __m128i bLow = _mm_unpacklo_epi8(b, zero), bHigh = _mm_unpackhi_epi8(b, zero);
            topY[i] = lumaOfFour(aLow, aHigh, lumaCoefficients);
            bottomY[i] = lumaOfFour(bLow, bHigh, lumaCoefficients);
            // Channel sums (B, G, R, A) of the two 2x2 blocks in these four columns.
            const __m128i low = _mm_add_epi16(aLow, bLow);
            const __m128i high = _mm_add_epi16(aHigh, bHigh);
            sums[i] = _mm_unpacklo_epi64(_mm_add_epi16(low, _mm_srli_si128(low, 8)),
                                         _mm_add_epi16(high, _mm_srli_si128(high, 8)));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(topLuma + x),
                         packBytes(topY[0], topY[1], topY[2], topY[3], lumaOffset));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bottomLuma + x),
                         packBytes(bottomY[0], bottomY[1], bottomY[2], bottomY[3], lumaOffset));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(chroma + x), packChroma(sums, cbCoefficients, crCoefficients));
    }
    lumaTail(top, x, width, topLuma);
    lumaTail(bottom, x, width, bottomLuma);
    chromaTail(top, bottom, x / 2, width / 2, chroma);
}

#else

void rowPair(const std::uint8_t* top, const std::uint8_t* bottom, std::uint32_t width, std::uint8_t* topLuma,
             std::uint8_t* bottomLuma, std::uint8_t* chroma) {
    lumaTail(top, 0, width, topLuma);
    lumaTail(bottom, 0, width, bottomLuma);
    chromaTail(top, bottom, 0, width / 2, chroma);
}

#endif

}  // namespace

void bgraToNv12(const std::uint8_t* source, std::uint64_t sourcePitch, std::uint32_t width, std::uint32_t height,
                std::uint8_t* luma, std::uint8_t* chroma, std::uint64_t destinationPitch) {
    for (std::uint32_t row = 0; row + 1 < height; row += 2) {
        const std::uint8_t* top = source + sourcePitch * row;
        rowPair(top, top + sourcePitch, width, luma + destinationPitch * row, luma + destinationPitch * (row + 1),
                chroma + destinationPitch * (row / 2));
    }
}

}  // namespace Platform::Gpu
