/*
 * Checks which display modes count as valid and which fields decide whether two modes are equal.
 */
#include <gtest/gtest.h>

#include "Common/DisplayMode.h"

namespace {

using DisplayControl::DisplayMode;

struct ModeCase {
    DisplayMode mode;
    bool valid;
};

class DisplayModeRule : public testing::TestWithParam<ModeCase> {};

TEST_P(DisplayModeRule, Validity) {
    const DisplayMode& mode = GetParam().mode;
    EXPECT_EQ(mode.IsValid(), GetParam().valid) << mode.width << "x" << mode.height << "@" << mode.refreshRate;
}

// Width and height may be 2 to 16384, both ends included. 16386 is even and so fails by range
// alone, while 1921 and 1081 are in range and fail for being odd. Refresh rates one step either
// side of 60 are refused.
INSTANTIATE_TEST_SUITE_P(Modes, DisplayModeRule,
                         testing::Values(ModeCase{{1920, 1080, 60}, true}, ModeCase{{2, 2, 60}, true},
                                         ModeCase{{16384, 16384, 60}, true}, ModeCase{{1921, 1080, 60}, false},
                                         ModeCase{{0, 1080, 60}, false}, ModeCase{{16386, 1080, 60}, false},
                                         ModeCase{{1920, 1081, 60}, false}, ModeCase{{1920, 0, 60}, false},
                                         ModeCase{{1920, 16386, 60}, false}, ModeCase{{-2, 1080, 60}, false},
                                         ModeCase{{1920, 1080, 59}, false}, ModeCase{{1920, 1080, 61}, false}));

TEST(DisplayMode, DefaultIs1080pAt60AndEqualityNeedsAllThreeFields) {
    const DisplayMode mode;
    EXPECT_EQ(mode, (DisplayMode{1920, 1080, 60}));
    // Each line changes a single field, so a comparison that skipped one would fail here.
    EXPECT_NE(mode, (DisplayMode{1922, 1080, 60}));
    EXPECT_NE(mode, (DisplayMode{1920, 1082, 60}));
    EXPECT_NE(mode, (DisplayMode{1920, 1080, 30}));
}

}  // namespace
