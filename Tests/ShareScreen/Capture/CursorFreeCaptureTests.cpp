/*
 * Runs CursorFreeCapture against Xvfb screens whose content the tests draw themselves, then
 * compares what it hands out with what was drawn. The fixture brings up the shared server, a GPU
 * device, a drawing client and a log recorder; each test then starts a capture, polls it and reads
 * the texture back. Polls have three outcomes here: a picture, success with an empty pointer when
 * nothing changed, and failure when the monitor or the server is gone. Monitors made on the shared
 * server outlive a test, so the fixtures that add them delete them again.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/Gpu/Device.h"
#include "Platform/X11/Monitors.h"
#include "ShareScreen/Capture/CursorFreeCapture.h"
#include "Support/Video/GpuTestSupport.h"
#include "Support/LogCapture.h"
#include "Support/X11/ScreenPattern.h"
#include "Support/X11/XvfbServer.h"

namespace ShareScreen {
namespace {

using Platform::Gpu::Device;
using Platform::Gpu::DeviceOptions;
using Platform::Gpu::Texture2D;
using Platform::X11::MonitorHandle;
using Platform::X11::MonitorRect;

constexpr int kScreenWidth = 1920;
constexpr int kScreenHeight = 1080;

using TestSupport::PatternBgrx;

// The part of a screen-wide picture inside `rect`, opaque.
std::vector<std::uint8_t> expectedPicture(const std::vector<unsigned char>& screen, const MonitorRect& rect) {
    return TestSupport::OpaquePart(screen, kScreenWidth, rect);
}

MonitorHandle wholeScreen() {
    return {"screen", {0, 0, kScreenWidth, kScreenHeight}};
}

// Segments this process made, as procfs lists them: permission bits of each.
std::vector<unsigned> ownSegmentModes() {
    std::ifstream table("/proc/sysvipc/shm");
    std::string line;
    std::getline(table, line);  // heading
    std::vector<unsigned> modes;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        long key = 0, id = 0, size = 0, creator = 0;
        std::string perms;
        fields >> key >> id >> perms >> size >> creator;
        // The table covers other processes too, so rows are kept by the creator's process id;
        // otherwise another program's segment would upset the counts.
        if (creator == ::getpid()) {
            // The permission column is octal text, hence base 8: "600" becomes 0600, which is 384
            // in decimal.
            modes.push_back(static_cast<unsigned>(std::stoul(perms, nullptr, 8)));
        }
    }
    return modes;
}

class CursorFreeCaptureTest : public ::testing::Test {
protected:
    // The comma expression runs SharedXvfb() for its effect and stores true. Members are
    // initialized in declaration order, so this has to stay above `client`, which talks to that
    // server.
    bool serverRunning = (TestSupport::SharedXvfb(), true);
    std::shared_ptr<Device> device = Device::create(DeviceOptions{});
    TestSupport::XTestClient client;
    TestSupport::LogCapture logs;
};

struct MonitorCase {
    const char* name;
    MonitorRect rect;
};

class CursorFreeCaptureMonitorTest : public CursorFreeCaptureTest,
                                     public ::testing::WithParamInterface<MonitorCase> {
protected:
    void TearDown() override {
        // "screen" was not added with SetMonitor, so there is nothing to delete for it. The other
        // names would otherwise stay on the shared server for later tests.
        if (std::string(GetParam().name) != "screen") {
            client.DeleteMonitor(GetParam().name);
        }
    }
};

TEST_P(CursorFreeCaptureMonitorTest, DrawnPatternComesBackOpaqueWithoutThePointer) {
    const MonitorCase& c = GetParam();
    if (std::string(c.name) != "screen") {
        client.SetMonitor(c.name, c.rect);
    }
    const auto screen = PatternBgrx(kScreenWidth, kScreenHeight, 11);
    client.PutBgra(0, 0, kScreenWidth, kScreenHeight, screen);
    // The offset lies within each case's rectangle (INSIDE puts the pointer at 140, 80), so a
    // capture that included the pointer would have it in the compared area.
    client.WarpPointer(c.rect.x + 40, c.rect.y + 30);

    CursorFreeCapture capture;
    ASSERT_TRUE(capture.Start(device.get(), {c.name, c.rect}));
    EXPECT_TRUE(logs.WaitFor("[Pondrell Screen][Capture] image source=WGC cursorCapture=NO cursorPackets=separate"));
    std::shared_ptr<Texture2D> texture;
    int width = 0, height = 0;
    ASSERT_TRUE(capture.TryGetFrame(texture, width, height));
    ASSERT_TRUE(texture);
    EXPECT_EQ(width, c.rect.width);
    EXPECT_EQ(height, c.rect.height);
    EXPECT_EQ(texture->desc().Format, Platform::Gpu::DXGI_FORMAT_B8G8R8A8_UNORM);
    EXPECT_EQ(texture->GetDevice(), device);
    // Equal byte for byte: any pixel of the pointer would differ from the pattern.
    EXPECT_TRUE(Platform::Gpu::Testing::readBack(*device, texture) == expectedPicture(screen, c.rect));
}

// The rectangles differ in origin on purpose: a capture that ignored x would still pass "screen"
// but fail RIGHTHALF, and INSIDE has an offset on both axes as well as rows shorter than the
// screen's.
INSTANTIATE_TEST_SUITE_P(Monitors, CursorFreeCaptureMonitorTest,
                         ::testing::Values(MonitorCase{"screen", {0, 0, kScreenWidth, kScreenHeight}},
                                           MonitorCase{"RIGHTHALF", {960, 0, 960, 1080}},
                                           MonitorCase{"INSIDE", {100, 50, 640, 480}}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(CursorFreeCaptureTest, UnchangedScreenGivesNoPictureUntilSomethingIsDrawn) {
    client.Fill(0, 0, kScreenWidth, kScreenHeight, 0x336699);
    CursorFreeCapture capture;
    ASSERT_TRUE(capture.Start(device.get(), wholeScreen()));
    std::shared_ptr<Texture2D> first, second, third;
    int width = 0, height = 0;
    ASSERT_TRUE(capture.TryGetFrame(first, width, height));
    ASSERT_TRUE(first) << "the first poll always reads the screen";
    // The fill colour is written as RGB 0x336699 but stored as B, G, R, A, so the first byte is
    // the blue 0x99.
    EXPECT_EQ(Platform::Gpu::Testing::readBack(*device, first)[0], 0x99);

    width = height = 0;
    // Success with an empty pointer means "nothing new". Callers have to test the pointer as well
    // as the return value.
    ASSERT_TRUE(capture.TryGetFrame(second, width, height));
    EXPECT_FALSE(second);

    client.Fill(10, 20, 4, 4, 0xFF8000);
    ASSERT_TRUE(capture.TryGetFrame(third, width, height));
    ASSERT_TRUE(third);
    EXPECT_NE(third, first) << "the pool's other texture";
    const auto pixels = Platform::Gpu::Testing::readBack(*device, third);
    // Byte offset of the first drawn pixel: (20 * 1920 + 10) * 4 = 153640. Its colour 0xFF8000
    // reads back as 00 80 FF plus an opaque alpha.
    const std::size_t drawn = (std::size_t{20} * kScreenWidth + 10) * 4;
    EXPECT_EQ(std::vector<std::uint8_t>(pixels.begin() + drawn, pixels.begin() + drawn + 4),
              (std::vector<std::uint8_t>{0x00, 0x80, 0xFF, 0xFF}));
    // A pixel outside the 4x4 patch must still show the old fill, so the second texture holds a
    // whole picture and not just the changed part.
    EXPECT_EQ(pixels[0], 0x99);
    // The first picture handed out is untouched by the second read.
    EXPECT_EQ(Platform::Gpu::Testing::readBack(*device, first)[drawn], 0x99);
}

struct MonitorChange {
    const char* name;
    bool deleted;
};

class CursorFreeCaptureChangeTest : public CursorFreeCaptureTest, public ::testing::WithParamInterface<MonitorChange> {
protected:
    void TearDown() override { client.DeleteMonitor("FOLLOWED"); }
};

// A capture is bound to the rectangle it was started with. When the followed monitor changes size
// or disappears, the next read has to fail and leave the caller to start again, without logging a
// read error.
TEST_P(CursorFreeCaptureChangeTest, ChangedOrRemovedMonitorFailsTheNextPicture) {
    client.SetMonitor("FOLLOWED", {0, 0, 800, 600});
    CursorFreeCapture capture;
    ASSERT_TRUE(capture.Start(device.get(), {"FOLLOWED", {0, 0, 800, 600}}));
    std::shared_ptr<Texture2D> texture;
    int width = 0, height = 0;
    ASSERT_TRUE(capture.TryGetFrame(texture, width, height));
    ASSERT_TRUE(texture);

    if (GetParam().deleted) {
        client.DeleteMonitor("FOLLOWED");
    } else {
        client.SetMonitor("FOLLOWED", {0, 0, 1024, 768});
    }
    // An unchanged screen gives a successful poll without a picture, so something is drawn to make
    // the capture read again and notice the change.
    client.Fill(0, 0, 8, 8, 0x00FF00);
    EXPECT_FALSE(capture.TryGetFrame(texture, width, height));
    // `texture` still held the earlier picture before this poll, so a failing poll has to clear
    // it, too.
    EXPECT_FALSE(texture);
    EXPECT_EQ(logs.Count("failed hr="), 0u) << "a size change is no read error";
}

INSTANTIATE_TEST_SUITE_P(Changes, CursorFreeCaptureChangeTest,
                         ::testing::Values(MonitorChange{"Resized", false}, MonitorChange{"Deleted", true}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// A device without its DXGI face, as a wrapped device of another kind would be.
class DeviceDouble : public Device {
public:
    DeviceDouble() = default;
};

// Each case takes away one thing Start depends on and expects a refusal with exactly one line of
// its own and no "image source=" line. The two hr values differ, so the log tells a device of the
// wrong kind from a screen that cannot be read.
TEST_F(CursorFreeCaptureTest, StartFailsWithItsLineOnEveryMissingPiece) {
    struct Case {
        const char* name;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"NoDisplay", "[Pondrell Screen][Capture] cursor-free capture requires Windows 10 2004 or later"},
        {"DeviceDouble", "[Pondrell Screen][Capture] cursor-free capture start failed hr=-2147467262"},
        {"SixteenBitScreen", "[Pondrell Screen][Capture] cursor-free capture start failed hr=-2147467259"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logs.Clear();
        // Begins as true so that a case whose Start call was not reached fails instead of passing
        // by default.
        bool started = true;
        const std::string name = c.name;
        if (name == "NoDisplay") {
            TestSupport::RunWithDisplay("", [&] {
                CursorFreeCapture capture;
                started = capture.Start(device.get(), wholeScreen());
            });
        } else if (name == "DeviceDouble") {
            auto deviceDouble = std::make_shared<DeviceDouble>();
            CursorFreeCapture capture;
            started = capture.Start(deviceDouble.get(), wholeScreen());
        } else {
            // Depth is chosen when a server is launched, so this case runs a 16-bit one of its own
            // beside the shared server.
            TestSupport::XvfbServer shallow(640, 480, 16);
            TestSupport::RunWithDisplay(shallow.DisplayName(), [&] {
                CursorFreeCapture capture;
                started = capture.Start(device.get(), {"screen", {0, 0, 640, 480}});
            });
        }
        EXPECT_FALSE(started);
        EXPECT_EQ(logs.Count(c.line), 1u);
        EXPECT_EQ(logs.Count("image source="), 0u);
    }
}

TEST_F(CursorFreeCaptureTest, LostServerFailsThePollAndTheProcessLivesOn) {
    auto server = std::make_unique<TestSupport::XvfbServer>(320, 240, 24);
    TestSupport::RunWithDisplay(server->DisplayName(), [&] {
        CursorFreeCapture capture;
        // An ASSERT inside a lambda returns from the lambda alone, so the log check after
        // RunWithDisplay still runs when one of these fails.
        ASSERT_TRUE(capture.Start(device.get(), {"screen", {0, 0, 320, 240}}));
        std::shared_ptr<Texture2D> texture;
        int width = 0, height = 0;
        ASSERT_TRUE(capture.TryGetFrame(texture, width, height));
        // The server goes while the capture is still open, so the poll and then the capture's
        // destructor both run without it. Reaching the lines below is part of the proof that the
        // process survives.
        server.reset();
        EXPECT_FALSE(capture.TryGetFrame(texture, width, height));
        EXPECT_FALSE(texture);
    });
    EXPECT_EQ(logs.Count("[Pondrell Screen][Capture] cursor-free capture read failed hr=-2147467259"), 1u);
}

TEST_F(CursorFreeCaptureTest, SegmentIsPrivateToThisUserAndGoneAfterStop) {
    // The later check for exactly one segment has meaning only if this process starts with none.
    ASSERT_TRUE(ownSegmentModes().empty());
    CursorFreeCapture capture;
    ASSERT_TRUE(capture.Start(device.get(), wholeScreen()));
    const auto running = ownSegmentModes();
    ASSERT_EQ(running.size(), 1u);
    // The kernel keeps flags above the nine permission bits; a segment already marked for removal
    // lists as 1600. The mask leaves the owner-only 0600 to compare.
    EXPECT_EQ(running[0] & 0777u, 0600u);
    capture.Stop();
    // Checked while `capture` is still alive, so it is Stop and not the destructor that has to
    // remove the segment.
    EXPECT_TRUE(ownSegmentModes().empty());
}

}  // namespace
}  // namespace ShareScreen
