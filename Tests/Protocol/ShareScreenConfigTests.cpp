/*
 * Checks what a freshly built configuration holds and which sizes count as valid: 2 and 16384 pass
 * on both sides, 1 and 16385 do not.
 */
#include <gtest/gtest.h>

#include "Protocol/ShareScreenConfig.h"

namespace ShareScreen {
namespace {

TEST(ShareScreenConfig, Defaults) {
    const ShareScreenConfig config;
    EXPECT_EQ(config.width, 1280u);
    EXPECT_EQ(config.height, 720u);
    EXPECT_EQ(config.fps, 60u);
    EXPECT_EQ(config.bitrate, 20000000u);
    EXPECT_EQ(config.bitrateCap, 400000000u);
    EXPECT_EQ(config.placement, 1u);
    EXPECT_FALSE(config.isExtend || config.hiDPI || config.showVideoInfo || config.negotiated);
    EXPECT_TRUE(config.showCursor);
    EXPECT_TRUE(config.h264);
    EXPECT_EQ(config.profile, "main");
    EXPECT_EQ(config.chroma, "420");
    EXPECT_EQ(config.transport, "");
}

TEST(ShareScreenConfig, ValidResolutionBounds) {
    struct Case {
        std::uint32_t width, height;
        bool valid;
    };
    // Except for the last pair, each refused one breaks a single side, so the limits of width and
    // height are proved separately.
    for (const Case c : {Case{2, 2, true}, Case{16384, 16384, true}, Case{1, 720, false}, Case{1280, 1, false},
                         Case{16385, 720, false}, Case{1280, 16385, false}, Case{0, 0, false}}) {
        EXPECT_EQ(IsValidResolution(c.width, c.height), c.valid) << c.width << "x" << c.height;
    }
}

}  // namespace
}  // namespace ShareScreen
