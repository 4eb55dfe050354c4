// The render window's shared-memory presentation under Xvfb: what it draws, read back
// from the server, against SDL's GL renderer; a resized window; a server without MIT-SHM.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Logging/Logger.h"
#include "Platform/Render/SdlBackend.h"
#include "ShareScreen/Render/RenderWindow.h"
#include "Support/Command.h"
#include "Support/LogCapture.h"
#include "Support/TempFolder.h"
#include "Support/X11/XvfbServer.h"
#include "TestPng.h"

namespace ShareScreen {
namespace {

using Presentation = Platform::Render::SdlBackendOptions::Presentation;
using Rgb = std::array<int, 3>;

// A 4:3 picture in the 16:9 screen: 240 columns of bars on each side.
constexpr std::uint32_t kWidth = 1440;
constexpr std::uint32_t kHeight = 1080;
constexpr Rgb kBars{4, 4, 5};
constexpr Rgb kPanel{20, 20, 20};

// Smooth gradients in luma and both chroma planes, so that a misplaced or misconverted
// picture shows.
std::vector<std::uint8_t> GradientNv12() {
    std::vector<std::uint8_t> bytes(std::size_t{kWidth} * kHeight * 3 / 2);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) bytes[std::size_t{y} * kWidth + x] = static_cast<std::uint8_t>(30 + (x + y) * 180 / (kWidth + kHeight));
    }
    std::uint8_t* chroma = bytes.data() + std::size_t{kWidth} * kHeight;
    for (std::uint32_t y = 0; y < kHeight / 2; ++y) {
        for (std::uint32_t x = 0; x < kWidth / 2; ++x) {
            chroma[std::size_t{y} * kWidth + 2 * x] = static_cast<std::uint8_t>(70 + x * 110 / (kWidth / 2));
            chroma[std::size_t{y} * kWidth + 2 * x + 1] = static_cast<std::uint8_t>(190 - y * 110 / (kHeight / 2));
        }
    }
    return bytes;
}

Rgb ToRgb(std::uint32_t pixel) {
    return {static_cast<int>((pixel >> 16) & 0xFF), static_cast<int>((pixel >> 8) & 0xFF), static_cast<int>(pixel & 0xFF)};
}

bool Near(const Rgb& a, const Rgb& b, int tolerance) {
    for (int i = 0; i < 3; ++i) {
        if (std::abs(a[i] - b[i]) > tolerance) return false;
    }
    return true;
}

// Shared-memory segments this process created that still exist.
int OwnSegments() {
    std::ifstream table("/proc/sysvipc/shm");
    std::string line;
    std::getline(table, line);
    int count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        long key = 0, id = 0, size = 0, creator = 0;
        std::string perms;
        if (fields >> key >> id >> perms >> size >> creator && creator == ::getpid()) ++count;
    }
    return count;
}

