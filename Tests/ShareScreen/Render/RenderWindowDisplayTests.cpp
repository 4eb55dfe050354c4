// The render window on SDL under the test's own Xvfb: what reaches the screen, read back
// from the root window, and keys sent through the X server.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <memory>
#include <thread>
#include <vector>

#include "Logging/Logger.h"
#include "Platform/Render/SdlBackend.h"
#include "ShareScreen/Picture/D3D11VideoFrame.h"
#include "ShareScreen/Render/RenderWindow.h"
#include "Support/Command.h"
#include "Support/Video/GpuTestSupport.h"
#include "Support/LogCapture.h"
#include "Support/TempFolder.h"
#include "Support/X11/XvfbServer.h"
#include "TestPng.h"
#include "VideoBackend/Color/YuvToBgra.h"

// Mesa's OpenGL driver keeps a few small blocks after SDL_QuitSubSystem; they are the
// driver's, so LeakSanitizer is told to skip them. The driver is kept loaded (below) so that
// its blocks can be named.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libGLX_mesa.so\nleak:swrast_dri.so\n";
}

namespace ShareScreen {
namespace {

using Rgb = std::array<int, 3>;
namespace Video = VideoBackend::windows::video;

// A 4:3 picture in the 16:9 screen: 240 columns of bars on each side.
constexpr std::uint32_t kWidth = 1440;
constexpr std::uint32_t kHeight = 1080;
constexpr int kLeft = 240;

class RenderWindowOnX : public testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        for (const char* library : {"libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
            ::dlopen(library, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
        }
        TestSupport::SharedXvfb();
        // Nothing listens there, so libdbus cannot start a session bus that outlives the test.
        const std::string bus = "unix:path=" + (folder / "no-bus").string();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
        client = std::make_unique<TestSupport::XTestClient>();
    }

    using Presentation = Platform::Render::SdlBackendOptions::Presentation;

    std::unique_ptr<RenderWindow> MakeWindow(const std::string& acceleratedDriver = "opengl",
                                             Presentation presentation = Presentation::Sdl) {
        RenderWindowOptions options;
        options.backend = std::make_unique<Platform::Render::SdlBackend>(Platform::Render::SdlBackendOptions{
            .acceleratedDriver = acceleratedDriver, .presentation = presentation, .log = Logging::Log});
        // A first OpenGL context under the sanitizers on a loaded machine takes longer than 3 s.
        options.startWait = std::chrono::seconds(30);
        return std::make_unique<RenderWindow>(std::move(options));
    }

    void Open(RenderWindow& window) {
        const std::size_t shown = log.Count("render window shown");
        ASSERT_TRUE(window.Start(kWidth, kHeight, L"Pondrell Screen"));
        ASSERT_TRUE(log.WaitFor("render window shown", shown + 1));
    }

    // The window of the test's parameter.
    std::unique_ptr<RenderWindow> MakeParamWindow() {
        const std::string param = GetParam();
        if (param == "mitshm") return MakeWindow("opengl", Presentation::SharedMemory);
        return MakeWindow(param == "warp" ? "no-such-driver" : "opengl");
    }
    std::string ParamDriver() const { return std::string(GetParam()) == "warp" ? "warp" : "hardware"; }

    Rgb PixelAt(int x, int y) {
        const long pixel = client->RootPixel(x, y);
        if (pixel < 0) return {-1, -1, -1};
        return {static_cast<int>((pixel >> 16) & 0xFF), static_cast<int>((pixel >> 8) & 0xFF),
                static_cast<int>(pixel & 0xFF)};
    }

    static bool Near(const Rgb& a, const Rgb& b, int tolerance) {
        for (int i = 0; i < 3; ++i) {
            if (std::abs(a[i] - b[i]) > tolerance) return false;
        }
        return true;
    }

    // The screen shows what the server composed once the renderer's present reached it.
    bool WaitForPixel(int x, int y, const Rgb& expected, int tolerance = 0) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            if (Near(PixelAt(x, y), expected, tolerance)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    static void Key(const char* key) { TestSupport::RunCommandOrThrow({"xdotool", "key", key}); }

    TestSupport::TempFolder folder{"pondrell-render"};
    TestSupport::LogCapture log;
    std::unique_ptr<TestSupport::XTestClient> client;
};

Rgb ExpectedOf(const Video::Nv12Image& image, int x, int y) {
    Video::Nv12Image cpu = image;
    const auto bgra = Video::convertYuvToBgra(cpu);
    const std::size_t at = (static_cast<std::size_t>(y) * bgra.width + x) * 4;
    return {bgra.pixels[at + 2], bgra.pixels[at + 1], bgra.pixels[at]};
}

Video::Nv12Image Nv12Picture(std::uint8_t luma, std::uint8_t u, std::uint8_t v) {
    Video::Nv12Image image;
    image.width = kWidth;
    image.height = kHeight;
    image.pixels.assign(std::size_t{kWidth} * kHeight, luma);
    for (std::size_t i = 0; i < std::size_t{kWidth} * kHeight / 4; ++i) {
        image.pixels.push_back(u);
        image.pixels.push_back(v);
    }
    return image;
}

TEST_P(RenderWindowOnX, PresentsBgraNv12AndGpuPicturesLetterboxed) {
    auto window = MakeParamWindow();
    Open(*window);
    EXPECT_EQ(log.Count(std::string("render window D3D initialized driver=") + ParamDriver()), 1u);

    // Four quadrants of distinct colours.
    const std::array<Rgb, 4> colours = {Rgb{10, 200, 30}, Rgb{250, 5, 100}, Rgb{60, 70, 80}, Rgb{200, 190, 180}};
    std::vector<std::uint8_t> bgra;
    bgra.reserve(std::size_t{kWidth} * kHeight * 4);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            const Rgb& c = colours[(y >= kHeight / 2 ? 2 : 0) + (x >= kWidth / 2 ? 1 : 0)];
            bgra.insert(bgra.end(), {static_cast<std::uint8_t>(c[2]), static_cast<std::uint8_t>(c[1]),
                                     static_cast<std::uint8_t>(c[0]), 255});
        }
    }
    window->QueueBgraFrame(bgra, kWidth, kHeight);
    EXPECT_TRUE(WaitForPixel(kLeft + 360, 270, colours[0]));
    EXPECT_TRUE(WaitForPixel(kLeft + 1080, 270, colours[1]));
    EXPECT_TRUE(WaitForPixel(kLeft + 360, 810, colours[2]));
    EXPECT_TRUE(WaitForPixel(kLeft + 1080, 810, colours[3]));
    EXPECT_TRUE(WaitForPixel(100, 540, {4, 4, 5}));
    EXPECT_TRUE(WaitForPixel(1820, 540, {4, 4, 5}));

