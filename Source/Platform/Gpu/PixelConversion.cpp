/*
 * Converts pixels between BGRA and the YUV layouts NV12, YUY2 and AYUV, and rotates and scales
 * BGRA. YUV to BGRA, BGRA to AYUV and rotation are plain per-pixel loops without state. Scaling
 * and the conversion to NV12 or YUY2 go through libswscale, using a context that the converter
 * object keeps between calls and rebuilds when sizes, target format or filter change. That context
 * and the scratch buffer are unguarded members, so one converter must not be used by two threads
 * at once.
 */
#include "Platform/Gpu/PixelConversion.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "Platform/Gpu/Bt709.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace Platform::Gpu {
namespace {

std::uint8_t clampByte(std::int32_t value) {
    return static_cast<std::uint8_t>(std::clamp(value, 0, 255));
}

// Studio-range BT.709 to full-range BGRA in fixed point with 8 fraction bits; adding 128 rounds to
// nearest. White at Y 235 with neutral chroma gives (298 * 219 + 128) >> 8 = 255, and black at Y
// 16 gives 0. Values outside the studio range can overshoot, hence the clamp.
void writeBgra(std::uint8_t* out, std::int32_t Y, std::int32_t U, std::int32_t V) {
    const std::int32_t y = Y - 16;
    const std::int32_t u = U - 128;
    const std::int32_t v = V - 128;
    // >> on a negative int is an arithmetic shift in C++20: it rounds towards minus infinity.
    out[0] = clampByte((298 * y + 541 * u + 128) >> 8);
    out[1] = clampByte((298 * y - 55 * u - 136 * v + 128) >> 8);
    out[2] = clampByte((298 * y + 459 * v + 128) >> 8);
    out[3] = 255;
}

int swsFlags(ScaleFilter filter) {
    return (filter == ScaleFilter::Bicubic ? SWS_BICUBIC : SWS_BILINEAR);
}

}  // namespace

void nv12ToBgra(const std::uint8_t* luma, const std::uint8_t* chroma, std::uint64_t sourcePitch, std::uint32_t width,
                std::uint32_t height, std::uint8_t* destination, std::uint64_t destinationPitch) {
    for (std::uint32_t r = 0; r < height; ++r) {
        const std::uint8_t* row = luma + sourcePitch * r;
        const std::uint8_t* uvRow = chroma + sourcePitch * (r / 2);
        std::uint8_t* out = destination + destinationPitch * r;
        for (std::uint32_t c = 0; c < width; ++c, out += 4) {
            // Each 2x2 block shares one interleaved U, V pair. The pixel in column 5 of row 3
            // reads chroma row 1, bytes 4 and 5.
            const std::uint8_t* uv = uvRow + (c & ~1u);
            writeBgra(out, row[c], uv[0], uv[1]);
        }
    }
}

void yuvToBgra(DXGI_FORMAT format, const std::uint8_t* source, std::uint64_t sourcePitch, std::uint32_t width,
               std::uint32_t height, std::uint8_t* destination, std::uint64_t destinationPitch) {
    if (format == DXGI_FORMAT_NV12) {
        // The chroma rows start right after `height` luma rows at the same pitch, so `height` has
        // to be the full stored height of the picture, not that of a cropped part.
        nv12ToBgra(source, source + sourcePitch * height, sourcePitch, width, height, destination, destinationPitch);
        return;
    }
    for (std::uint32_t r = 0; r < height; ++r) {
        const std::uint8_t* row = source + sourcePitch * r;
        std::uint8_t* out = destination + destinationPitch * r;
        for (std::uint32_t c = 0; c < width; ++c, out += 4) {
            const std::uint32_t even = c & ~1u;
            if (format == DXGI_FORMAT_AYUV) {
                // AYUV lies in memory as V, U, Y, A; the source alpha is dropped and the output is
                // opaque.
                const std::uint8_t* pixel = row + 4ull * c;
                writeBgra(out, pixel[2], pixel[1], pixel[0]);
            } else {
                // Every format other than NV12 and AYUV is read as YUY2, with bytes Y0 U Y1 V for
                // two pixels. Pixel 3 takes its luma from byte 6 and shares U at byte 5 and V at
                // byte 7 with pixel 2.
                const std::uint8_t* pair = row + 2ull * even;
                writeBgra(out, row[2ull * c], pair[1], pair[3]);
            }
        }
    }
}

