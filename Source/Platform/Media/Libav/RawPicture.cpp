// Raw pictures between the packed layouts (NV12, YUY2, AYUV) and libavcodec frames.
#include "RawPicture.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <cstring>

namespace Platform::Media {
namespace {

// Linear search of a list that must end in AV_PIX_FMT_NONE, as nothing else stops the loop. A null
// list accepts nothing, which sends PixelFormatFor to the planar format.
bool Accepts(const int* accepted, AVPixelFormat format) {
    if (accepted == nullptr) {
        return false;
    }
    for (const int* entry = accepted; *entry != AV_PIX_FMT_NONE; ++entry) {
        if (*entry == format) {
            return true;
        }
    }
    return false;
}

// Both planes go row by row because linesize may exceed width through padding. The row number is
// cast to a signed type since linesize is signed.
void CopyNv12(const std::uint8_t* src, int width, int height, AVFrame& frame) {
    for (int row = 0; row < height; ++row) {
        std::memcpy(frame.data[0] + static_cast<std::ptrdiff_t>(row) * frame.linesize[0],
                    src + static_cast<std::size_t>(row) * width, static_cast<std::size_t>(width));
    }
    // The interleaved U and V rows follow the luma directly: for 1920x1080 they start at byte
    // 2,073,600, as 540 rows of 1920 bytes.
    const std::uint8_t* chroma = src + static_cast<std::size_t>(width) * height;
    for (int row = 0; row < height / 2; ++row) {
        std::memcpy(frame.data[1] + static_cast<std::ptrdiff_t>(row) * frame.linesize[1],
                    chroma + static_cast<std::size_t>(row) * width, static_cast<std::size_t>(width));
    }
}

// Luma is copied as in CopyNv12, but each chroma row is split over two planes. Bytes U0 V0 U1 V1
// become U0 U1 in plane 1 and V0 V1 in plane 2.
void Nv12ToPlanar(const std::uint8_t* src, int width, int height, AVFrame& frame) {
    for (int row = 0; row < height; ++row) {
        std::memcpy(frame.data[0] + static_cast<std::ptrdiff_t>(row) * frame.linesize[0],
                    src + static_cast<std::size_t>(row) * width, static_cast<std::size_t>(width));
    }
    const std::uint8_t* chroma = src + static_cast<std::size_t>(width) * height;
    for (int row = 0; row < height / 2; ++row) {
        const std::uint8_t* in = chroma + static_cast<std::size_t>(row) * width;
        std::uint8_t* u = frame.data[1] + static_cast<std::ptrdiff_t>(row) * frame.linesize[1];
        std::uint8_t* v = frame.data[2] + static_cast<std::ptrdiff_t>(row) * frame.linesize[2];
        for (int x = 0; x < width / 2; ++x) {
            u[x] = in[2 * x];
            v[x] = in[2 * x + 1];
        }
    }
}

// Each group of four bytes, Y0 U Y1 V, holds two pixels that share one chroma pair. A row 4 pixels
// wide takes 8 bytes and yields 4 luma, 2 U and 2 V samples. Chroma keeps its full height, so each
// row writes to all three planes.
void Yuy2ToPlanar(const std::uint8_t* src, int width, int height, AVFrame& frame) {
    for (int row = 0; row < height; ++row) {
        const std::uint8_t* in = src + static_cast<std::size_t>(row) * width * 2;
        std::uint8_t* y = frame.data[0] + static_cast<std::ptrdiff_t>(row) * frame.linesize[0];
        std::uint8_t* u = frame.data[1] + static_cast<std::ptrdiff_t>(row) * frame.linesize[1];
        std::uint8_t* v = frame.data[2] + static_cast<std::ptrdiff_t>(row) * frame.linesize[2];
        // Steps by pixel pairs, which is why FillFrame insists on an even width.
        for (int x = 0; x < width / 2; ++x) {
            y[2 * x] = in[4 * x];
            u[x] = in[4 * x + 1];
            y[2 * x + 1] = in[4 * x + 2];
            v[x] = in[4 * x + 3];
        }
    }
}

// Chroma is at full resolution here, so each pixel writes one sample to each plane. The fourth
// byte, alpha, is dropped because the target has no plane for it.
void AyuvToPlanar(const std::uint8_t* src, int width, int height, AVFrame& frame) {
    for (int row = 0; row < height; ++row) {
        const std::uint8_t* in = src + static_cast<std::size_t>(row) * width * 4;
        std::uint8_t* y = frame.data[0] + static_cast<std::ptrdiff_t>(row) * frame.linesize[0];
        std::uint8_t* u = frame.data[1] + static_cast<std::ptrdiff_t>(row) * frame.linesize[1];
        std::uint8_t* v = frame.data[2] + static_cast<std::ptrdiff_t>(row) * frame.linesize[2];
        for (int x = 0; x < width; ++x) {
            v[x] = in[4 * x];
            u[x] = in[4 * x + 1];
            y[x] = in[4 * x + 2];
        }
    }
}

}  // namespace

// For 1920x1080 this gives 3,110,400 bytes for NV12, 4,147,200 for YUY2 and 8,294,400 for AYUV or
// ARGB32. ARGB32 has a size here, yet PixelFormatFor and FillFrame do not take it.
std::uint64_t PackedPictureBytes(const Guid& subtype, std::uint32_t width, std::uint32_t height) {
    // One factor is widened first so that the product is formed in 64 bits and cannot wrap at 32.
    const std::uint64_t pixels = std::uint64_t{width} * height;
    if (subtype == MFVideoFormat_NV12) {
        return pixels * 3 / 2;
    }
    if (subtype == MFVideoFormat_YUY2) {
        return pixels * 2;
    }
    if (subtype == MFVideoFormat_AYUV || subtype == MFVideoFormat_ARGB32) {
        return pixels * 4;
    }
    return 0;
}

// Only NV12 looks at the accepted list; YUY2 and AYUV go to their planar formats whatever the
// codec lists. The results are the same pairs that FillFrame can convert.
int PixelFormatFor(const Guid& subtype, const int* accepted) {
    if (subtype == MFVideoFormat_NV12) {
        return Accepts(accepted, AV_PIX_FMT_NV12) ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
    }
    if (subtype == MFVideoFormat_YUY2) {
        return AV_PIX_FMT_YUV422P;
    }
    if (subtype == MFVideoFormat_AYUV) {
        return AV_PIX_FMT_YUV444P;
    }
    return AV_PIX_FMT_NONE;
}

bool FillFrame(std::span<const std::uint8_t> packed, const Guid& subtype, AVFrame& frame) {
    // The sign tests come before the casts to unsigned. Even sizes are needed because the
    // converters halve width or height for chroma. The exact size match keeps their reads inside
    // the packed data, as they do no bounds checks themselves.
    if (frame.width <= 0 || frame.height <= 0 || frame.width % 2 != 0 || frame.height % 2 != 0 ||
        packed.size() != PackedPictureBytes(subtype, static_cast<std::uint32_t>(frame.width),
                                            static_cast<std::uint32_t>(frame.height))) {
        return false;
    }
    const auto format = static_cast<AVPixelFormat>(frame.format);
    if (subtype == MFVideoFormat_NV12 && format == AV_PIX_FMT_NV12) {
        CopyNv12(packed.data(), frame.width, frame.height, frame);
    } else if (subtype == MFVideoFormat_NV12 && format == AV_PIX_FMT_YUV420P) {
        Nv12ToPlanar(packed.data(), frame.width, frame.height, frame);
    } else if (subtype == MFVideoFormat_YUY2 && format == AV_PIX_FMT_YUV422P) {
        Yuy2ToPlanar(packed.data(), frame.width, frame.height, frame);
    } else if (subtype == MFVideoFormat_AYUV && format == AV_PIX_FMT_YUV444P) {
        AyuvToPlanar(packed.data(), frame.width, frame.height, frame);
    } else {
        // Reached for a subtype and format that do not pair up, and also for an unknown subtype
        // with empty data, whose size of 0 passes the test above.
        return false;
    }
    return true;
}

// The output needs room for pitch * rows bytes of luma plus height / 2 chroma rows at the same
// pitch. Bytes beyond width in a row, and luma rows beyond height, are left as they were.
bool CopyFrameToNv12(const AVFrame& frame, std::uint8_t* out, std::uint64_t pitch, std::uint64_t rows) {
    const auto format = static_cast<AVPixelFormat>(frame.format);
    const auto width = static_cast<std::uint64_t>(frame.width);
    const auto height = static_cast<std::uint64_t>(frame.height);
    // YUVJ420P has the same plane layout as YUV420P, so its samples are copied unchanged, with no
    // range conversion. A negative width or height becomes a huge unsigned number and fails the
    // pitch or rows test.
    if ((format != AV_PIX_FMT_YUV420P && format != AV_PIX_FMT_YUVJ420P && format != AV_PIX_FMT_NV12) ||
        pitch < width || rows < height) {
        return false;
    }
    for (std::uint64_t row = 0; row < height; ++row) {
        std::memcpy(out + row * pitch, frame.data[0] + static_cast<std::ptrdiff_t>(row) * frame.linesize[0], width);
    }
    // The chroma offset counts rows, not height: with pitch 2048 and 1088 rows it is 2,228,224,
    // even if the picture is only 1080 high.
    std::uint8_t* chroma = out + pitch * rows;
    for (std::uint64_t row = 0; row < height / 2; ++row) {
        std::uint8_t* line = chroma + row * pitch;
        if (format == AV_PIX_FMT_NV12) {
            std::memcpy(line, frame.data[1] + static_cast<std::ptrdiff_t>(row) * frame.linesize[1], width);
            continue;
        }
        // Planar input has to be interleaved: U0 U1 and V0 V1 become U0 V0 U1 V1.
        const std::uint8_t* u = frame.data[1] + static_cast<std::ptrdiff_t>(row) * frame.linesize[1];
        const std::uint8_t* v = frame.data[2] + static_cast<std::ptrdiff_t>(row) * frame.linesize[2];
        for (std::uint64_t x = 0; x < width / 2; ++x) {
            line[2 * x] = u[x];
            line[2 * x + 1] = v[x];
        }
    }
    return true;
}

}  // namespace Platform::Media