    const auto grey = Nv12Picture(126, 128, 128);
    window->QueueNv12Frame(std::vector<std::uint8_t>(grey.pixels), kWidth, kHeight, kWidth);
    EXPECT_TRUE(WaitForPixel(960, 540, ExpectedOf(grey, 720, 540), 2)) << PixelAt(960, 540)[0];

    // A GPU picture made on the device the window publishes.
    const auto device = std::dynamic_pointer_cast<D3D11VideoDevice>(window->GpuDevice());
    ASSERT_TRUE(device);
    const auto tinted = Nv12Picture(180, 100, 150);
    const auto texture = Platform::Gpu::Testing::makeTexture(
        *device->device, Platform::Gpu::Testing::textureDesc(Platform::Gpu::DXGI_FORMAT_NV12, kWidth, kHeight),
        tinted.pixels);
    window->QueueGpuFrame(std::make_shared<D3D11VideoFrame>(texture));
    EXPECT_TRUE(WaitForPixel(960, 540, ExpectedOf(tinted, 720, 540), 2)) << PixelAt(960, 540)[0];
    EXPECT_TRUE(WaitForPixel(100, 540, {4, 4, 5}));
    window->Stop();
}

std::vector<std::uint8_t> SolidBgra(const Rgb& colour) {
    std::vector<std::uint8_t> bgra;
    bgra.reserve(std::size_t{kWidth} * kHeight * 4);
    for (std::size_t i = 0; i < std::size_t{kWidth} * kHeight; ++i) {
        bgra.insert(bgra.end(), {static_cast<std::uint8_t>(colour[2]), static_cast<std::uint8_t>(colour[1]),
                                 static_cast<std::uint8_t>(colour[0]), 255});
    }
    return bgra;
}

constexpr Rgb kBlue{0, 0, 200};
// The half-transparent cursor's premultiplied (100, 50, 25) plus 127/255 of the blue below.
constexpr Rgb kBlended{100, 50, 125};

// A blue picture with a 32x32 half-transparent cursor whose top-left corner is at its centre.
void ShowCursorOverBlue(RenderWindow& window) {
    window.QueueBgraFrame(SolidBgra(kBlue), kWidth, kHeight);
    ShareScreenCursorState state;
    state.sequence = 1;
    state.x = state.y = 0.5f;
    state.visible = true;
    window.SetCursorState(state);
    window.SetCursorImage(Testing::HalfTransparentCursor(1, 32, 32));
}

TEST_P(RenderWindowOnX, BlendsAHalfTransparentCursorOverThePicture) {
    auto window = MakeParamWindow();
    Open(*window);
    ShowCursorOverBlue(*window);
    EXPECT_TRUE(WaitForPixel(970, 550, kBlended, 2)) << PixelAt(970, 550)[2];
    EXPECT_TRUE(WaitForPixel(991, 571, kBlended, 2));
    EXPECT_TRUE(WaitForPixel(993, 573, kBlue));
    EXPECT_TRUE(WaitForPixel(958, 538, kBlue));
    window->Stop();
}

// SDL's GL renderer, SDL's software renderer, and the X server's shared memory.
INSTANTIATE_TEST_SUITE_P(Renderers, RenderWindowOnX, testing::Values("hardware", "warp", "mitshm"));

using RenderWindowKeys = RenderWindowOnX;

TEST_F(RenderWindowKeys, EscapeAndAltF4CloseTheWindowAndF4AloneDoesNot) {
    auto window = MakeWindow();
    for (const char* closing : {"Escape", "alt+F4"}) {
        Open(*window);
        log.Clear();
        Key("F4");
        Key(closing);
        ASSERT_TRUE(log.WaitFor("render window thread stopped")) << closing;
        EXPECT_FALSE(window->IsOpen()) << closing;
        EXPECT_EQ(log.Count(std::string("render window close reason=") + (closing[0] == 'E' ? "Esc" : "Alt+F4")), 1u);
        EXPECT_EQ(log.Count("render window close reason="), 2u) << closing;  // and WM_CLOSE
        EXPECT_EQ(log.Count("render window cursor restored restoreCalls=1 visibilityCalls=0 counter=0"), 1u);
        window->Stop();
    }
}

// Sets Xft.dpi on the server for one test; the resources are removed again after it.
class XftDpi {
public:
    explicit XftDpi(int dpi) {
        const std::string file = (folder_ / "resources").string();
        std::FILE* out = std::fopen(file.c_str(), "w");
        if (!out) throw std::runtime_error("resources file");
        std::fprintf(out, "Xft.dpi: %d\n", dpi);
        std::fclose(out);
        TestSupport::RunCommandOrThrow({"xrdb", "-merge", file});
    }
    ~XftDpi() {
        try {
            TestSupport::RunCommandOrThrow({"xrdb", "-remove"});
        } catch (...) {
        }
    }
    XftDpi(const XftDpi&) = delete;
    XftDpi& operator=(const XftDpi&) = delete;

private:
    TestSupport::TempFolder folder_{"pondrell-xrdb"};
};

using RenderWindowOverlays = RenderWindowOnX;

TEST_F(RenderWindowOverlays, AtXftDpi144TheCursorCoversTheScaledQuad) {
    XftDpi dpi(144);
    auto window = MakeWindow();
    Open(*window);
    ShowCursorOverBlue(*window);
    EXPECT_TRUE(WaitForPixel(961, 541, kBlended, 2));
    EXPECT_TRUE(WaitForPixel(1006, 586, kBlended, 2)) << PixelAt(1006, 586)[2];
    EXPECT_TRUE(WaitForPixel(1009, 589, kBlue));
    window->Stop();
}

// Light text pixels (every channel above 150) in a rectangle of the screen.
int LightPixels(TestSupport::XTestClient& client, int x, int y, int width, int height) {
    int light = 0;
    for (const std::uint32_t pixel : client.RootPixels(x, y, width, height)) {
        if (((pixel >> 16) & 0xFF) > 150 && ((pixel >> 8) & 0xFF) > 150 && (pixel & 0xFF) > 150) ++light;
    }
    return light;
}

TEST_F(RenderWindowOverlays, WaitingTextBeforeThePictureThenThePanelTopRight) {
    auto window = MakeWindow();
    Open(*window);
    // Before the first picture: the status background with its text around the centre.
    EXPECT_TRUE(WaitForPixel(10, 10, {18, 20, 24}));
    EXPECT_TRUE(WaitForPixel(1900, 1070, {18, 20, 24}));
    EXPECT_GT(LightPixels(*client, 860, 525, 200, 30), 20);
    EXPECT_EQ(LightPixels(*client, 0, 0, 400, 400), 0);

    window->SetVideoInfo(1, true, "420", 0, false, 0, 0, L"TCP", L"Ethernet", 84250);
    window->SetVideoInfoVisible(true);
    window->QueueBgraFrame(SolidBgra(kBlue), kWidth, kHeight);
    // The panel's padding, inside its top-right corner, and the picture beside it.
    EXPECT_TRUE(WaitForPixel(1909, 10, {20, 20, 20}));
    EXPECT_TRUE(WaitForPixel(1914, 10, {4, 4, 5}));
    EXPECT_TRUE(WaitForPixel(960, 540, kBlue));
    EXPECT_GT(LightPixels(*client, 1700, 14, 200, 130), 100);
    EXPECT_EQ(LightPixels(*client, 860, 525, 200, 30), 0);
    window->Stop();
}

}  // namespace
}  // namespace ShareScreen