void bgraToAyuv(const std::uint8_t* source, std::uint64_t sourcePitch, std::uint32_t width, std::uint32_t height,
                std::uint8_t* destination, std::uint64_t destinationPitch) {
    for (std::uint32_t r = 0; r < height; ++r) {
        const std::uint8_t* in = source + sourcePitch * r;
        std::uint8_t* out = destination + destinationPitch * r;
        for (std::uint32_t c = 0; c < width; ++c, in += 4, out += 4) {
            // Written in AYUV's memory order V, U, Y, A. The BGRA bytes are passed in reverse, red
            // first, and the source alpha is replaced by 255.
            out[0] = clampByte(Bt709::cr(in[2], in[1], in[0]));
            out[1] = clampByte(Bt709::cb(in[2], in[1], in[0]));
            out[2] = clampByte(Bt709::luma(in[2], in[1], in[0]));
            out[3] = 255;
        }
    }
}

// Turns the picture clockwise by walking the output and looking up the source pixel for each
// position, so every output pixel is written once. A 4x2 picture turned once becomes 2x4, and its
// top-left pixel comes from source (0, 1), the old bottom-left corner.
BgraPixels rotateBgra(const BgraView& source, std::uint32_t quarterTurns) {
    // Wraps the count to 0 to 3, so five turns equal one.
    quarterTurns &= 3;
    const std::uint32_t w = source.width;
    const std::uint32_t h = source.height;
    BgraPixels out;
    out.width = (quarterTurns % 2) ? h : w;
    out.height = (quarterTurns % 2) ? w : h;
    out.bytes.resize(std::size_t{out.width} * out.height * 4);
    for (std::uint32_t y = 0; y < out.height; ++y) {
        for (std::uint32_t x = 0; x < out.width; ++x) {
            std::uint32_t sx = x, sy = y;
            if (quarterTurns == 1) {
                sx = y;
                sy = h - 1 - x;
            } else if (quarterTurns == 2) {
                sx = w - 1 - x;
                sy = h - 1 - y;
            } else if (quarterTurns == 3) {
                sx = w - 1 - y;
                sy = x;
            }
            std::memcpy(&out.bytes[(std::size_t{y} * out.width + x) * 4], source.data + source.pitch * sy + 4ull * sx,
                        4);
        }
    }
    return out;
}

SwsConverter::~SwsConverter() {
    sws_freeContext(static_cast<SwsContext*>(context_));
}

// Returns the cached context when the key matches, else frees it and builds another. The pointer
// stays owned by the converter and is valid only until a call with a different key. `studioRange`
// is not part of the key; this works because BGRA targets pass false and YUV targets pass true, so
// the target format already tells them apart.
void* SwsConverter::context(const Key& key, bool studioRange) {
    if (context_ != nullptr && key == key_) {
        return context_;
    }
    sws_freeContext(static_cast<SwsContext*>(context_));
    context_ = sws_getContext(static_cast<int>(key.sourceWidth), static_cast<int>(key.sourceHeight), AV_PIX_FMT_BGRA,
                              static_cast<int>(key.width), static_cast<int>(key.height),
                              static_cast<AVPixelFormat>(key.target), key.flags, nullptr, nullptr, nullptr);
    key_ = key;
    if (context_ != nullptr && studioRange) {
        const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
        // The 1 marks the BGRA source as full range and the 0 the YUV output as studio range.
        // Brightness stays 0, and contrast and saturation are 1.0 in 16.16 fixed point.
        if (sws_setColorspaceDetails(static_cast<SwsContext*>(context_), bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16) < 0) {
            sws_freeContext(static_cast<SwsContext*>(context_));
            // Left null so that the next call with this key tries again instead of using a context
            // with the wrong colours.
            context_ = nullptr;
        }
    }
    return context_;
}

