#pragma once

#include <cstdint>
#include <vector>

#include "Platform/Gpu/Formats.h"

// Pixel work of the video processor and the scale effect, on rows at any pitch.
// BGRA here is 4 bytes a pixel in the order B, G, R, A.
namespace Platform::Gpu {

// A packed BGRA picture in memory, rows back to back.
struct BgraPixels {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> bytes;
};

// BT.709 studio-range YCbCr to full-range BGRA in fixed point (coefficients x 256,
// rounding by +128 and an arithmetic shift, then a clamp); chroma is taken from the
// co-sited pair or block, alpha is 255. `format` is NV12 (chroma rows after `height`
// luma rows at the same pitch), YUY2 (Y0 U Y1 V) or AYUV (V U Y A). Width and height
// must be even for NV12 and the width even for YUY2.
void yuvToBgra(DXGI_FORMAT format, const std::uint8_t* source, std::uint64_t sourcePitch, std::uint32_t width,
               std::uint32_t height, std::uint8_t* destination, std::uint64_t destinationPitch);

// The same for NV12 whose chroma rows start at `chroma` (a texture taller than the
// picture keeps them after all of its luma rows).
void nv12ToBgra(const std::uint8_t* luma, const std::uint8_t* chroma, std::uint64_t sourcePitch, std::uint32_t width,
                std::uint32_t height, std::uint8_t* destination, std::uint64_t destinationPitch);

// Full-range BGRA to BT.709 studio-range AYUV (V U Y A, alpha 255), rounded to nearest.
void bgraToAyuv(const std::uint8_t* source, std::uint64_t sourcePitch, std::uint32_t width, std::uint32_t height,
                std::uint8_t* destination, std::uint64_t destinationPitch);

// Full-range BGRA to BT.709 studio-range NV12 at the same size, rounded to nearest:
// luma per pixel, chroma from the mean of each 2x2 block. Luma rows go to `luma`, chroma
// rows to `chroma`, both at `destinationPitch`. Width and height must be even.
void bgraToNv12(const std::uint8_t* source, std::uint64_t sourcePitch, std::uint32_t width, std::uint32_t height,
                std::uint8_t* luma, std::uint8_t* chroma, std::uint64_t destinationPitch);

// Read-only BGRA rows at any pitch.
struct BgraView {
    const std::uint8_t* data = nullptr;
    std::uint64_t pitch = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

inline BgraView viewOf(const BgraPixels& pixels) {
    return {pixels.bytes.data(), std::uint64_t{pixels.width} * 4, pixels.width, pixels.height};
}

// Clockwise rotation by quarter turns (0..3).
BgraPixels rotateBgra(const BgraView& source, std::uint32_t quarterTurns);

enum class ScaleFilter { Bilinear, Bicubic };

// One libswscale context, kept while the sizes, formats and filter stay the same, so a
// stream of equal pictures pays its set-up once. Runs single-threaded; not thread-safe.
class SwsConverter {
public:
    SwsConverter() = default;
    ~SwsConverter();
    SwsConverter(const SwsConverter&) = delete;
    SwsConverter& operator=(const SwsConverter&) = delete;

    // BGRA to BGRA at another size. False when libswscale refuses.
    bool scaleBgra(const BgraView& source, std::uint32_t width, std::uint32_t height, ScaleFilter filter,
                   std::uint8_t* destination, std::uint64_t destinationPitch);

    // BGRA to NV12 or YUY2 with BT.709 full -> limited range, bilinear when the size
    // changes. NV12 chroma goes to `chroma` (rows at the same pitch). False when
    // libswscale refuses.
    bool bgraToSubsampledYuv(const BgraView& source, DXGI_FORMAT format, std::uint32_t width, std::uint32_t height,
                             std::uint8_t* destination, std::uint8_t* chroma, std::uint64_t destinationPitch);

private:
    struct Key {
        std::uint32_t sourceWidth, sourceHeight, width, height;
        int target, flags;
        bool operator==(const Key&) const = default;
    };
    void* context(const Key& key, bool studioRange);

    void* context_ = nullptr;
    Key key_{};
    std::vector<std::uint8_t> planar_;
};

}  // namespace Platform::Gpu
