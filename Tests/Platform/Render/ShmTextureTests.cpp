// The shared-memory renderer's NV12 textures: which row pitches they take, and what a
// picture of odd width looks like drawn.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Render/ShmRaster.h"
#include "Platform/Render/ShmTexture.h"

namespace Platform::Render {
namespace {

struct PitchCase {
    const char* name;
    int width;
    int lumaPitch;
    int chromaPitch;
    bool fits;
};

class Nv12Pitches : public testing::TestWithParam<PitchCase> {};

// Planes of exactly the bytes the pitches give, every chroma pair U 128, V 240 (a red), so
// that a read past a row takes the next row's U for a V, and a read past the last row runs
// off the vector, which the address sanitizer reports.
TEST_P(Nv12Pitches, ATextureTakesOnlyRowsThatHoldTheWidthAndWholeChromaPairs) {
    const PitchCase& c = GetParam();
    constexpr int kHeight = 4;
    struct Planes {
        std::vector<std::uint8_t> luma;
        std::vector<std::uint8_t> chroma;
    };
    auto planes = std::make_shared<Planes>();
    planes->luma.assign(static_cast<std::size_t>(c.lumaPitch) * kHeight, 126);
    planes->chroma.resize(static_cast<std::size_t>(c.chromaPitch) * kHeight / 2);
    for (std::size_t i = 0; i < planes->chroma.size(); ++i) {
        planes->chroma[i] = i % static_cast<std::size_t>(c.chromaPitch) % 2 == 0 ? 128 : 240;
    }
    auto registry = std::make_shared<ShmTextureRegistry>();
    for (const bool share : {false, true}) {
        SCOPED_TRACE(share ? "referenced" : "copied");
        ShmTexture texture(registry, PixelFormat::Nv12, c.width, kHeight);
        const bool taken =
            share ? texture.ShareNv12(planes, planes->luma.data(), c.lumaPitch, planes->chroma.data(), c.chromaPitch)
                  : texture.UpdateNv12(planes->luma.data(), c.lumaPitch, planes->chroma.data(), c.chromaPitch);
        EXPECT_EQ(taken, c.fits);
        EXPECT_EQ(texture.HasPixels(), c.fits);
        if (!taken) continue;
        std::vector<std::uint8_t> canvas(static_cast<std::size_t>(c.width) * 4 * kHeight);
        RasterScratch scratch;
        const Rect whole{0, 0, c.width, kHeight};
        DrawOpaque({canvas.data(), c.width * 4, c.width, kHeight}, whole, whole, texture.Pixels(), scratch);
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < c.width; ++x) {
                const std::uint8_t* pixel = &canvas[(static_cast<std::size_t>(y) * c.width + x) * 4];
                EXPECT_GT(pixel[2], 200) << "red at " << x << "," << y;
                EXPECT_LT(pixel[1], 120) << "green at " << x << "," << y;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Nv12Pitches,
    testing::Values(PitchCase{"EvenWidthAtItsPitch", 6, 6, 6, true},
                    PitchCase{"OddWidthWithItsLastPair", 5, 5, 6, true},
                    PitchCase{"OddWidthWithoutItsLastV", 5, 5, 5, false},
                    PitchCase{"LumaRowShort", 5, 4, 6, false}),
    [](const testing::TestParamInfo<PitchCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace Platform::Render
