// Tests of converting system-memory YUV pictures to BGRA.
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "Platform/Gpu/Device.h"
#include "Support/Video/GpuTestSupport.h"
#include "VideoBackend/Color/YuvToBgra.h"

namespace VideoBackend::windows::video {
namespace {

// Checks convertYuvToBgra on hand-written pictures and then against the device's video processor.
// The small builders make the inputs: picture stamps a fixed timestamp that the sample test
// expects back, and uniform lays out one colour in the byte order of each chroma format. The tests
// go from plain colours to refused sizes, chroma sharing between neighbours, and finally random
// bytes, where the GPU blit and the CPU conversion must give equal output.
Nv12Image picture(std::uint32_t width, std::uint32_t height, ChromaFormat chroma, std::vector<std::uint8_t> pixels) {
    Nv12Image image;
    image.width = width;
    image.height = height;
    image.chroma = chroma;
    image.pixels = std::move(pixels);
    image.timestampNs = 777;
    return image;
}

// A uniform 2x2 picture with the given Y, U, V and alpha byte (read only by AYUV).
Nv12Image uniform(ChromaFormat chroma, std::uint8_t y, std::uint8_t u, std::uint8_t v, std::uint8_t a = 0) {
    switch (chroma) {
    case ChromaFormat::Chroma444:
        // Packed 4:4:4 stores each pixel as V, U, Y, A, so four pixels take 16 bytes.
        return picture(2, 2, chroma, {v, u, y, a, v, u, y, a, v, u, y, a, v, u, y, a});
    case ChromaFormat::Chroma422:
        // Each four-byte group covers two pixels of a row as Y, U, Y, V, so a 2x2 picture takes 8
        // bytes.
        return picture(2, 2, chroma, {y, u, y, v, y, u, y, v});
    default:
        // Four luma bytes come first, then one U, V pair for the whole block, 6 bytes in all.
        return picture(2, 2, chroma, {y, y, y, y, u, v});
    }
}

TEST(YuvToBgraTest, SamplePixelsInEveryLayout) {
    struct Sample {
        const char* name;
        std::uint8_t y, u, v;
        std::uint8_t b, g, r;
    };
    // The values follow limited-range BT.709: luma 16 maps to 0 and 235 to 255, so grey 126 gives
    // (126 - 16) * 255 / 219, about 128. Luma 0 lies below black and must clamp to 0 instead of
    // wrapping round.
    const Sample samples[] = {
        {"black", 16, 128, 128, 0, 0, 0},     {"white", 235, 128, 128, 255, 255, 255},
        {"grey", 126, 128, 128, 128, 128, 128}, {"below black", 0, 128, 128, 0, 0, 0},
        {"red", 63, 102, 240, 0, 1, 255},      {"blue", 32, 240, 118, 255, 0, 1},
    };
    for (const ChromaFormat chroma : {ChromaFormat::Chroma420, ChromaFormat::Chroma422, ChromaFormat::Chroma444}) {
        for (const Sample& s : samples) {
            const BgraImage out = convertYuvToBgra(uniform(chroma, s.y, s.u, s.v));
            // This is an ASSERT because the loop below forms iterators up to byte 16.
            ASSERT_EQ(out.pixels.size(), 16u);
            EXPECT_EQ(out.width, 2u);
            EXPECT_EQ(out.height, 2u);
            EXPECT_EQ(out.timestampNs, 777u);
            for (int i = 0; i < 4; ++i) {
                const std::vector<std::uint8_t> pixel(out.pixels.begin() + 4 * i, out.pixels.begin() + 4 * i + 4);
                // The 4:4:4 input carries alpha 0 here, so expecting 255 also proves that the
                // source alpha is ignored.
                EXPECT_EQ(pixel, (std::vector<std::uint8_t>{s.b, s.g, s.r, 255}))
                    << s.name << " in " << chromaName(chroma) << " pixel " << i;
            }
        }
    }
}

TEST(YuvToBgraTest, RefusesUnacceptablePictures) {
    struct Case {
        const char* name;
        std::uint32_t width, height;
        // Kept as a plain number so that a row can hold 3, a value outside the three formats.
        std::uint32_t chroma;
        std::size_t bytes;
        bool accepted;
    };
    // Each refused row breaks one rule. Width 3 comes with 3 * 2 * 3 / 2 = 9 bytes, so the odd
    // width is at fault and not the size; 4x2 in 4:2:2 needs 4 * 2 * 2 = 16 bytes, so 15 is one
    // short.
    const Case cases[] = {
        {"2x2 4:2:0", 2, 2, 0, 6, true},
        {"4x2 4:2:2", 4, 2, 1, 16, true},
        {"2x2 4:4:4", 2, 2, 2, 16, true},
        {"width 3", 3, 2, 0, 9, false},
        {"height 0", 2, 0, 0, 0, false},
        {"one byte too many", 2, 2, 0, 7, false},
        {"one byte short", 4, 2, 1, 15, false},
        {"chroma 3", 2, 2, 3, 6, false},
    };
    for (const Case& c : cases) {
        const Nv12Image image = picture(c.width, c.height, static_cast<ChromaFormat>(c.chroma),
                                        std::vector<std::uint8_t>(c.bytes, 128));
        if (c.accepted) {
            EXPECT_EQ(convertYuvToBgra(image).pixels.size(), std::size_t{c.width} * c.height * 4) << c.name;
            continue;
        }
        // An exception of another type is not caught here and fails the test as well.
        try {
            convertYuvToBgra(image);
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Invalid YUV display image") << c.name;
        }
    }
}

TEST(YuvToBgraTest, SubsampledChromaIsSharedByItsPairOrBlock) {
    // 4:2:2, 4x2: pixels 0,1 take (U 240, V 118), pixels 2,3 take (U 102, V 240).
    const BgraImage yuy2 = convertYuvToBgra(
        picture(4, 2, ChromaFormat::Chroma422, {32, 240, 32, 118, 63, 102, 63, 240, 32, 240, 32, 118, 63, 102, 63, 240}));
    const std::uint8_t blue[] = {255, 0, 1, 255};
    const std::uint8_t red[] = {0, 1, 255, 255};
    for (int pixel = 0; pixel < 8; ++pixel) {
        // Both rows hold the same bytes, so the column, pixel % 4, decides the colour: pixels 4
        // and 5 are blue again, 6 and 7 red.
        const std::uint8_t* expected = (pixel % 4 < 2) ? blue : red;
        EXPECT_TRUE(std::equal(expected, expected + 4, yuy2.pixels.begin() + 4 * pixel)) << "YUY2 pixel " << pixel;
    }
    // 4:2:0, 4x4: the top-left 2x2 block is blue, the others red.
    std::vector<std::uint8_t> nv12 = {32, 32, 63, 63, 32, 32, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63,
                                      240, 118, 102, 240, 102, 240, 102, 240};
    // The chroma plane has two rows of two U, V pairs, and just the first pair is blue. A mix-up
    // of rows or columns would therefore colour the wrong block.
    const BgraImage out = convertYuvToBgra(picture(4, 4, ChromaFormat::Chroma420, nv12));
    for (int row = 0; row < 4; ++row) {
        for (int column = 0; column < 4; ++column) {
            const std::uint8_t* expected = (row < 2 && column < 2) ? blue : red;
            EXPECT_TRUE(std::equal(expected, expected + 4, out.pixels.begin() + 4 * (row * 4 + column)))
                << "NV12 pixel " << row << "," << column;
        }
    }
}

// The device's video processor converts YUV with the same code, at its padded pitch.
TEST(YuvToBgraTest, VideoProcessorMatchesTheCpuConversionByteForByte) {
    using namespace Platform::Gpu;
    auto device = Device::create({});
    // The fixed seed gives the same bytes on each run, so a mismatch can be reproduced.
    std::mt19937 random(7);
    struct Layout {
        ChromaFormat chroma;
        DXGI_FORMAT format;
    };
    for (const Layout layout : {Layout{ChromaFormat::Chroma420, DXGI_FORMAT_NV12},
                                Layout{ChromaFormat::Chroma422, DXGI_FORMAT_YUY2},
                                Layout{ChromaFormat::Chroma444, DXGI_FORMAT_AYUV}}) {
        // For 18x10 the 4:2:0 layout takes 18 * 10 * 3 / 2 = 270 bytes.
        std::vector<std::uint8_t> bytes(frameByteSize(18, 10, layout.chroma));
        for (auto& byte : bytes) {
            byte = static_cast<std::uint8_t>(random());
        }
        // picture takes its pixels by value, so bytes stays intact for the texture upload below.
        const Nv12Image image = picture(18, 10, layout.chroma, bytes);
        auto input = Testing::makeTexture(*device, Testing::textureDesc(layout.format, 18, 10), bytes);
        EXPECT_EQ(Testing::blit(*device, input, {DXGI_FORMAT_B8G8R8A8_UNORM, 18, 10}), convertYuvToBgra(image).pixels)
            << chromaName(layout.chroma);
    }
}

}  // namespace
}  // namespace VideoBackend::windows::video
