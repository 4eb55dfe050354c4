// Decoding a peer's cursor PNG to premultiplied BGRA.
#include "CursorPng.h"

#include <png.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "RenderLog.h"

namespace ShareScreen {

namespace {

// The imaging component's results that the decode failures carry.
constexpr unsigned kComponentNotFound = 0x88982F50;  // not a PNG
constexpr unsigned kBadHeader = 0x88982F61;
constexpr unsigned kBadImage = 0x88982F60;
// The largest cursor a peer may send.
constexpr std::uint32_t kMaxCursorPixels = 512;

// ReadRgba's outcome, which DecodeCursorPng turns into a log line; pixels exist only with Ok.
enum class PngResult { Ok, NotPng, BadHeader, SizeMismatch, BadImage, NoMemory };

// Plain data only: libpng leaves through longjmp, which must not skip a destructor.
struct PngRead {
    // Borrowed from the caller, who must keep the bytes alive during the decode.
    const std::uint8_t* data;
    std::size_t size;
    std::size_t offset;
    std::uint32_t declaredWidth;
    std::uint32_t declaredHeight;
    std::uint32_t width;   // from the header
    std::uint32_t height;
    std::uint8_t* rgba;    // malloc'd, width × height × 4
    png_bytep* rows;       // malloc'd
    PngResult failure;     // what a longjmp from here on means
};

void ReadBytes(png_structp png, png_bytep target, png_size_t length) {
    auto* read = static_cast<PngRead*>(png_get_io_ptr(png));
    // The offset never passes size, so the subtraction cannot wrap. png_error does not return, so
    // the copy below runs only when enough bytes are left.
    if (length > read->size - read->offset) png_error(png, "truncated");
    std::memcpy(target, read->data + read->offset, length);
    read->offset += length;
}

// libpng requires its error handler not to return; this jumps to the setjmp in ReadRgba without
// printing the message.
void Fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void Ignore(png_structp, png_const_charp) {}

// RGBA rows of the declared size, or why not. Frees its own libpng state on every path.
PngResult ReadRgba(PngRead* read) {
    // The length is tested first because the comparison reads 8 bytes. The offset stays 0, so
    // libpng reads the signature again itself.
    if (read->size < 8 || png_sig_cmp(read->data, 0, 8) != 0) return PngResult::NotPng;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, Fail, Ignore);
    if (!png) return PngResult::NoMemory;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return PngResult::NoMemory;
    }
    // Kept in the struct rather than in a local, since a local changed after setjmp has no
    // reliable value after the jump.
    read->failure = PngResult::BadHeader;
    // Every png_error below lands here. Buffers not yet allocated are null, which free accepts.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::free(read->rows);
        read->rows = nullptr;
        std::free(read->rgba);
        read->rgba = nullptr;
        return read->failure;
    }
    png_set_read_fn(png, read, ReadBytes);
    // Must come before the header is read; a larger picture then fails there and ends as
    // BadHeader.
    png_set_user_limits(png, kMaxCursorPixels, kMaxCursorPixels);
    png_read_info(png, info);
    read->width = png_get_image_width(png, info);
    read->height = png_get_image_height(png, info);
    // Compared before any pixel buffer is allocated, so only the libpng state needs freeing.
    if (read->width != read->declaredWidth || read->height != read->declaredHeight) {
        png_destroy_read_struct(&png, &info, nullptr);
        return PngResult::SizeMismatch;
    }
    read->failure = PngResult::BadImage;
    // These steps bring palette, gray, 16-bit and transparent-colour images to 8-bit RGBA. Images
    // without alpha get 255, fully opaque.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // The row pointers below are spaced width x 4 bytes apart, so a longer row would write past
    // its place.
    if (png_get_rowbytes(png, info) != std::size_t{read->width} * 4) png_error(png, "unexpected row size");
    // At most 512 x 512 x 4 bytes, 1 MiB, through the limits set above.
    read->rgba = static_cast<std::uint8_t*>(std::malloc(std::size_t{read->width} * read->height * 4));
    read->rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * read->height));
    if (!read->rgba || !read->rows) {
        // Jumps to the shared cleanup, which also frees whichever of the two allocations
        // succeeded.
        read->failure = PngResult::NoMemory;
        png_error(png, "out of memory");
    }
    for (std::uint32_t row = 0; row < read->height; ++row) read->rows[row] = read->rgba + std::size_t{row} * read->width * 4;
    png_read_image(png, read->rows);
    png_destroy_read_struct(&png, &info, nullptr);
    // Only the row table is freed; rgba passes to the caller.
    std::free(read->rows);
    read->rows = nullptr;
    return PngResult::Ok;
}

}  // namespace

bool DecodeCursorPng(std::span<const std::uint8_t> png, std::uint32_t width, std::uint32_t height,
                     std::vector<std::uint8_t>& out) {
    out.clear();
    if (png.empty() || png.size() > std::numeric_limits<std::uint32_t>::max()) return false;
    PngRead read{png.data(), png.size(), 0, width, height, 0, 0, nullptr, nullptr, PngResult::BadHeader};
    const PngResult result = ReadRgba(&read);
    // Takes ownership before the switch, so each return below frees the pixels; a null pointer is
    // left alone.
    const std::unique_ptr<std::uint8_t, decltype(&std::free)> pixels(read.rgba, &std::free);
    switch (result) {
        case PngResult::Ok: break;
        case PngResult::NotPng: LogRender("cursor PNG decode failed: decoder hr=0x%08X", kComponentNotFound); return false;
        case PngResult::BadHeader: LogRender("cursor PNG decode failed: decoder hr=0x%08X", kBadHeader); return false;
        case PngResult::SizeMismatch:
            LogRender("cursor PNG decode failed: dimension mismatch encoded=%ux%u declared=%ux%u", read.width,
                      read.height, width, height);
            return false;
        case PngResult::BadImage: LogRender("cursor PNG decode failed: CopyPixels hr=0x%08X", kBadImage); return false;
        case PngResult::NoMemory: LogRender("cursor PNG decode failed: CopyPixels hr=0x%08X", 0x8007000Eu); return false;
    }
    // The declared size equals the decoded one here, as a mismatch has already returned.
    const std::size_t size = std::size_t{width} * height * 4;
    out.resize(size);
    for (std::size_t i = 0; i < size; i += 4) {
        const unsigned alpha = pixels.get()[i + 3];
        // Adding 127 rounds to nearest: 200 at alpha 128 gives 25727 / 255 = 100. Alpha 255 keeps
        // the value and alpha 0 gives 0.
        const auto premultiply = [alpha](unsigned c) { return static_cast<std::uint8_t>((c * alpha + 127) / 255); };
        // Red and blue change places, as libpng delivers RGBA and the output is BGRA.
        out[i] = premultiply(pixels.get()[i + 2]);
        out[i + 1] = premultiply(pixels.get()[i + 1]);
        out[i + 2] = premultiply(pixels.get()[i]);
        out[i + 3] = static_cast<std::uint8_t>(alpha);
    }
    return true;
}

}  // namespace ShareScreen
