/*
 * Pins down the frame layouts, defaults, comparison, error text and release order of the shared
 * video types. The chroma tests run a table of sizes through the size, name and pixel-width
 * helpers, then compare solid pictures byte for byte. The value-type tests look at default
 * construction, copies and equality. The last test shares one GPU frame between images and reads a
 * log, written by two doubles and a deleter, to learn in which order the frame lets go of its
 * parts.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "VideoBackend/Bitstream/AccessUnit.h"
#include "VideoBackend/Color/ChromaFormat.h"
#include "VideoBackend/Bitstream/Failure.h"
#include "VideoBackend/Color/GpuNv12Frame.h"
#include "VideoBackend/Color/Nv12Image.h"
#include "VideoBackend/Probe/ProbeResult.h"
#include "VideoBackend/Bitstream/VideoFormat.h"

namespace VideoBackend {
namespace {

using windows::video::GpuNv12Frame;
using windows::video::Nv12Image;
using Bytes = std::vector<std::uint8_t>;

constexpr auto k420 = ChromaFormat::Chroma420;
constexpr auto k422 = ChromaFormat::Chroma422;
constexpr auto k444 = ChromaFormat::Chroma444;
// Outside the three formats above. The table expects the name and pixel width of 4:2:0 for it, but
// a frame size of one byte per pixel, 4 x 2 = 8.
constexpr auto kOutOfRange = static_cast<ChromaFormat>(7);

struct ChromaCase {
    std::uint32_t width;
    std::uint32_t height;
    ChromaFormat chroma;
    std::uint64_t frameBytes;
    const char* name;
    std::uint32_t bytesPerPixel;
};

TEST(ChromaFormatTest, SizesNamesAndPixelWidths) {
    // For 4:2:0 the size is the luma plus half as much again: 1920 x 1080 gives 2,073,600 +
    // 1,036,800, and 3 x 3 gives 9 + 4 = 13.
    const ChromaCase cases[] = {
        {1920, 1080, k420, 3'110'400, "420", 1},
        {1920, 1080, k422, 4'147'200, "422", 2},
        {1920, 1080, k444, 8'294'400, "444", 4},
        {3, 3, k420, 13, "420", 1},  // 4:2:0 rounds down for odd sizes
        {4, 2, kOutOfRange, 8, "420", 1},
        // Computed in 64 bits: no wrap at the largest sizes.
        {0xFFFFFFFF, 0xFFFFFFFF, k444, 0xFFFFFFFE00000001ull * 4, "444", 4},
        {0xFFFFFFFF, 2, k420, 0xFFFFFFFFull * 3, "420", 1},
    };
    for (const ChromaCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " chroma " +
                     std::to_string(static_cast<std::uint32_t>(c.chroma)));
        EXPECT_EQ(frameByteSize(c.width, c.height, c.chroma), c.frameBytes);
        EXPECT_STREQ(chromaName(c.chroma), c.name);
        EXPECT_EQ(bytesPerPixel(c.chroma), c.bytesPerPixel);
    }
}

TEST(ChromaFormatTest, SolidPictureLayoutsByteForByte) {
    // The value passed in is the luma; chroma is neutral at 128. 4:2:0 has its luma plane first,
    // 4:2:2 alternates luma and chroma, and 4:4:4 puts luma in the third of four bytes with 255 in
    // the fourth.
    EXPECT_EQ(makeSolidPicture(2, 2, k420, 16), (Bytes{16, 16, 16, 16, 128, 128}));
    EXPECT_EQ(makeSolidPicture(2, 2, k422, 16), (Bytes{16, 128, 16, 128, 16, 128, 16, 128}));
    EXPECT_EQ(makeSolidPicture(2, 2, k444, 16),
              (Bytes{128, 128, 16, 255, 128, 128, 16, 255, 128, 128, 16, 255, 128, 128, 16, 255}));
    // Odd 4:2:0: the luma plane is exact, the rounded-down chroma plane stays neutral.
    EXPECT_EQ(makeSolidPicture(3, 1, k420, 20), (Bytes{20, 20, 20, 128}));
    EXPECT_TRUE(makeSolidPicture(0, 0, k444, 16).empty());
}

TEST(SharedTypesTest, Defaults) {
    const AccessUnit unit;
    EXPECT_TRUE(unit.data.empty());
    EXPECT_TRUE(unit.parameterSets.empty());
    EXPECT_EQ(unit.pictureNalType, -1);
    EXPECT_EQ(unit.codec, "h264");
    EXPECT_FALSE(unit.keyFrame || unit.hasPicture || unit.hasBSlices || unit.rasl);
    EXPECT_EQ(unit.timestampNs + unit.width + unit.height, 0u);

    const Nv12Image image;
    EXPECT_EQ(image.codec, "h264");
    EXPECT_FALSE(image.hardware.has_value());
    EXPECT_EQ(image.gpu, nullptr);
    EXPECT_EQ(image.chroma, k420);

    const VideoFormat format;
    EXPECT_EQ(format.codec, "h264");
    EXPECT_EQ(format.profile, "main");
    EXPECT_EQ(format.chroma, k420);

    const ProbeResult probe;
    EXPECT_EQ(probe.format, VideoFormat{});
    EXPECT_FALSE(probe.supported);
}

TEST(SharedTypesTest, VideoFormatComparesEveryField) {
    // Each variant below differs from this in one field, so a comparison that skips a field fails
    // for that variant.
    const VideoFormat base{"h265", "main444", k444};
    VideoFormat copy = base;
    EXPECT_EQ(copy, base);
    VideoFormat moved = std::move(copy);
    EXPECT_EQ(moved, base);

    VideoFormat otherCodec = base;
    otherCodec.codec = "h264";
    VideoFormat otherProfile = base;
    otherProfile.profile = "main";
    VideoFormat otherChroma = base;
    otherChroma.chroma = k422;
    for (const VideoFormat& other : {otherCodec, otherProfile, otherChroma}) {
        EXPECT_FALSE(other == base);
        EXPECT_NE(other, base);
    }
}

TEST(SharedTypesTest, FailureCarriesItsReason) {
    const videoNegotiation::Failure failure("unexpected_format");
    EXPECT_STREQ(failure.what(), "unexpected_format");
    EXPECT_EQ(failure.reason, "unexpected_format");
    const videoNegotiation::Failure copy = failure;
    EXPECT_STREQ(copy.what(), "unexpected_format");
    EXPECT_EQ(copy.reason, "unexpected_format");
    // Code that knows only std::runtime_error must still get the reason. If Failure didn't derive
    // from it, the exception would leave the test and fail it.
    try {
        throw videoNegotiation::Failure("unsupported_profile");
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "unsupported_profile");
    }
}

// Doubles that record when they are destroyed.
struct ReleaseLog {
    std::vector<std::string> events;
};

class CountingDevice : public Platform::Gpu::Device {
public:
    explicit CountingDevice(ReleaseLog& log) : log_(log) {}
    ~CountingDevice() override { log_.events.push_back("device"); }

private:
    ReleaseLog& log_;
};

class CountingTexture : public Platform::Gpu::Texture2D {
public:
    explicit CountingTexture(ReleaseLog& log) : log_(log) {}
    ~CountingTexture() override { log_.events.push_back("texture"); }

private:
    ReleaseLog& log_;
};

TEST(GpuNv12FrameTest, ReturnsTheBufferBeforeReleasingTextureThenDevice) {
    // Declared outside the block because the doubles and the deleter refer to it and write to it
    // while the block is being left.
    ReleaseLog log;
    {
        auto frame = std::make_shared<GpuNv12Frame>();
        frame->device = std::make_shared<CountingDevice>(log);
        frame->texture = std::make_shared<CountingTexture>(log);
        frame->subresourceIndex = 3;
        // A shared_ptr made from null with a deleter still owns something, so the deleter runs
        // when the last owner goes, without a real buffer.
        frame->keepAlive =
            std::shared_ptr<void>(nullptr, [&log](void*) { log.events.push_back("keepAlive"); });

        // A copied picture shares the frame; nothing is released while one holds it.
        Nv12Image image;
        image.gpu = frame;
        const Nv12Image copy = image;
        // After these two resets `copy` is the only owner left, so the frame is destroyed at the
        // closing brace and not before.
        frame.reset();
        image.gpu.reset();
        EXPECT_TRUE(log.events.empty());
        EXPECT_EQ(copy.gpu->subresourceIndex, 3u);
    }
    // Members are destroyed in reverse order of declaration, so moving the frame's members around
    // can break this order.
    EXPECT_EQ(log.events, (std::vector<std::string>{"keepAlive", "texture", "device"}));
}

}  // namespace
}  // namespace VideoBackend
