// Tests of the probes' size list and bitstream check.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "VideoBackend/Probe/HardwareProbes.h"
#include "VideoBackend/Color/NativeSize.h"
#include "VideoBackend/Probe/ProbeCache.h"

namespace VideoBackend::windows::video {
namespace {

using Sizes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Checks which sizes encoderProbeSizes derives from a source size, and how probeCacheKey spells
// its keys. Each row of the table pairs a source size with the list expected in order, and an
// empty list stands for a refusal with a fixed error text.
struct SizesCase {
    std::uint32_t width;
    std::uint32_t height;
    Sizes expected;  // empty: refused
};

class EncoderProbeSizes : public testing::TestWithParam<SizesCase> {};

TEST_P(EncoderProbeSizes, ScalesIntoEachCapOnce) {
    const SizesCase& c = GetParam();
    const std::uint64_t size = packNativeSize(c.width, c.height);
    // The row expects a refusal. FAIL catches the case where the call returns normally, and an
    // exception not derived from std::runtime_error fails the test too.
    if (c.expected.empty()) {
        try {
            encoderProbeSizes(size);
            FAIL() << "no error for " << c.width << "x" << c.height;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Invalid encoder probe source size");
        }
        return;
    }
    EXPECT_EQ(encoderProbeSizes(size), c.expected);
}

// Sizes keep their shape and are rounded down to even numbers: 1366x768 at width 1280 gives 768 *
// 1280 / 1366 = 719.6, hence 718. 2560x1600 at height 1080 gives a width of 1728. A side never
// drops below 2, as 16384x2 shows, and a cap that yields a size already listed adds nothing, so
// 1280x720 appears once.
INSTANTIATE_TEST_SUITE_P(
    Table, EncoderProbeSizes,
    testing::Values(SizesCase{1920, 1080, {{1920, 1080}, {1280, 720}}},
                    SizesCase{3840, 2160, {{3840, 2160}, {1920, 1080}, {1280, 720}}},
                    SizesCase{2560, 1600, {{2560, 1600}, {1728, 1080}, {1152, 720}}},
                    SizesCase{7680, 4320, {{3840, 2160}, {1920, 1080}, {1280, 720}}},
                    SizesCase{1366, 768, {{1366, 768}, {1280, 718}}}, SizesCase{1280, 720, {{1280, 720}}},
                    SizesCase{2, 2, {{2, 2}}},                               // smallest accepted
                    SizesCase{16384, 2, {{8192, 2}, {1920, 2}, {1280, 2}}},  // widest accepted
                    SizesCase{1, 720, {}}, SizesCase{1280, 1, {}}, SizesCase{16385, 720, {}},
                    SizesCase{1280, 16385, {}}));

// Formats that differ only in their profile share a key and therefore one cached outcome, while
// direction, codec, chroma and size each keep entries apart.
TEST(ProbeCacheKey, NamesDirectionCodecChromaAndSize) {
    EXPECT_EQ(probeCacheKey(true, {"h265", "main444", ChromaFormat::Chroma444}, 1920, 1080),
              "enc:h265:444:1920x1080");
    EXPECT_EQ(probeCacheKey(false, {"h264", "high422", ChromaFormat::Chroma422}, 3840, 2160),
              "dec:h264:422:3840x2160");
    EXPECT_EQ(probeCacheKey(true, {"h264", "other", ChromaFormat::Chroma420}, 2, 2), "enc:h264:420:2x2")
        << "the profile is not part of the key";
}

}  // namespace
}  // namespace VideoBackend::windows::video
