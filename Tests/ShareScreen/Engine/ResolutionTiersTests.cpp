/*
 * Checks the list of resolutions built for a requested size, one test per request. Each result is
 * copied into a local type that can be compared and printed, then matched against the expected
 * list as a whole, so order and number count as well as sizes.
 */
#include "ShareScreen/Engine/Policy/ResolutionTiers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Tier {
    std::uint32_t width;
    std::uint32_t height;
    std::string name;
    // Needed for comparing whole vectors of tiers in the test.
    bool operator==(const Tier&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Tier;
// without it a failure would not show readable sizes.
void PrintTo(const Tier& tier, std::ostream* out) { *out << tier.width << "x" << tier.height << " " << tier.name; }

struct TierCase {
    std::uint32_t width;
    std::uint32_t height;
    std::vector<Tier> expected;
};

class ResolutionTiersTest : public testing::TestWithParam<TierCase> {};

TEST_P(ResolutionTiersTest, GivesTheNearestTierAndEverySmallerOneFittedToTheRequest) {
    std::vector<Tier> tiers;
    for (const auto& tier : ShareScreen::BuildResolutionTiers(GetParam().width, GetParam().height)) {
        tiers.push_back({tier.width, tier.height, tier.name});
    }
    EXPECT_EQ(tiers, GetParam().expected);
}

// Fitting keeps the request's shape: 2560x1600 at 1440 lines gives 2560 * 1440 / 1600 = 2304
// columns. Sizes out of range, such as a width of 1 or 17000, yield an empty list.
INSTANTIATE_TEST_SUITE_P(
    Requests, ResolutionTiersTest,
    testing::Values(
        TierCase{1920, 1080, {{1920, 1080, "1K/1080p"}, {1280, 720, "720p"}}},
        TierCase{3840, 2160, {{3840, 2160, "4K"}, {2560, 1440, "2K"}, {1920, 1080, "1K/1080p"}, {1280, 720, "720p"}}},
        TierCase{2560, 1600, {{2304, 1440, "2K"}, {1728, 1080, "1K/1080p"}, {1152, 720, "720p"}}},
        // 768 * 1280 / 1366 = 719, rounded down to even.
        TierCase{1366, 768, {{1280, 718, "720p"}}},
        TierCase{1080, 1920, {{1080, 1920, "1K/1080p"}, {720, 1280, "720p"}}},
        // A request that fits inside a tier keeps its own size.
        TierCase{800, 600, {{800, 600, "720p"}}},
        // Square is not portrait; the height decides the fit.
        TierCase{1080, 1080, {{720, 720, "720p"}}},
        // Equally far from 1920x1080 and 1280x720: the smaller tier wins.
        TierCase{1600, 900, {{1280, 720, "720p"}}},
        TierCase{1, 1080, {}}, TierCase{17000, 1080, {}}, TierCase{0, 0, {}}),
    [](const testing::TestParamInfo<TierCase>& param) {
        // The size becomes the test's name, and names must be unique, so the same size cannot be
        // listed twice.
        return std::to_string(param.param.width) + "x" + std::to_string(param.param.height);
    });

}  // namespace
