/*
 * Checks, against a shared Xvfb server, when a duplicated screen hands out a frame and when it
 * refuses to. Each test draws or sets a cursor through client, while the duplication watches
 * through another connection, so a change has to pass through the server before it counts. Frames
 * follow a strict order of acquire, then release. SetUp uses up the initial frame, so a test body
 * starts with nothing pending.
 */
#include <gtest/gtest.h>

#include <memory>

#include "Platform/X11/Duplication.h"
#include "Support/X11/XvfbServer.h"

// After the test headers: Xlib defines names such as None and Bool as macros.
#include <X11/Xlib.h>
#include <X11/cursorfont.h>

namespace Platform::X11 {
namespace {

class DuplicationTest : public ::testing::Test {
protected:
    void SetUp() override {
        connection = ThreadConnection();
        // A failed ASSERT in SetUp keeps the test body from running, so the bodies use duplication
        // without checking it.
        ASSERT_TRUE(connection);
        ASSERT_EQ(DuplicateOutput(connection, &duplication), Platform::Com::S_OK);
        // The screen as it was when duplicated is the first frame.
        FramePointerInfo info;
        ASSERT_EQ(duplication->AcquireNextFrame(0, &info), Platform::Com::S_OK);
        ASSERT_EQ(duplication->ReleaseFrame(), Platform::Com::S_OK);
    }
    void TearDown() override {
        // The cursor belongs to the root window of the shared server, so one left behind would
        // still be there for the next test.
        XUndefineCursor(client.connection().display(), client.connection().root());
        client.connection().Sync();
    }

    // Members are initialised in the order they are declared. The comma expression calls
    // SharedXvfb before client is constructed, so this line must stay above client.
    bool serverRunning = (TestSupport::SharedXvfb(), true);
    TestSupport::XTestClient client;
    std::shared_ptr<Connection> connection;
    std::unique_ptr<OutputDuplication> duplication;
};

TEST_F(DuplicationTest, FrameComesWithDrawingAndNotWithout) {
    FramePointerInfo info;
    EXPECT_EQ(duplication->AcquireNextFrame(0, &info), DXGI_ERROR_WAIT_TIMEOUT);
    EXPECT_EQ(duplication->AcquireNextFrame(20, &info), DXGI_ERROR_WAIT_TIMEOUT);
    EXPECT_EQ(static_cast<std::uint32_t>(DXGI_ERROR_WAIT_TIMEOUT), 0x887A0027u);

    client.Fill(5, 5, 10, 10, 0x00FF00);
    EXPECT_EQ(duplication->AcquireNextFrame(5000, &info), Platform::Com::S_OK);
    EXPECT_EQ(info.PointerShapeBufferSize, 0u) << "the cursor did not change";
    EXPECT_EQ(duplication->AcquireNextFrame(0, &info), DXGI_ERROR_INVALID_CALL) << "a frame is still held";
    EXPECT_EQ(duplication->ReleaseFrame(), Platform::Com::S_OK);
    EXPECT_EQ(duplication->ReleaseFrame(), DXGI_ERROR_INVALID_CALL);
    EXPECT_EQ(duplication->AcquireNextFrame(0, &info), DXGI_ERROR_WAIT_TIMEOUT)
        << "that drawing was reported";

    client.Fill(50, 5, 10, 10, 0x0000FF);
    EXPECT_EQ(duplication->AcquireNextFrame(5000, &info), Platform::Com::S_OK)
        << "drawing after a frame counts again";
    EXPECT_EQ(duplication->ReleaseFrame(), Platform::Com::S_OK);
}

TEST_F(DuplicationTest, NewCursorShapeIsAFrameWithItsShape) {
    XDefineCursor(client.connection().display(), client.connection().root(),
                  XCreateFontCursor(client.connection().display(), XC_xterm));
    // Xlib queues requests in the client. Without the sync the cursor change could still be unsent
    // while this same thread waits for its frame.
    client.connection().Sync();
    FramePointerInfo info;
    ASSERT_EQ(duplication->AcquireNextFrame(5000, &info), Platform::Com::S_OK);
    EXPECT_GT(info.PointerShapeBufferSize, 0u);
    std::uint32_t required = 0;
    PointerShapeInfo shape;
    // A null buffer of size 0 asks for the size: the call fails, but still sets required.
    EXPECT_EQ(duplication->pointerShapes().GetFramePointerShape(0, nullptr, &required, &shape),
              DXGI_ERROR_MORE_DATA);
    EXPECT_EQ(required, info.PointerShapeBufferSize);
    EXPECT_EQ(duplication->ReleaseFrame(), Platform::Com::S_OK);
}

TEST(Duplication, RefusedWithoutConnection) {
    std::unique_ptr<OutputDuplication> duplication;
    EXPECT_EQ(DuplicateOutput(nullptr, &duplication), Platform::Com::E_INVALIDARG);
    EXPECT_FALSE(duplication);
}

}  // namespace
}  // namespace Platform::X11
