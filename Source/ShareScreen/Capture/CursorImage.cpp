// A raw pointer shape to the cursor image a peer shows: BGRA, then PNG.
#include "CursorImage.h"

#include <png.h>

#include <cstddef>
#include <limits>

namespace ShareScreen {

namespace {

// Turns a raw pointer shape into a PNG with its size and hotspot in 96 dpi units.
// EncodeCursorImage runs the steps in order: PointerShapeToBgra checks the shape and converts it,
// EncodePng compresses the result, and the sizes are then scaled. The two converters index the
// shape's bytes without checks of their own, so the pitch and length tests before them must stay.
// The caller's image is written only after both steps succeed.
constexpr std::uint32_t kMaxShapeWidth = 512;
// Twice kMaxRows, because a monochrome shape stacks two masks and its height counts both.
constexpr std::uint32_t kMaxShapeHeight = 1024;
constexpr std::uint32_t kMaxRows = 512;

// The product is taken in 64 bits so that a large pitch cannot wrap around and pass the test.
bool holdsRows(const PointerShape& shape, std::uint64_t rows) {
    return shape.pitch != 0 && std::uint64_t{shape.pitch} * rows <= shape.bytes.size();
}

// The AND mask fills the upper half and the XOR mask the lower. AND 0 gives opaque black or white
// by the XOR bit; AND 1 with XOR 0 shows the screen, so that pixel keeps the transparent zeros the
// caller filled in.
void convertMonochrome(const PointerShape& shape, std::uint32_t rows, std::vector<std::uint8_t>& bgra) {
    for (std::uint32_t i = 0; i < rows; ++i) {
        const std::uint8_t* andRow = shape.bytes.data() + std::size_t{shape.pitch} * i;
        const std::uint8_t* xorRow = shape.bytes.data() + std::size_t{shape.pitch} * (rows + i);
        for (std::uint32_t j = 0; j < shape.width; ++j) {
            // The leftmost pixel is the highest bit: column 10 lies in byte 1 under mask 0x20.
            const std::uint8_t mask = static_cast<std::uint8_t>(0x80u >> (j % 8));
            const bool andBit = (andRow[j / 8] & mask) != 0;
            const bool xorBit = (xorRow[j / 8] & mask) != 0;
            std::uint8_t* pixel = bgra.data() + (std::size_t{i} * shape.width + j) * 4;
            if (!andBit || xorBit) {
                // An inverting pixel (both bits set) has no equal without the screen: white.
                const std::uint8_t level = xorBit ? 255 : 0;
                pixel[0] = pixel[1] = pixel[2] = level;
                pixel[3] = 255;
            }
        }
    }
}

void convertColor(const PointerShape& shape, std::uint32_t rows, std::vector<std::uint8_t>& bgra) {
    const std::size_t rowBytes = std::size_t{shape.width} * 4;
    for (std::uint32_t i = 0; i < rows; ++i) {
        const std::uint8_t* from = shape.bytes.data() + std::size_t{shape.pitch} * i;
        std::uint8_t* to = bgra.data() + rowBytes * i;
        for (std::size_t k = 0; k < rowBytes; ++k) {
            to[k] = from[k];
        }
        if (shape.type != kPointerMaskedColor) {
            continue;
        }
        // In a masked colour shape the alpha byte is a mask: 0 means replace the screen, so the
        // pixel becomes opaque. Otherwise the colour is XORed with the screen; black changes
        // nothing there and becomes transparent, and other colours are kept as they are.
        for (std::uint32_t j = 0; j < shape.width; ++j) {
            std::uint8_t* pixel = to + std::size_t{j} * 4;
            if (pixel[3] == 0) {
                pixel[3] = 255;
            } else if (pixel[0] == 0 && pixel[1] == 0 && pixel[2] == 0) {
                pixel[3] = 0;
            }
        }
    }
}

}  // namespace

bool PointerShapeToBgra(const PointerShape& shape, CursorBitmap& bitmap) {
    bitmap = CursorBitmap{};
    if (shape.width == 0 || shape.width > kMaxShapeWidth || shape.height == 0 || shape.height > kMaxShapeHeight) {
        return false;
    }
    std::uint32_t rows = shape.height;
    if (shape.type == kPointerMonochrome) {
        if (shape.height % 2 != 0) {
            return false;
        }
        rows = shape.height / 2;
    }
    // This also limits colour shapes, which pass the first height test up to 1024 rows.
    if (rows < 1 || rows > kMaxRows) {
        return false;
    }
    std::vector<std::uint8_t> bgra;
    switch (shape.type) {
        case kPointerMonochrome:
            // One bit per pixel, rounded up to whole bytes: a width of 33 needs a pitch of at
            // least 5. The length is tested against the full height, since both masks are read.
            if (shape.pitch < (shape.width + 7) / 8 || !holdsRows(shape, shape.height)) {
                return false;
            }
            bgra.assign(std::size_t{rows} * shape.width * 4, 0);
            convertMonochrome(shape, rows, bgra);
            break;
        case kPointerColor:
        case kPointerMaskedColor:
            if (std::uint64_t{shape.pitch} < std::uint64_t{shape.width} * 4 || !holdsRows(shape, rows)) {
                return false;
            }
            bgra.assign(std::size_t{rows} * shape.width * 4, 0);
            convertColor(shape, rows, bgra);
            break;
        default:
            return false;
    }
    bitmap.width = shape.width;
    bitmap.height = rows;
    // A hotspot outside the picture moves to its nearest edge: -3 becomes 0, and 40 in a 32 pixel
    // wide shape becomes 31.
    const auto hotspotX = static_cast<std::uint32_t>(shape.hotspotX < 0 ? 0 : shape.hotspotX);
    const auto hotspotY = static_cast<std::uint32_t>(shape.hotspotY < 0 ? 0 : shape.hotspotY);
    bitmap.hotspotX = hotspotX < shape.width - 1 ? hotspotX : shape.width - 1;
    bitmap.hotspotY = hotspotY < rows - 1 ? hotspotY : rows - 1;
    bitmap.bgra = std::move(bgra);
    return true;
}

bool EncodePng(const CursorBitmap& bitmap, std::vector<std::uint8_t>& png) {
    png.clear();
    if (bitmap.width < 1 || bitmap.width > kCursorImageMaxPixels || bitmap.height < 1 ||
        bitmap.height > kCursorImageMaxPixels ||
        bitmap.bgra.size() < std::size_t{bitmap.width} * bitmap.height * 4) {
        return false;
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = bitmap.width;
    image.height = bitmap.height;
    image.format = PNG_FORMAT_BGRA;
    // libpng counts the stride in components, which are single bytes in this 8-bit format.
    const auto stride = static_cast<png_int_32>(bitmap.width * 4);
    png_alloc_size_t size = 0;
    // The first call measures, the second writes.
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, bitmap.bgra.data(), stride, nullptr) || size == 0 ||
        size > kCursorImageMaxSentPngSize) {
        png_image_free(&image);
        return false;
    }
    std::vector<std::uint8_t> bytes(size);
    if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, bitmap.bgra.data(), stride, nullptr) ||
        size == 0 || size > bytes.size()) {
        png_image_free(&image);
        return false;
    }
    // The second call reports the bytes really written, so any surplus is cut off.
    bytes.resize(size);
    png = std::move(bytes);
    return true;
}

