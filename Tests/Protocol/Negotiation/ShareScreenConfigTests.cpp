// A share's settings: defaults, the picture-size check and names.
#include <gtest/gtest.h>

#include "Protocol/Wire/RemoteSenderStartState.h"
#include "Protocol/Negotiation/ShareScreenConfig.h"

namespace ShareScreen {
namespace {

// A share that sets nothing gets these values, so changing a default changes every caller that
// relies on it. The first bit rate and its cap are separate: 20 Mbit/s to start and up to 400
// Mbit/s.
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

// Both ends of the range are allowed, and each side is checked separately: 2 and 16384 pass, while
// 1 or 16385 on either side fails even when the other side is fine.
TEST(ShareScreenConfig, ValidResolutionBounds) {
    struct Case {
        std::uint32_t width, height;
        bool valid;
    };
    for (const Case c : {Case{2, 2, true}, Case{16384, 16384, true}, Case{1, 720, false}, Case{1280, 1, false},
                         Case{16385, 720, false}, Case{1280, 16385, false}, Case{0, 0, false}}) {
        EXPECT_EQ(IsValidResolution(c.width, c.height), c.valid) << c.width << "x" << c.height;
    }
}

TEST(ShareScreenConfig, FromRequestStartServerCommand) {
    struct Case {
        std::uint32_t width, height, bitrate, flags;
        std::uint32_t wantWidth, wantHeight, wantBitrate, wantCap;
        bool wantHiDpi;
    };
    // Counts the calls so the test can also check when the primary display is asked for its size.
    int primaryAsked = 0;
    const auto primary = [&] {
        ++primaryAsked;
        return PrimaryDisplaySizeValue{2560, 1440};
    };
    // A side of 0 is taken from the primary display on its own, so 1920x0 becomes 1920x1440. A bit
    // rate other than 0 becomes the cap, and the starting rate is the smaller of it and 20000000:
    // 8000000 gives 8000000 for both, 500000000 starts at 20000000. The flags 0x17B and 0x17A
    // differ in bit 0 alone, which decides hiDPI.
    for (const Case c : {Case{0, 0, 0, 0x17B, 2560, 1440, 20000000, 400000000, true},
                         Case{1920, 1080, 8000000, 0x17A, 1920, 1080, 8000000, 8000000, false},
                         Case{1920, 0, 500000000, 0, 1920, 1440, 20000000, 500000000, false}}) {
        ScreenCommand command = MakeScreenCommand(ScreenCommandKind::RequestStartServer, c.width, c.height,
                                                  c.bitrate, c.flags, 5);
        const ShareScreenConfig config = ShareScreenConfigFromCommand(command, primary);
        EXPECT_EQ(config.width, c.wantWidth);
        EXPECT_EQ(config.height, c.wantHeight);
        EXPECT_EQ(config.bitrate, c.wantBitrate);
        EXPECT_EQ(config.bitrateCap, c.wantCap);
        EXPECT_EQ(config.hiDPI, c.wantHiDpi);
        EXPECT_EQ(config.fps, 60u);
        EXPECT_TRUE(config.showCursor);
        EXPECT_FALSE(config.isExtend || config.negotiated);
        EXPECT_EQ(config.transport, "");
    }
    EXPECT_EQ(primaryAsked, 2);  // only when a side is 0
}

TEST(ShareScreenConfig, TextAndStateNames) {
    EXPECT_EQ(DescribeShareScreenConfig(ShareScreenConfig{}),
              "resolution=1280x720 fps=60 bitrate=20000000 bitrateCap=400000000 hiDPI=NO cursor=YES");
    const char* names[] = {"Idle", "Pending", "Accepted", "Started", "Rejected", "StartFailed", "TimedOut", "Unknown"};
    // Values 0 to 6 have names; 7 is the first without one and must give "Unknown" instead of
    // reading past the known states.
    for (std::uint32_t value = 0; value < 8; ++value) {
        EXPECT_STREQ(RemoteSenderStartStateName(static_cast<RemoteSenderStartState>(value)), names[value]);
    }
}

}  // namespace
}  // namespace ShareScreen