bool SwsConverter::scaleBgra(const BgraView& source, std::uint32_t width, std::uint32_t height, ScaleFilter filter,
                             std::uint8_t* destination, std::uint64_t destinationPitch) {
    auto* sws = static_cast<SwsContext*>(
        context({source.width, source.height, width, height, AV_PIX_FMT_BGRA, swsFlags(filter)}, false));
    if (sws == nullptr) {
        return false;
    }
    const std::uint8_t* sourcePlanes[4] = {source.data, nullptr, nullptr, nullptr};
    const int sourceStrides[4] = {static_cast<int>(source.pitch), 0, 0, 0};
    std::uint8_t* destinationPlanes[4] = {destination, nullptr, nullptr, nullptr};
    const int destinationStrides[4] = {static_cast<int>(destinationPitch), 0, 0, 0};
    // sws_scale returns the number of rows it wrote, so anything but the full height counts as
    // failure.
    return sws_scale(sws, sourcePlanes, sourceStrides, 0, static_cast<int>(source.height), destinationPlanes,
                     destinationStrides) == static_cast<int>(height);
}

bool SwsConverter::bgraToSubsampledYuv(const BgraView& source, DXGI_FORMAT format, std::uint32_t width,
                                       std::uint32_t height, std::uint8_t* destination, std::uint8_t* chroma,
                                       std::uint64_t destinationPitch) {
    // YUY2 goes through planar 4:2:2 and is packed here: libswscale's packed YUYV writer
    // loses a step of luma on wide rows, its planar writer does not.
    const bool packed = format == DXGI_FORMAT_YUY2;
    const bool scaling = width != source.width || height != source.height;
    // Without scaling, libswscale's bicubic set-up gives the exact studio values of the
    // primaries; bilinear is the video processor's filter for a size change.
    const Key key{source.width, source.height, width, height, packed ? AV_PIX_FMT_YUV422P : AV_PIX_FMT_NV12,
                  swsFlags(scaling ? ScaleFilter::Bilinear : ScaleFilter::Bicubic)};
    auto* sws = static_cast<SwsContext*>(context(key, true));
    if (sws == nullptr) {
        return false;
    }
    const std::uint8_t* sourcePlanes[4] = {source.data, nullptr, nullptr, nullptr};
    const int sourceStrides[4] = {static_cast<int>(source.pitch), 0, 0, 0};
    std::uint8_t* destinationPlanes[4] = {destination, chroma, nullptr, nullptr};
    // For NV12 both planes use the destination's pitch, as a chroma row holds as many bytes as a
    // luma row.
    int destinationStrides[4] = {static_cast<int>(destinationPitch), static_cast<int>(destinationPitch), 0, 0};
    const std::size_t lumaBytes = std::size_t{width} * height;
    if (packed) {
        // Holds a full luma plane and two half-width chroma planes, two bytes per pixel in all. At
        // 640x480 U starts at byte 307200, V at 460800, and the total is 614400. The caller's
        // `chroma` pointer is not used on this path.
        planar_.resize(lumaBytes * 2);
        destinationPlanes[0] = planar_.data();
        destinationPlanes[1] = planar_.data() + lumaBytes;
        destinationPlanes[2] = planar_.data() + lumaBytes + lumaBytes / 2;
        destinationStrides[0] = static_cast<int>(width);
        destinationStrides[1] = destinationStrides[2] = static_cast<int>(width / 2);
    }
    if (sws_scale(sws, sourcePlanes, sourceStrides, 0, static_cast<int>(source.height), destinationPlanes,
                  destinationStrides) != static_cast<int>(height)) {
        return false;
    }
    if (packed) {
        for (std::uint32_t row = 0; row < height; ++row) {
            const std::uint8_t* y = destinationPlanes[0] + std::size_t{row} * width;
            const std::uint8_t* u = destinationPlanes[1] + std::size_t{row} * (width / 2);
            const std::uint8_t* v = destinationPlanes[2] + std::size_t{row} * (width / 2);
            std::uint8_t* out = destination + destinationPitch * row;
            // Packs two pixels at a time as Y0 U Y1 V, which relies on an even width; an odd last
            // column would not be written.
            for (std::uint32_t pair = 0; pair < width / 2; ++pair, out += 4) {
                out[0] = y[2 * pair];
                out[1] = u[pair];
                out[2] = y[2 * pair + 1];
                out[3] = v[pair];
            }
        }
    }
    return true;
}

}  // namespace Platform::Gpu
