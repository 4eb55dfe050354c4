/*
 * Tests the path a pointer shape takes from raw bytes to a sendable picture: PointerShapeToBgra
 * turns the three kinds of shape into a tightly packed bitmap, and EncodeCursorImage turns a shape
 * into a PNG with sizes in logical points. Small builders make valid shapes, which the refusal
 * tests then damage in one respect each. PNGs are decoded again and compared with the bitmap, so
 * the round trip has to be lossless. The wrap-around of the counter helper NextNonZero is checked
 * at the end.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Protocol/Wire/CursorMessages.h"
#include "ShareScreen/Capture/CursorImage.h"
#include "Support/X11/PngRead.h"

namespace ShareScreen {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A 32x32 I-beam as AND rows above XOR rows: columns 15 and 16 of rows 4..27 invert the
// screen, column 14 of those rows is opaque black, the rest is transparent.
PointerShape iBeam() {
    // A monochrome shape stacks two one-bit masks, so its height field is 64 for a pointer 32 rows
    // tall. The pitch is 4 bytes because 32 pixels take 32 bits.
    PointerShape shape{kPointerMonochrome, 32, 64, 4, 15, 16, Bytes(4 * 64, 0)};
    for (int row = 0; row < 32; ++row) {
        std::uint8_t* andRow = &shape.bytes[row * 4];
        std::uint8_t* xorRow = &shape.bytes[(32 + row) * 4];
        // AND 1 with XOR 0 leaves the screen as it is, so rows start out transparent and only the
        // beam's bits are changed below.
        andRow[0] = andRow[1] = andRow[2] = andRow[3] = 0xFF;
        if (row >= 4 && row < 28) {
            // The leftmost pixel is the highest bit, so byte 1 holds columns 8 to 15 and column 14
            // is its bit 0x02; clearing that in 0xFF gives 0xFD. Column 16 is the top bit of byte
            // 2.
            andRow[1] = 0xFD;  // column 14: AND 0, XOR 0
            xorRow[1] = 0x01;  // column 15: AND 1, XOR 1
            xorRow[2] = 0x80;  // column 16: AND 1, XOR 1
        }
    }
    return shape;
}

Bytes pixelAt(const CursorBitmap& bitmap, std::uint32_t x, std::uint32_t y) {
    // Converted bitmaps have no row padding, so the width alone gives the row length: (16, 27) in
    // a 32-wide bitmap is at byte (27 * 32 + 16) * 4 = 3520. Nothing checks the range, so x and y
    // must lie inside the bitmap.
    const auto at = bitmap.bgra.begin() + (y * bitmap.width + x) * 4;
    return Bytes(at, at + 4);
}

// Builds a consistent shape: one repeated pixel, rows without padding, hotspot at 0, 0. Tests then
// alter single fields, leaving the rest valid.
PointerShape colorShape(std::uint32_t type, std::uint32_t width, std::uint32_t height, const Bytes& pixel) {
    PointerShape shape{type, width, height, width * 4, 0, 0, {}};
    for (std::uint32_t i = 0; i < width * height; ++i) {
        shape.bytes.insert(shape.bytes.end(), pixel.begin(), pixel.end());
    }
    return shape;
}

TEST(PointerShapeToBgra, ConvertsEveryKindOfShape) {
    struct Pixel {
        std::uint32_t x, y;
        Bytes bgra;
    };
    struct Case {
        std::string name;
        PointerShape shape;
        std::uint32_t width, height, hotspotX, hotspotY;
        std::vector<Pixel> pixels;
    };
    PointerShape masked = colorShape(kPointerMaskedColor, 3, 1, {0, 0, 0, 0});
    // The fourth byte of a masked-colour pixel is a mask, not alpha. Mask 0 gives the colour
    // opaque; mask 255 with black would leave the screen unchanged and becomes transparent; mask
    // 255 with another colour cannot be inverted in a still picture and is expected as that
    // colour, opaque.
    masked.bytes = {10, 20, 30, 0, 0, 0, 0, 255, 40, 50, 60, 255};
    PointerShape color = colorShape(kPointerColor, 2, 2, {10, 20, 30, 128});
    color.pitch = 12;  // padded rows
    // Two pixels take 8 bytes and the pitch is 12, so each row ends in four bytes of 99. A reader
    // that ignored the pitch would return 99s for pixel (0, 1) instead of 9, 10, 11, 12.
    color.bytes = {1, 2, 3, 4, 5, 6, 7, 8, 99, 99, 99, 99, 9, 10, 11, 12, 13, 14, 15, 16, 99, 99, 99, 99};
    PointerShape clamped = colorShape(kPointerColor, 16, 8, {1, 1, 1, 1});
    // Both hotspot values lie outside the 16x8 picture and should come back as its last column and
    // row, 15 and 7.
    clamped.hotspotX = 100;
    clamped.hotspotY = 9;
    const std::vector<Case> cases = {
        {"MonochromeIBeam", iBeam(), 32, 32, 15, 16,
         {{15, 10, {255, 255, 255, 255}}, {16, 27, {255, 255, 255, 255}}, {14, 4, {0, 0, 0, 255}},
          {0, 0, {0, 0, 0, 0}}, {15, 3, {0, 0, 0, 0}}, {31, 31, {0, 0, 0, 0}}}},
        {"MaskedColour", masked, 3, 1, 0, 0,
         {{0, 0, {10, 20, 30, 255}}, {1, 0, {0, 0, 0, 0}}, {2, 0, {40, 50, 60, 255}}}},
        {"ColourWithPaddedRows", color, 2, 2, 0, 0, {{1, 0, {5, 6, 7, 8}}, {0, 1, {9, 10, 11, 12}}}},
        {"HotspotClamped", clamped, 16, 8, 15, 7, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CursorBitmap bitmap;
        ASSERT_TRUE(PointerShapeToBgra(c.shape, bitmap));
        EXPECT_EQ(bitmap.width, c.width);
        EXPECT_EQ(bitmap.height, c.height);
        EXPECT_EQ(bitmap.hotspotX, c.hotspotX);
        EXPECT_EQ(bitmap.hotspotY, c.hotspotY);
        EXPECT_EQ(bitmap.bgra.size(), std::size_t{c.width} * c.height * 4);
        for (const Pixel& p : c.pixels) {
            EXPECT_EQ(pixelAt(bitmap, p.x, p.y), p.bgra) << p.x << "," << p.y;
        }
    }
}

TEST(PointerShapeToBgra, RefusesShapesItCannotReadSafely) {
    PointerShape oddMonochrome = iBeam();
    // The height must split into two equal masks, which 63 rows cannot do.
    oddMonochrome.height = 63;
    PointerShape wide = colorShape(kPointerColor, 600, 2, {1, 2, 3, 4});
    PointerShape oneRowShort = colorShape(kPointerColor, 8, 8, {1, 2, 3, 4});
    // Leaves 255 of the 256 bytes that 8 rows of 32 need, the smallest possible shortage.
    oneRowShort.bytes.resize(oneRowShort.bytes.size() - 1);
    PointerShape monochromeShort = iBeam();
    // The declared 64 rows need 256 bytes and 252 remain, so the last XOR row is missing while the
    // AND mask is complete.
    monochromeShort.bytes.resize(4 * 63);
    PointerShape zeroPitch = colorShape(kPointerColor, 8, 8, {1, 2, 3, 4});
    zeroPitch.pitch = 0;
    PointerShape zeroPitchMonochrome = iBeam();
    zeroPitchMonochrome.pitch = 0;
    PointerShape narrowPitch = colorShape(kPointerColor, 8, 8, {1, 2, 3, 4});
    // A row of 8 pixels needs 32 bytes, so a pitch of 31 would make rows overlap.
    narrowPitch.pitch = 31;
    PointerShape tall = colorShape(kPointerColor, 4, 513, {1, 2, 3, 4});
    PointerShape unknownType = colorShape(7, 4, 4, {1, 2, 3, 4});
    PointerShape empty = colorShape(kPointerColor, 0, 0, {});
    const std::vector<std::pair<std::string, PointerShape>> cases = {
        {"OddMonochromeHeight", oddMonochrome}, {"Width600", wide},
        {"BufferOneByteShort", oneRowShort},    {"MonochromeOneRowShort", monochromeShort},
        {"PitchZero", zeroPitch},               {"MonochromePitchZero", zeroPitchMonochrome},
        {"PitchBelowRow", narrowPitch},         {"MoreThan512Rows", tall},
        {"UnknownType", unknownType},           {"Empty", empty},
    };
    for (const auto& [name, shape] : cases) {
        SCOPED_TRACE(name);
        // Filled beforehand, so the checks below show that a refusal clears old pixels and sizes
        // and does not leave a stale picture with the caller.
        CursorBitmap bitmap{1, 1, 0, 0, {1, 2, 3, 4}};
        EXPECT_FALSE(PointerShapeToBgra(shape, bitmap));
        EXPECT_TRUE(bitmap.bgra.empty());
        EXPECT_EQ(bitmap.width, 0u);
    }
}

Bytes decodePng(const Bytes& png, std::uint32_t& width, std::uint32_t& height) {
    return TestSupport::DecodePngBgra(png, width, height);
}

TEST(EncodeCursorImage, ScalesToLogicalPointsAndRoundTripsThePixels) {
    struct Case {
        const char* name;
        std::uint32_t dpiX, dpiY;
        float logicalWidth, logicalHeight, hotspotX, hotspotY;
    };
    // Logical size is pixels * 96 / dpi on each axis: 48 at 144 dpi gives 32 points, and the
    // hotspot 12 gives 8. The last case has 192 across and 0 down, so the width halves to 24 while
    // the height keeps 48, which shows that the fallback for zero works per axis.
    const Case cases[] = {
        {"Dpi144", 144, 144, 32.0f, 32.0f, 8.0f, 8.0f},
        {"Dpi96", 96, 96, 48.0f, 48.0f, 12.0f, 12.0f},
        {"DpiZeroCountsAs96", 0, 0, 48.0f, 48.0f, 12.0f, 12.0f},
        {"AxesApart", 192, 0, 24.0f, 48.0f, 6.0f, 12.0f},
    };
    PointerShape shape{kPointerColor, 48, 48, 48 * 4, 12, 12, {}};
    for (std::uint32_t i = 0; i < 48 * 48; ++i) {
        // Straight alpha with colour under low alpha: a premultiplying encoder would lose it.
        shape.bytes.insert(shape.bytes.end(), {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 3), 200,
                                               static_cast<std::uint8_t>(i % 5 == 0 ? 0 : (i * 7) | 1)});
    }
    // The decoded PNG is compared with the converter's own result, which separates encoding errors
    // from conversion errors.
    CursorBitmap expected;
    ASSERT_TRUE(PointerShapeToBgra(shape, expected));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShareScreenCursorImage image;
        ASSERT_TRUE(EncodeCursorImage(shape, c.dpiX, c.dpiY, image));
        EXPECT_EQ(image.revision, 0u);
        EXPECT_EQ(image.pixelWidth, 48u);
        EXPECT_EQ(image.pixelHeight, 48u);
        EXPECT_EQ(image.logicalWidth, c.logicalWidth);
        EXPECT_EQ(image.logicalHeight, c.logicalHeight);
        EXPECT_EQ(image.hotspotX, c.hotspotX);
        EXPECT_EQ(image.hotspotY, c.hotspotY);
        std::uint32_t width = 0, height = 0;
        EXPECT_TRUE(decodePng(image.png, width, height) == expected.bgra);
        EXPECT_EQ(width, 48u);
        EXPECT_EQ(height, 48u);
        // Encoding leaves the revision at 0 and the numbers in use start at 1, so one is filled in
        // before the message is built.
        image.revision = 1;
        EXPECT_FALSE(SerializeCursorImage(image).empty());
    }
}

TEST(EncodeCursorImage, RefusesWhatCannotBecomeAPicture) {
    ShareScreenCursorImage image;
    EXPECT_FALSE(EncodeCursorImage(colorShape(kPointerColor, 600, 2, {1, 2, 3, 4}), 96, 96, image));
    std::vector<std::uint8_t> png{1};
    // 513 is one past the side limit; the 512x512 call further down shows that the limit itself is
    // still accepted.
    EXPECT_FALSE(EncodePng(CursorBitmap{513, 1, 0, 0, Bytes(513 * 4, 255)}, png));
    EXPECT_TRUE(png.empty());
    EXPECT_FALSE(EncodePng(CursorBitmap{4, 4, 0, 0, Bytes(4 * 4 * 4 - 1, 255)}, png)) << "fewer bytes than pixels";
    EXPECT_TRUE(EncodePng(CursorBitmap{512, 512, 0, 0, Bytes(512 * 512 * 4, 255)}, png));
    EXPECT_LE(png.size(), kCursorImageMaxSentPngSize);
}

TEST(NextNonZero, CountsUpAndSkipsZero) {
    // The last pair is the one that matters: adding 1 to 4294967295 wraps to 0, which has to be
    // passed over to give 1.
    const std::pair<std::uint32_t, std::uint32_t> table[] = {{0, 1}, {1, 2}, {4294967294u, 4294967295u}, {4294967295u, 1}};
    for (const auto& [last, next] : table) {
        EXPECT_EQ(NextNonZero(last), next) << last;
    }
}

}  // namespace
}  // namespace ShareScreen
