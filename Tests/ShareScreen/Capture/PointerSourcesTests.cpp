/*
 * Checks two ways to learn the pointer's shape and position on a shared Xvfb server: tracking the
 * system cursor, and reading the pointer data that belongs to duplicated frames. The tests change
 * the cursor through client and read it through a second connection. Both ways fill a
 * PointerFields, which the first test hands to a CursorStep that turns shapes into numbered PNG
 * images. What was seen last is kept by the caller, in lastHandle or lastMouseUpdate, so these
 * variables have to live as long as the steps they link.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/X11/Connection.h"
#include "Platform/X11/CursorShapeFeed.h"
#include "ShareScreen/Capture/CursorStep.h"
#include "ShareScreen/Capture/PointerSources.h"
#include "Support/X11/XvfbServer.h"

// After every other header: Xlib's macros (None, Bool, ...) break C++ headers.
#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xrender.h>

#include "Support/X11/ArgbCursor.h"

namespace ShareScreen {
namespace {

constexpr PointerArea kScreen{0, 0, 1920, 1080};

// An ARGB cursor of one premultiplied colour with its hotspot at (1, 1).
Cursor makeArgbCursor(Display* display, std::uint32_t premultipliedArgb, int side) {
    return TestSupport::MakeArgbCursor(display, std::vector<std::uint32_t>(static_cast<std::size_t>(side) * side,
                                                                           premultipliedArgb),
                                       side, side, 1, 1);
}

class PointerSourcesTest : public ::testing::Test {
protected:
    void TearDown() override {
        // TearDown also runs after a failed ASSERT, so the root window of the shared server loses
        // the test's cursor in that case too.
        XUndefineCursor(client.connection().display(), client.connection().root());
        client.connection().Sync();
    }

    // The change is made on one connection and read on another, and the server keeps no order
    // between the two. The sync waits until the change is done, so a read that follows sees the
    // new cursor.
    void DefineRootCursor(Cursor cursor) {
        XDefineCursor(client.connection().display(), client.connection().root(), cursor);
        client.connection().Sync();
    }

    // Steps until the system cursor reports a shape (the server's notify may lag a little).
    PointerFields Track(const PointerArea& area, unsigned long& lastHandle) {
        // Each step fills fresh fields, so hasShape and hasPosition tell what this step found.
        // Only lastHandle carries over to the next one.
        PointerFields tick;
        TrackSystemCursor(*connection, area, lastHandle, tick);
        return tick;
    }

    // Has to stay first: the members below connect as they are initialised, in the order of
    // declaration.
    bool serverRunning = (TestSupport::SharedXvfb(), true);
    TestSupport::XTestClient client;
    std::shared_ptr<Platform::X11::Connection> connection = Platform::X11::ThreadConnection();
};

TEST_F(PointerSourcesTest, DefiningACursorGivesANewRevision) {
    ASSERT_TRUE(connection);
    std::vector<ShareScreenCursorImage> images;
    // The image callback keeps each picture it gets, so the length of images counts the emitted
    // shapes. The state callback ignores its argument.
    CursorStep step(
        true,
        [&](const ShareScreenCursorImage& image) {
            images.push_back(image);
            return true;
        },
        [](const ShareScreenCursorState&) { return true; });
    // Starting from 0 makes the first step treat the current cursor as new.
    unsigned long lastHandle = 0;
    step.Observe(Track(kScreen, lastHandle), 96, 96);
    step.Emit();
    ASSERT_EQ(images.size(), 1u) << "the first step reads the current shape";
    step.Observe(Track(kScreen, lastHandle), 96, 96);
    step.Emit();
    EXPECT_EQ(images.size(), 1u) << "nothing changed";

    DefineRootCursor(XCreateFontCursor(client.connection().display(), XC_xterm));
    PointerFields tick = Track(kScreen, lastHandle);
    ASSERT_TRUE(tick.hasShape);
    step.Observe(tick, 96, 96);
    step.Emit();
    ASSERT_EQ(images.size(), 2u);
    // Revisions count from 1, and the unchanged step in between did not use one up.
    EXPECT_EQ(images[1].revision, 2u);
    EXPECT_NE(images[1].png, images[0].png);
}

TEST_F(PointerSourcesTest, ArgbCursorsArriveWithStraightAlpha) {
    struct Case {
        const char* name;
        std::uint32_t premultiplied;
        std::vector<int> bgra;  // expected, each within 1
    };
    // Straight colour is the premultiplied value * 255 / alpha. The red gives 0x80 * 255 / 0x80 =
    // 255, and the grey 0x20 * 255 / 0x40 = 127.5, so 127 or 128 is accepted. With alpha 0 there
    // is nothing to divide by, and all four bytes are 0.
    const Case cases[] = {
        {"HalfTransparentRed", 0x80800000u, {0, 0, 255, 128}},
        {"QuarterGrey", 0x40202020u, {128, 128, 128, 64}},
        {"AllTransparent", 0x00000000u, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DefineRootCursor(makeArgbCursor(client.connection().display(), c.premultiplied, 8));
        PointerShape shape;
        unsigned long serial = 0;
        ASSERT_TRUE(ReadSystemCursorShape(*connection, shape, serial));
        EXPECT_EQ(shape.type, kPointerColor);
        ASSERT_EQ(shape.width, 8u);
        ASSERT_EQ(shape.height, 8u);
        // 8 pixels of 4 bytes, with no padding at the end of a row.
        EXPECT_EQ(shape.pitch, 32u);
        ASSERT_EQ(shape.bytes.size(), 8u * 8u * 4u);
        for (int i = 0; i < 4; ++i) {
            // Pixel 9 is the one at (1, 1), one row of 8 plus 1. Its bytes run blue, green, red,
            // alpha.
            EXPECT_NEAR(shape.bytes[4 * 9 + i], c.bgra[i], 1) << "byte " << i;
        }
    }
}

TEST_F(PointerSourcesTest, PositionIsAFractionOfTheOutputAndVisibleOnlyInsideIt) {
    struct Case {
        const char* name;
        PointerArea area;
        int pointerX, pointerY;
        bool visible;
        float x, y;
    };
    // Fractions count from the corner of the area: 1200 on the monitor at 960 gives (1200 - 960) /
    // 960 = 0.25. A pointer left of that monitor is not visible; its x is held at 0, while y
    // remains 100 / 1080.
    const Case cases[] = {
        {"WholeScreen", kScreen, 480, 270, true, 0.25f, 0.25f},
        {"InsideOffsetMonitor", {960, 0, 960, 1080}, 1200, 540, true, 0.25f, 0.5f},
        {"LeftOfOffsetMonitor", {960, 0, 960, 1080}, 100, 100, false, 0.0f, 100.0f / 1080},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        client.WarpPointer(c.pointerX, c.pointerY);
        unsigned long lastHandle = 0;
        const PointerFields tick = Track(c.area, lastHandle);
        ASSERT_TRUE(tick.hasPosition);
        EXPECT_EQ(tick.visible, c.visible);
        EXPECT_FLOAT_EQ(tick.x, c.x);
        EXPECT_FLOAT_EQ(tick.y, c.y);
    }
}

TEST_F(PointerSourcesTest, DuplicationReportsTheShapeOnlyAfterItChanged) {
    Platform::X11::CursorShapeFeed feed(connection);
    std::vector<std::uint8_t> shapeBuffer(4);  // too small: the shape comes on the second ask
    std::int64_t lastMouseUpdate = 0;
    Platform::X11::FramePointerInfo info;
    // The cursor that is there when the feed is made counts as known, so the first fill announces
    // no shape.
    feed.FillFrameInfo(&info);
    EXPECT_EQ(info.PointerShapeBufferSize, 0u);

    DefineRootCursor(makeArgbCursor(client.connection().display(), 0xFF0000FFu, 12));
    feed.FillFrameInfo(&info);
    // A time of 0 means the frame brings no pointer movement, which is why hasPosition stays false
    // below.
    EXPECT_EQ(info.LastMouseUpdateTime, 0);
    ASSERT_EQ(info.PointerShapeBufferSize, 12u * 12u * 4u);
    PointerFields tick;
    Platform::X11::FramePointerInfo small = info;
    // Announces the 4 bytes that shapeBuffer has, where the shape needs 12 * 12 * 4 = 576. With
    // the true size the reader could make room beforehand, and the second ask would go untested.
    small.PointerShapeBufferSize = 4;
    ReadDuplicationPointer(small, feed, kScreen, shapeBuffer, lastMouseUpdate, tick);
    EXPECT_FALSE(tick.hasPosition);
    ASSERT_TRUE(tick.hasShape);
    EXPECT_EQ(tick.shape.type, kPointerColor);
    EXPECT_EQ(tick.shape.width, 12u);
    EXPECT_EQ(tick.shape.pitch, 48u);
    EXPECT_EQ(tick.shape.bytes.size(), 12u * 12u * 4u);
    // 0xFF0000FF is opaque blue, and blue is the first byte in memory.
    EXPECT_EQ((std::vector<std::uint8_t>(tick.shape.bytes.begin(), tick.shape.bytes.begin() + 4)),
              (std::vector<std::uint8_t>{255, 0, 0, 255}));

    feed.FillFrameInfo(&info);
    EXPECT_EQ(info.PointerShapeBufferSize, 0u) << "unchanged since the last frame";
}

}  // namespace
}  // namespace ShareScreen