class RenderWindowShm : public testing::Test {
protected:
    void SetUp() override {
        for (const char* library : {"libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
            ::dlopen(library, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
        }
        TestSupport::SharedXvfb();
        const std::string bus = "unix:path=" + (folder / "no-bus").string();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
        client = std::make_unique<TestSupport::XTestClient>();
    }

    // This machine may have no GPU: by default the window is told of a node that only
    // claims one, so that Automatic makes a GL renderer and asks it what it is.
    std::unique_ptr<RenderWindow> MakeWindow(Presentation presentation) { return MakeWindow(presentation, ClaimedGpu()); }

    static std::unique_ptr<RenderWindow> MakeWindow(Presentation presentation, Platform::Render::GlDeviceNodes nodes) {
        RenderWindowOptions options;
        options.backend = std::make_unique<Platform::Render::SdlBackend>(
            Platform::Render::SdlBackendOptions{.presentation = presentation, .log = Logging::Log}, std::move(nodes));
        options.startWait = std::chrono::seconds(30);
        return std::make_unique<RenderWindow>(std::move(options));
    }

    void Open(RenderWindow& window) {
        const std::size_t shown = log.Count("render window shown");
        ASSERT_TRUE(window.Start(kWidth, kHeight, L"Pondrell Screen"));
        ASSERT_TRUE(log.WaitFor("render window shown", shown + 1));
    }

    Platform::Render::GlDeviceNodes ClaimedGpu() {
        std::filesystem::create_directories(folder / "gpu");
        std::ofstream(folder / "gpu" / "renderD128") << "";
        return {{(folder / "gpu").string()}, {}};
    }
    Platform::Render::GlDeviceNodes NoGpu() { return {{(folder / "no-gpu").string()}, {}}; }

    Rgb PixelAt(int x, int y) {
        const long pixel = client->RootPixel(x, y);
        return pixel < 0 ? Rgb{-1, -1, -1} : ToRgb(static_cast<std::uint32_t>(pixel));
    }

    bool WaitForPixel(int x, int y, const Rgb& expected, int tolerance = 0) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            if (Near(PixelAt(x, y), expected, tolerance)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Waits until two reads of the screen agree, and returns the last.
    std::vector<std::uint32_t> SettledScreen() {
        std::vector<std::uint32_t> last = client->RootPixels(0, 0, 1920, 1080);
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            auto now = client->RootPixels(0, 0, 1920, 1080);
            if (now == last) return now;
            last = std::move(now);
        }
        return last;
    }

    // Picture, bars, a half-transparent cursor and the information panel, as the window
    // draws them.
    std::vector<std::uint32_t> DrawScene(RenderWindow& window) {
        window.SetVideoInfo(1, true, "420", 0, false, 0, 0, L"TCP", L"Ethernet", 84250);
        window.SetVideoInfoVisible(true);
        window.QueueNv12Frame(GradientNv12(), kWidth, kHeight, kWidth);
        ShareScreenCursorState state;
        state.sequence = 1;
        state.x = 0.5f;
        state.y = 0.25f;
        state.visible = true;
        window.SetCursorState(state);
        window.SetCursorImage(Testing::HalfTransparentCursor(1, 32, 32));
        EXPECT_TRUE(WaitForPixel(1909, 10, kPanel));
        EXPECT_TRUE(WaitForPixel(100, 540, kBars));
        return SettledScreen();
    }

    TestSupport::TempFolder folder{"pondrell-render-shm"};
    TestSupport::LogCapture log;
    std::unique_ptr<TestSupport::XTestClient> client;
};

TEST_F(RenderWindowShm, DrawsPictureBarsCursorAndPanelLikeTheGlPath) {
    std::vector<std::vector<std::uint32_t>> screens;
    for (const Presentation presentation : {Presentation::Sdl, Presentation::SharedMemory}) {
        auto window = MakeWindow(presentation);
        Open(*window);
        screens.push_back(DrawScene(*window));
        window->Stop();
        // The next window starts from the root window's own black.
        ASSERT_TRUE(WaitForPixel(100, 540, {0, 0, 0}));
    }
    EXPECT_EQ(log.Count("render window presentation path=MIT-SHM reason=chosen by the program's options"), 1u);
    const auto& gl = screens[0];
    const auto& shm = screens[1];
    ASSERT_EQ(gl.size(), shm.size());
    ASSERT_EQ(gl.size(), std::size_t{1920} * 1080);

    // The panel's text depends on when it was formatted; only its light pixels are compared.
    const auto inPanel = [](int x, int y) { return x >= 1400 && y < 300; };
    std::size_t differing = 0, glLight = 0, shmLight = 0;
    int worst = 0;
    for (int y = 0; y < 1080; ++y) {
        for (int x = 0; x < 1920; ++x) {
            const Rgb a = ToRgb(gl[std::size_t(y) * 1920 + x]);
            const Rgb b = ToRgb(shm[std::size_t(y) * 1920 + x]);
            if (inPanel(x, y)) {
                glLight += a[0] > 150 && a[1] > 150 && a[2] > 150;
                shmLight += b[0] > 150 && b[1] > 150 && b[2] > 150;
                continue;
            }
            for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(a[c] - b[c]));
            if (!Near(a, b, 4)) ++differing;
        }
    }
    // Colour conversion and chroma sampling differ in the last bits only.
    EXPECT_LE(differing, 1920u * 1080u / 1000u) << "worst channel difference " << worst;
    EXPECT_GT(glLight, 100u);
    EXPECT_NEAR(static_cast<double>(shmLight), static_cast<double>(glLight), glLight * 0.25);
    // The cursor's half-transparent pixels over the picture, and the picture beside them.
    EXPECT_NE(shm[std::size_t(270 + 5) * 1920 + 960 + 5], shm[std::size_t(270 + 40) * 1920 + 960 + 40]);
    EXPECT_TRUE(Near(ToRgb(shm[std::size_t(275) * 1920 + 965]), ToRgb(gl[std::size_t(275) * 1920 + 965]), 4));
}

TEST_F(RenderWindowShm, AResizedWindowGetsANewSharedImageAndLeavesNoSegmentBehind) {
    const int before = OwnSegments();
    auto window = MakeWindow(Presentation::Automatic);
    Open(*window);
    EXPECT_EQ(log.Count("render window presentation path=MIT-SHM reason=GL renderer \""), 1u);
    EXPECT_EQ(log.Count("is a software rasterizer"), 1u);
    window->QueueNv12Frame(GradientNv12(), kWidth, kHeight, kWidth);
    ASSERT_TRUE(WaitForPixel(100, 540, kBars));
    EXPECT_EQ(OwnSegments(), before + 1);

    const std::string id = TestSupport::RunCommandOrThrow({"xdotool", "search", "--name", "Pondrell Screen"});
    const std::string windowId = id.substr(0, id.find('\n'));
    // 4:3 in 1280x720 leaves 160 columns each side; in 1600x900, 200.
    for (const auto& [width, height, bar] : {std::array<int, 3>{1280, 720, 160}, std::array<int, 3>{1600, 900, 200},
                                             std::array<int, 3>{1920, 1080, 240}}) {
        const std::size_t resized = log.Count("render window D3D resized client=0,0," + std::to_string(width) + "," +
                                              std::to_string(height));
        TestSupport::RunCommandOrThrow(
            {"xdotool", "windowsize", windowId, std::to_string(width), std::to_string(height)});
        ASSERT_TRUE(log.WaitFor("render window D3D resized client=0,0," + std::to_string(width) + "," +
                                    std::to_string(height),
                                resized + 1))
            << width;
        // A new picture in the new layout: bars at both sides, the picture between them.
        window->QueueNv12Frame(GradientNv12(), kWidth, kHeight, kWidth);
        EXPECT_TRUE(WaitForPixel(bar - 2, height / 2, kBars)) << width;
        EXPECT_TRUE(WaitForPixel(width - bar + 1, height / 2, kBars)) << width;
        EXPECT_FALSE(Near(PixelAt(bar + 2, height / 2), kBars, 8)) << width;
        EXPECT_EQ(OwnSegments(), before + 1) << width;
    }
    window->Stop();
    EXPECT_EQ(OwnSegments(), before);
}

TEST_F(RenderWindowShm, WithoutAGpuNodeSharedMemoryOpensWithoutAGlContext) {
    auto window = MakeWindow(Presentation::Automatic, NoGpu());
    Open(*window);
    EXPECT_EQ(log.Count("render window presentation path=MIT-SHM reason=GL here is only a software rasterizer: "
                        "no GPU device node (" + (folder / "no-gpu").string() + "/{card,renderD}*); no GL context made"),
              1u);
    EXPECT_EQ(log.Count("GL renderer \""), 0u);
    window->QueueNv12Frame(GradientNv12(), kWidth, kHeight, kWidth);
    EXPECT_TRUE(WaitForPixel(100, 540, kBars));
    window->Stop();
}

TEST_F(RenderWindowShm, ALaterWindowRemembersTheSoftwareRasterizerTheFirstFound) {
    auto window = MakeWindow(Presentation::Automatic);
    Open(*window);
    ASSERT_EQ(log.Count("render window presentation path=MIT-SHM reason=GL renderer \""), 1u);
    ASSERT_EQ(log.Count("is a software rasterizer"), 1u);
    window->Stop();
    Open(*window);
    EXPECT_EQ(log.Count("render window presentation path=MIT-SHM reason=GL here is only a software rasterizer: "
                        "GL renderer \""),
              1u);
    EXPECT_EQ(log.Count("\" of an earlier window; no GL context made"), 1u);
    window->QueueNv12Frame(GradientNv12(), kWidth, kHeight, kWidth);
    EXPECT_TRUE(WaitForPixel(100, 540, kBars));
    window->Stop();
}

TEST_F(RenderWindowShm, AServerWithoutMitShmKeepsSdlAndSaysWhy) {
    TestSupport::XvfbServer plain(1920, 1080, 24, {}, {"-extension", "MIT-SHM"});
    const std::string previous = ::getenv("DISPLAY") ? ::getenv("DISPLAY") : "";
    ::setenv("DISPLAY", plain.DisplayName().c_str(), 1);
    {
        TestSupport::XTestClient plainClient;
        auto window = MakeWindow(Presentation::Automatic);
        Open(*window);
        EXPECT_EQ(log.Count("render window presentation path=SDL opengl reason=MIT-SHM unavailable: the X server "
                            "has no MIT-SHM extension (GL renderer \""),
                  1u);
        EXPECT_EQ(log.Count("render window D3D initialized driver=hardware"), 1u);
        window->QueueNv12Frame(GradientNv12(), kWidth, kHeight, kWidth);
        bool bars = false;
        for (int attempt = 0; attempt < 500 && !bars; ++attempt) {
            const long pixel = plainClient.RootPixel(100, 540);
            bars = pixel >= 0 && Near(ToRgb(static_cast<std::uint32_t>(pixel)), kBars, 0);
            if (!bars) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(bars);
        window->Stop();
        // Known to be software, yet without MIT-SHM GL is still the faster of what is left.
        auto known = MakeWindow(Presentation::Automatic, NoGpu());
        Open(*known);
        EXPECT_EQ(log.Count("render window presentation path=SDL opengl reason=MIT-SHM unavailable: the X server "
                            "has no MIT-SHM extension (GL here is only a software rasterizer: no GPU device node ("),
                  1u);
        EXPECT_EQ(log.Count("render window D3D initialized driver=hardware"), 2u);
        known->Stop();
    }
    ::setenv("DISPLAY", previous.c_str(), 1);
}

}  // namespace
}  // namespace ShareScreen
