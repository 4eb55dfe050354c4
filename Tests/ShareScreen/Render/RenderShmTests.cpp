// The render window's shared-memory presentation under Xvfb: what it draws, read back
// from the server, against SDL's GL renderer; a resized window; a server grab that holds a
// put; a server without MIT-SHM.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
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
#include "Support/WaitUntil.h"
#include "Support/X11/XvfbServer.h"
#include "TestPng.h"
// Last: its macros clash with names above.
#include <X11/Xlib.h>

namespace ShareScreen {
namespace {

using namespace std::chrono_literals;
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

// One colour all over: luma and chroma constant.
std::vector<std::uint8_t> FlatNv12() {
    std::vector<std::uint8_t> bytes(std::size_t{kWidth} * kHeight * 3 / 2, 60);
    for (std::size_t i = std::size_t{kWidth} * kHeight; i < bytes.size(); ++i) bytes[i] = i % 2 == 0 ? 200 : 90;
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

// DISPLAY set for a scope, and as it was (or unset) afterwards.
class ScopedDisplay {
public:
    explicit ScopedDisplay(const std::string& name) {
        if (const char* current = ::getenv("DISPLAY")) saved_ = current;
        ::setenv("DISPLAY", name.c_str(), 1);
    }
    ~ScopedDisplay() {
        if (saved_) {
            ::setenv("DISPLAY", saved_->c_str(), 1);
        } else {
            ::unsetenv("DISPLAY");
        }
    }
    ScopedDisplay(const ScopedDisplay&) = delete;
    ScopedDisplay& operator=(const ScopedDisplay&) = delete;

private:
    std::optional<std::string> saved_;
};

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

    std::unique_ptr<RenderWindow> MakeWindow(Presentation presentation, Platform::Render::GlDeviceNodes nodes) {
        RenderWindowOptions options;
        auto sdl = std::make_unique<Platform::Render::SdlBackend>(
            Platform::Render::SdlBackendOptions{.presentation = presentation, .log = Logging::Log}, std::move(nodes));
        backend = sdl.get();
        options.backend = std::move(sdl);
        options.startWait = std::chrono::seconds(30);
        // Runs on the render thread right after the picture's first Present: that Present's
        // number is the backend's count of them.
        options.presented = [this, counters = &backend->Counters()](std::uint64_t pictureId) {
            presentedFrame = counters->presented.load();
            presentedPicture = pictureId;
        };
        return std::make_unique<RenderWindow>(std::move(options));
    }

    // Queues the picture, tagged with `id` (its capture time), and waits until the window
    // shows it: its Present returned and, with shared memory, the server answered the put.
    void ShowPicture(RenderWindow& window, std::vector<std::uint8_t> picture, std::uint64_t id) {
        Tag(window, id);
        window.QueueNv12Frame(std::move(picture), kWidth, kHeight, kWidth);
        ASSERT_TRUE(WaitShown(id));
    }
    void ShowPicture(RenderWindow& window) { ShowPicture(window, GradientNv12(), ++lastId); }

    static void Tag(RenderWindow& window, std::uint64_t id) {
        window.SetVideoInfo(1, true, "420", id, false, 0, 0, L"TCP", L"Ethernet", 84250);
    }

    bool WaitShown(std::uint64_t id) {
        return TestSupport::WaitUntil([&] { return presentedPicture == id; }, 30s) &&
               TestSupport::WaitUntil([&] { return backend->Counters().shown >= presentedFrame; }, 30s);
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

    // For the GL path, whose Present returns before another client is sure to see it.
    bool WaitForPixel(int x, int y, const Rgb& expected) {
        return TestSupport::WaitUntil([&] { return PixelAt(x, y) == expected; }, 20s);
    }

    // Picture, bars, a half-transparent cursor and the information panel, as the window
    // draws them. The picture comes last, so the Present that shows it shows all of them.
    std::vector<std::uint32_t> DrawScene(RenderWindow& window) {
        window.SetVideoInfoVisible(true);
        ShareScreenCursorState state;
        state.sequence = 1;
        state.x = 0.5f;
        state.y = 0.25f;
        state.visible = true;
        window.SetCursorState(state);
        window.SetCursorImage(Testing::HalfTransparentCursor(1, 32, 32));
        ShowPicture(window);
        EXPECT_TRUE(WaitForPixel(1909, 10, kPanel));
        EXPECT_TRUE(WaitForPixel(100, 540, kBars));
        return client->RootPixels(0, 0, 1920, 1080);
    }

    TestSupport::TempFolder folder{"pondrell-render-shm"};
    TestSupport::LogCapture log;
    std::unique_ptr<TestSupport::XTestClient> client;
    // The newest window's backend (owned by the window).
    Platform::Render::SdlBackend* backend = nullptr;
    std::atomic<std::uint64_t> presentedFrame{0};
    std::atomic<std::uint64_t> presentedPicture{0};
    std::uint64_t lastId = 0;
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
    ShowPicture(*window);
    ASSERT_EQ(PixelAt(100, 540), kBars);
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
        ShowPicture(*window);
        EXPECT_EQ(PixelAt(bar - 2, height / 2), kBars) << width;
        EXPECT_EQ(PixelAt(width - bar + 1, height / 2), kBars) << width;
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
    ShowPicture(*window);
    EXPECT_EQ(PixelAt(100, 540), kBars);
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
    ShowPicture(*window);
    EXPECT_EQ(PixelAt(100, 540), kBars);
    window->Stop();
}

// A grab on another connection holds the window's put for a second while pictures keep
// coming: they wait for the put's answer instead of a second put beside it, and the newest
// of them is shown whole once the grab ends.
TEST_F(RenderWindowShm, AServerGrabHoldsOnePutAndTheNewestPictureIsShownWholeAfterIt) {
    auto window = MakeWindow(Presentation::SharedMemory);
    Open(*window);
    ShowPicture(*window);
    const std::vector<std::uint32_t> gradient = client->RootPixels(0, 0, 1920, 1080);
    ShowPicture(*window, FlatNv12(), ++lastId);
    ASSERT_NE(client->RootPixels(0, 0, 1920, 1080), gradient);

    TestSupport::XTestClient grabber;
    Display* display = grabber.connection().display();
    XGrabServer(display);
    XSync(display, False);
    // A picture every 40 ms for the second, as a stream brings them; the gradient last.
    const auto end = std::chrono::steady_clock::now() + 1s;
    for (bool gradientNext = true; std::chrono::steady_clock::now() < end || gradientNext; gradientNext = !gradientNext) {
        Tag(*window, ++lastId);
        window->QueueNv12Frame(gradientNext ? GradientNv12() : FlatNv12(), kWidth, kHeight, kWidth);
        std::this_thread::sleep_for(40ms);
    }
    XUngrabServer(display);
    XSync(display, False);

    ASSERT_TRUE(WaitShown(lastId));
    EXPECT_EQ(client->RootPixels(0, 0, 1920, 1080), gradient);
    EXPECT_EQ(backend->Counters().mostPutsInFlight, 1u);
    // The grab's put is one slow put; on a busy machine a put after it may be slow too, and
    // says so the same way: never with a second put beside it.
    const std::size_t slow =
        log.Count("render window MIT-SHM put not answered within 500 ms; later frames wait for its answer");
    EXPECT_GE(slow, 1u);
    const auto answered = log.Matching("render window MIT-SHM put answered after ");
    ASSERT_FALSE(answered.empty());
    for (const std::string& line : answered) {
        EXPECT_NE(line.find(" most puts in flight=1"), std::string::npos) << line;
    }
    window->Stop();
}

TEST_F(RenderWindowShm, AServerWithoutMitShmKeepsSdlAndSaysWhy) {
    TestSupport::XvfbServer plain(1920, 1080, 24, {}, {"-extension", "MIT-SHM"});
    const ScopedDisplay onPlain(plain.DisplayName());
    TestSupport::XTestClient plainClient;
    auto window = MakeWindow(Presentation::Automatic);
    Open(*window);
    EXPECT_EQ(log.Count("render window presentation path=SDL opengl reason=MIT-SHM unavailable: the X server "
                        "has no MIT-SHM extension (GL renderer \""),
              1u);
    EXPECT_EQ(log.Count("render window D3D initialized driver=hardware"), 1u);
    ShowPicture(*window);
    EXPECT_TRUE(TestSupport::WaitUntil(
        [&] {
            const long pixel = plainClient.RootPixel(100, 540);
            return pixel >= 0 && ToRgb(static_cast<std::uint32_t>(pixel)) == kBars;
        },
        20s));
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

}  // namespace
}  // namespace ShareScreen