bool EncodeCursorImage(const PointerShape& shape, std::uint32_t dpiX, std::uint32_t dpiY,
                       ShareScreenCursorImage& image) {
    CursorBitmap bitmap;
    if (!PointerShapeToBgra(shape, bitmap) || bitmap.bgra.empty()) {
        return false;
    }
    std::vector<std::uint8_t> png;
    if (!EncodePng(bitmap, png)) {
        return false;
    }
    // An unknown resolution of 0 counts as 96, which also avoids a division by zero. At 144 dpi a
    // 48 pixel wide cursor gets the logical width 48 x 96 / 144 = 32.
    const auto dpiXf = static_cast<float>(dpiX == 0 ? 96 : dpiX);
    const auto dpiYf = static_cast<float>(dpiY == 0 ? 96 : dpiY);
    image = ShareScreenCursorImage{};
    image.pixelWidth = bitmap.width;
    image.pixelHeight = bitmap.height;
    image.logicalWidth = static_cast<float>(bitmap.width) * 96.0f / dpiXf;
    image.logicalHeight = static_cast<float>(bitmap.height) * 96.0f / dpiYf;
    image.hotspotX = static_cast<float>(bitmap.hotspotX) * 96.0f / dpiXf;
    image.hotspotY = static_cast<float>(bitmap.hotspotY) * 96.0f / dpiYf;
    image.png = std::move(png);
    return true;
}

}  // namespace ShareScreen
