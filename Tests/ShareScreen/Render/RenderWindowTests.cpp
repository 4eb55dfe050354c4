/*
 * Runs a RenderWindow on a fake render backend and judges it by the fake's counters, the last
 * frame it drew and the captured log lines. The test thread queues pictures or injects events, the
 * window's own thread draws them, and a wait on presents, taken events or a log line comes before
 * results of that thread are read. Faults and pauses are scripted through the fake's Edit, and
 * time-dependent behaviour follows a clock that the test moves by hand. Log counts build up within
 * a test, so loops that expect exact counts clear the log or count upwards. The letterbox
 * arithmetic is checked on its own, without a window.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Support/Video/GpuTestSupport.h"
#include "Support/LogCapture.h"
#include "Logging/LineLimit.h"
#include "Logging/LineScope.h"
#include "Platform/Gpu/Device.h"
#include "ShareScreen/Picture/D3D11VideoFrame.h"
#include "ShareScreen/Render/RenderFrameQuad.h"
#include "ShareScreen/Render/RenderWindow.h"
#include "Support/Video/FakeRenderBackend.h"
#include "RenderWindowFixture.h"

namespace ShareScreen {
namespace {

using Platform::Render::Event;
using Platform::Render::PixelFormat;
using Platform::Render::UserEvent;

// UpdateFrameQuad yields a scale and FrameQuadRect turns it into pixels, so the pair is tested
// together. A 1920x1080 picture in a 1920x1200 client keeps its full width and 1080 rows, and the
// 120 spare rows split into 60 above and 60 below.
TEST(RenderFrameQuad, LetterboxesThePictureIntoTheClientArea) {
    const struct {
        int clientWidth, clientHeight;
        std::uint32_t width, height;
        Platform::Render::FRect expected;
    } cases[] = {
        {1920, 1200, 1920, 1080, {0, 60, 1920, 1080}},   // bars of 60 rows above and below
        {2560, 1080, 1920, 1080, {320, 0, 1920, 1080}},  // bars of 320 columns left and right
        {1280, 720, 1920, 1080, {0, 0, 1280, 720}},      // equal aspects fill
        {1920, 1080, 640, 480, {240, 0, 1440, 1080}},
    };
    for (const auto& c : cases) {
        const auto scale = UpdateFrameQuad(c.clientWidth, c.clientHeight, c.width, c.height);
        // The scale is dereferenced on the next line, so the test has to end here if there is
        // none.
        ASSERT_TRUE(scale);
        const auto rect = FrameQuadRect(c.clientWidth, c.clientHeight, *scale);
        EXPECT_FLOAT_EQ(rect.x, c.expected.x) << c.clientWidth << "x" << c.clientHeight;
        EXPECT_FLOAT_EQ(rect.y, c.expected.y) << c.clientWidth << "x" << c.clientHeight;
        EXPECT_FLOAT_EQ(rect.width, c.expected.width) << c.clientWidth << "x" << c.clientHeight;
        EXPECT_FLOAT_EQ(rect.height, c.expected.height) << c.clientWidth << "x" << c.clientHeight;
    }
    // A zero on either side, client or picture, gives no scale at all, so no ratio is ever taken
    // with it.
    EXPECT_FALSE(UpdateFrameQuad(0, 1080, 1920, 1080));
    EXPECT_FALSE(UpdateFrameQuad(1920, 1080, 1920, 0));
}

TEST_F(RenderWindowTest, StartWithAZeroSizeStartsNothingAndStopStaysSilent) {
    EXPECT_FALSE(window->Start(0, 1080, L"Pondrell Screen"));
    window->Stop();
    EXPECT_EQ(log.Count("render window start failed: invalid size"), 1u);
    EXPECT_EQ(log.Count("render window stopped"), 0u);
    // The size is refused before the backend is touched: not even its initialize call is made.
    EXPECT_EQ(fake->Read([](const Fake& f) { return f.initializeCalls; }), 0);
}

// The published device follows the run: null before the start, set while the window is open, and
// null again once Stop has returned.
TEST_F(RenderWindowTest, PublishesTheDeviceOnlyWhileThePresenterLives) {
    EXPECT_FALSE(window->GpuDevice());
    Open();
    const auto device = std::dynamic_pointer_cast<D3D11VideoDevice>(window->GpuDevice());
    ASSERT_TRUE(device);
    std::shared_ptr<Platform::Gpu::Multithread> multithread;
    ASSERT_EQ(device->device->QueryMultithread(&multithread), Platform::Gpu::S_OK);
    // Other threads create and fill textures on this device while the window's thread presents
    // with it, as the GPU picture tests below do, so its multithread protection has to be on.
    EXPECT_TRUE(multithread->GetMultithreadProtected());
    // The frame latency result 0x80004002 is E_NOINTERFACE. The window opens in spite of it, so
    // that call is optional for a start.
    EXPECT_EQ(log.Count("render window D3D initialized driver=hardware featureLevel=0xb000 backBuffer=1920x1080 "
                        "presentSync=0 maxFrameLatency=1 maxFrameLatencyHr=0x80004002 nv12SupportHr=0x00000000 "
                        "nv12Support=0x120"),
              1u);
    EXPECT_TRUE(window->IsOpen());
    window->Stop();
    EXPECT_FALSE(window->GpuDevice());
    EXPECT_FALSE(window->IsOpen());
    // One sum covers windows, renderers and textures: a single object left behind after Stop makes
    // it nonzero.
    EXPECT_EQ(fake->Read([](const Fake& f) { return f.windowsAlive + f.renderersAlive + f.texturesAlive; }), 0);
}

TEST_F(RenderWindowTest, FallsBackToTheSoftwareRendererAsWarp) {
    // The script has to be set before Open, because the renderer is chosen during the start.
    fake->Edit([](Fake::Script& s) { s.failAccelerated = true; });
    Open();
    EXPECT_EQ(log.Count("render window D3D hardware device unavailable hr=0x80004005; trying WARP"), 1u);
    EXPECT_EQ(log.Count("render window D3D initialized driver=warp"), 1u);
    EXPECT_EQ(fake->Read([](const Fake& f) { return f.rendererName; }), "software");
}

// One window object goes through all three failures, so a failed start must also leave it fit for
// the next Start.
TEST_F(RenderWindowTest, FailedStartsEndTheRunAndSayWhy) {
    const struct {
        const char* name;
        std::function<void(Fake::Script&)> edit;
        const char* line;
    } cases[] = {
        {"no video", [](Fake::Script& s) { s.failInitialize = true; },
         "render window RegisterClassEx failed error=video subsystem refused"},
        {"no window", [](Fake::Script& s) { s.failCreateWindow = true; }, "render window CreateWindowEx failed error=no display"},
        {"no renderer", [](Fake::Script& s) { s.failAccelerated = s.failSoftware = true; },
         "render window start failed: D3D initialize failed"},
    };
    for (const auto& c : cases) {
        // Each case begins from a default script. Otherwise the first case's failInitialize would
        // stay set and the later cases would fail before they reached their own step.
        fake->Edit([](Fake::Script& s) { s = Fake::Script{}; });
        fake->Edit(c.edit);
        // Without this the result=NO lines of earlier cases would add up, and the count of one
        // below would fail from the second case on.
        log.Clear();
        EXPECT_FALSE(window->Start(1920, 1080, L"Pondrell Screen")) << c.name;
        EXPECT_TRUE(log.WaitFor(c.line)) << c.name;
        EXPECT_EQ(log.Count("render window start result=NO"), 1u) << c.name;
        EXPECT_FALSE(window->IsOpen()) << c.name;
        EXPECT_FALSE(window->GpuDevice()) << c.name;
    }
    window->Stop();
    EXPECT_EQ(fake->Read([](const Fake& f) { return f.windowsAlive + f.renderersAlive; }), 0);
}

// The run goes on after Start gave up; a Stop before the window is published must end it.
TEST_F(RenderWindowTest, StopAfterAStartThatGaveUpEndsTheRunWithNoWindowLeft) {
    // This test builds its own window to get a start wait of 100 ms in place of the fixture's 2000
    // ms, since it has to sit through the whole wait.
    RenderWindowOptions options;
    auto backend = std::make_unique<Fake>();
    // The options take ownership of the backend, so a plain pointer is kept to script and read it.
    // It stays valid as long as the window lives.
    Fake* held = backend.get();
    options.backend = std::move(backend);
    options.startWait = std::chrono::milliseconds(100);
    RenderWindow slow(std::move(options));
    // Holding the renderer stalls the run in the middle of its start, so Start runs out of time
    // while the thread is still at work.
    held->Edit([](Fake::Script& s) { s.holdRenderer = true; });
    EXPECT_FALSE(slow.Start(1920, 1080, L"Pondrell Screen"));
    EXPECT_EQ(log.Count("render window start result=NO"), 1u);
    // Stop blocks until the window's thread has ended, and that thread is stuck in the held
    // renderer, so another thread must let it go. The 50 ms give Stop time to mark the run as
    // stopped first; released earlier, the run could go on to show its window.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        held->Edit([](Fake::Script& s) { s.holdRenderer = false; });
    });
    slow.Stop();  // returns: the thread finds the run stopped and tears down
    release.join();
    EXPECT_FALSE(slow.IsOpen());
    EXPECT_FALSE(slow.GpuDevice());
    EXPECT_EQ(held->Read([](const Fake& f) { return f.windowsAlive + f.renderersAlive; }), 0);
    EXPECT_EQ(log.Count("render window shown"), 0u);
    // Stop writes its line here although Start returned false, because a run really existed. After
    // a refused size there was none, and no such line is written.
    EXPECT_EQ(log.Count("render window stopped"), 1u);
}

TEST_F(RenderWindowTest, KeysCloseTheWindowAndRestoreThePointer) {
    const struct {
        const char* name;
        Platform::Render::Key key;
        bool alt;
        const char* reason;  // empty: the window stays
    } cases[] = {
        {"F4", Platform::Render::Key::F4, false, nullptr},
        {"Escape", Platform::Render::Key::Escape, false, "render window close reason=Esc"},
        {"Alt+F4", Platform::Render::Key::F4, true, "render window close reason=Alt+F4"},
    };
    // Each pass opens the window anew, since the one before it ended with the window closed or
    // stopped.
    for (const auto& c : cases) {
        Open();
        log.Clear();
        // The counter works like the Win32 cursor display count: hiding takes it from 0 to -1, and
        // closing must bring it back to 0.
        EXPECT_EQ(fake->Read([](const Fake& f) { return f.pointerCounter; }), -1) << c.name;
        Event key;
        key.type = Event::Type::KeyDown;
        key.key = c.key;
        key.alt = c.alt;
        // The count is read before the key is injected, so the wait below can only be met by an
        // event taken after this point.
        const int taken = fake->Read([](const Fake& f) { return f.eventsTaken; });
        fake->Inject(key);
        ASSERT_TRUE(fake->WaitUntil([&](const Fake& f) { return f.eventsTaken > taken; }));
        if (!c.reason) {
            EXPECT_TRUE(window->IsOpen()) << c.name;
            window->Stop();
            continue;
        }
        ASSERT_TRUE(log.WaitFor("render window thread stopped")) << c.name;
        EXPECT_FALSE(window->IsOpen()) << c.name;
        EXPECT_EQ(log.Count(c.reason), 1u) << c.name;
        // A closing key leaves two reason lines, its own and that of the WM_CLOSE it leads to.
        EXPECT_EQ(log.Count("render window close reason=WM_CLOSE"), 1u) << c.name;
        EXPECT_EQ(log.Count("render window cursor restored restoreCalls=1 visibilityCalls=0 counter=0"), 1u) << c.name;
        EXPECT_EQ(fake->Read([](const Fake& f) { return f.pointerCounter; }), 0) << c.name;
        // The thread has already ended by itself here; Stop then clears up the finished run before
        // the next Open.
        window->Stop();
    }
}

// A window opened for work under a line scope (a share that another host began at will) writes
// its thread's lines under that scope too, to the thread's end; the caller's own lines after it
// are written as they are.
TEST_F(RenderWindowTest, TheWindowsThreadWritesUnderTheLineScopeOfWhoOpenedIt) {
    // The callback is called on the window's thread as well as on this one, so the collected lines
    // need a lock.
    std::mutex mutex;
    std::vector<std::string> leftOut;
    {
        // With a limit of 0 the scope's lines go to the callback and not to the log, which lets
        // the test tell whose scope a line was written under.
        const Logging::LineScope scope(std::make_shared<Logging::LineLimits>(0), [&](const std::string& line) {
            std::lock_guard lock(mutex);
            leftOut.push_back(line);
        });
        // Start is called directly because Open would wait for the shown line in the log, and this
        // scope keeps the thread's lines out of it.
        ASSERT_TRUE(window->Start(1920, 1080, L"Pondrell Screen"));
    }
    // The scope has ended on this thread, so Stop's own line reaches the log, while the window's
    // thread still writes its last line under the scope it was started with.
    window->Stop();
    EXPECT_EQ(log.Count("render window stopped"), 1u);
    for (const char* line : {"render window start requested", "render window thread started",
                             "render window thread stopped"}) {
        EXPECT_EQ(log.Count(line), 0u) << line;
        std::lock_guard lock(mutex);
        EXPECT_EQ(std::count_if(leftOut.begin(), leftOut.end(),
                                [&](const std::string& kept) { return kept.find(line) != std::string::npos; }),
                  1)
            << line;
    }
}

TEST_F(RenderWindowTest, StartWhileOpenReplacesTheWindow) {
    Open();
    Open();
    // The second Start ends the first run before it opens the new window, hence one stopped thread
    // and two shown windows.
    EXPECT_EQ(log.Count("render window thread stopped"), 1u);
    EXPECT_EQ(log.Count("render window shown"), 2u);
    // Both runs reach -1, which shows that the first one gave the pointer back. Had it not, the
    // second hide would have gone on to -2.
    EXPECT_EQ(log.Count("render window cursor hidden showingBefore=YES hideCalls=1 counter=-1"), 2u);
    EXPECT_EQ(fake->Read([](const Fake& f) { return f.windowsAlive; }), 1);
}

TEST_F(RenderWindowTest, Nv12InputIsCheckedBeforeItIsQueued) {
    Open();
    const struct {
        const char* name;
        std::uint32_t width, height, stride;
        std::int64_t sizeChange;  // bytes added to (or taken from) the exact size
        bool queued;
    } cases[] = {
        {"odd width", 1919, 1080, 1920, 0, false},
        {"stride below width", 1920, 1080, 1918, 0, false},
        {"one byte short", 1920, 1080, 1920, -1, false},
        {"longer vector", 640, 480, 704, 100, true},
    };
    for (const auto& c : cases) {
        auto bytes = Nv12(c.width, c.height, c.stride, 90);
        // Added bytes are 7, unlike the luma of 90 and the chroma of 128, so surplus bytes that
        // reached the texture would show in the comparison below.
        bytes.resize(static_cast<std::size_t>(static_cast<std::int64_t>(bytes.size()) + c.sizeChange), 7);
        // The map has no Present entry until the first push, and at() throws on a missing key, so
        // count is asked first.
        const int before = fake->Read([](const Fake& f) { return f.pushes.count(UserEvent::Present) ? f.pushes.at(UserEvent::Present) : 0; });
        const int presents = Presents();
        window->QueueNv12Frame(std::span<const std::uint8_t>(bytes), c.width, c.height, c.stride);
        if (!c.queued) {
            // No wait is needed for a refused picture: the request is pushed inside the queue call
            // itself, so the count is final once that returns.
            EXPECT_EQ(fake->Read([](const Fake& f) { return f.pushes.count(UserEvent::Present) ? f.pushes.at(UserEvent::Present) : 0; }),
                      before)
                << c.name;
            continue;
        }
        WaitPresents(presents + 1);
        const auto frame = LastFrame();
        ASSERT_EQ(frame.size(), 1u) << c.name;
        EXPECT_EQ(frame[0].format, PixelFormat::Nv12) << c.name;
        // The drawn content includes the row padding but not the surplus. For 640x480 with stride
        // 704 that is 704 * 480 * 3 / 2 = 506880 bytes of the 506980 passed in.
        EXPECT_EQ(frame[0].content, std::vector<std::uint8_t>(bytes.begin(), bytes.end() - c.sizeChange)) << c.name;
    }
}

TEST_F(RenderWindowTest, ShortBgraInputIsDroppedAndAFullOneIsDrawnExactly) {
    Open();
    // A 4x2 BGRA picture takes 32 bytes. They are numbered 0 to 31, so a shifted row or swapped
    // channel would be noticed; the first call passes only 31 of them.
    std::vector<std::uint8_t> pixels(4 * 4 * 2);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i);
    window->QueueBgraFrame(std::span<const std::uint8_t>(pixels).first(pixels.size() - 1), 4, 2);
    EXPECT_EQ(log.Count("render window BGRA frame queued"), 0u);
    window->QueueBgraFrame(pixels, 4, 2);
    WaitPresents(1);
    const auto frame = LastFrame();
    ASSERT_EQ(frame.size(), 1u);
    EXPECT_EQ(frame[0].content, pixels);
    EXPECT_EQ(log.Count("render window BGRA frame queued count=1 resolution=4x2"), 1u);
}

TEST_F(RenderWindowTest, OnlyTheNewestOfTwoPicturesIsDrawnFromOneRequest) {
    Open();
    // With its events held, the window's thread cannot draw between the two calls, so both
    // pictures are certain to be queued before the first draw.
    fake->Edit([](Fake::Script& s) { s.holdEvents = true; });
    window->QueueNv12Frame(Nv12(64, 32, 64, 10), 64, 32, 64);
    window->QueueNv12Frame(Nv12(64, 32, 64, 200), 64, 32, 64);
    // The second picture takes the place of the first and relies on the request already pending,
    // so only one is pushed.
    EXPECT_EQ(fake->Read([](const Fake& f) { return f.pushes.at(UserEvent::Present); }), 1);
    fake->Edit([](Fake::Script& s) { s.holdEvents = false; });
    WaitPresents(1);
    EXPECT_EQ(LastFrame().at(0).content, Nv12(64, 32, 64, 200));
    // The replaced picture was never uploaded, which is the work this saves when pictures arrive
    // faster than they are drawn.
    EXPECT_EQ(fake->Read([](const Fake& f) { return f.uploads; }), 1);

    // A redraw of the same picture uploads nothing.
    Event exposed;
    exposed.type = Event::Type::Exposed;
    fake->Inject(exposed);
    WaitPresents(2);
    EXPECT_EQ(fake->Read([](const Fake& f) { return f.uploads; }), 1);
}

// The window keeps one upload texture and makes a new one when the format changes. BGRA, NV12,
// BGRA therefore creates two Argb8888 textures and one Nv12, with only the last still alive.
TEST_F(RenderWindowTest, ChangingBetweenBgraAndNv12SwapsTheUploadTexture) {
    Open();
    const std::vector<std::uint8_t> bgra(64 * 32 * 4, 0x55);
    window->QueueBgraFrame(bgra, 64, 32);
    WaitPresents(1);
    window->QueueNv12Frame(Nv12(64, 32, 64, 30), 64, 32, 64);
    WaitPresents(2);
    window->QueueBgraFrame(bgra, 64, 32);
    WaitPresents(3);
    fake->Read([](const Fake& f) {
        EXPECT_EQ(f.texturesCreated.at(PixelFormat::Argb8888), 2);
        EXPECT_EQ(f.texturesCreated.at(PixelFormat::Nv12), 1);
        EXPECT_EQ(f.texturesAlive, 1);
        EXPECT_EQ(f.uploads, 3);
        return 0;
    });
    EXPECT_EQ(LastFrame().at(0).format, PixelFormat::Argb8888);
}

// Meets the picture interface but is not a D3D11VideoFrame, so it has no texture that the window
// could draw.
class ForeignFrame : public IGpuVideoFrame {
public:
    std::uint32_t Width() const override { return 64; }
    std::uint32_t Height() const override { return 32; }
    GpuFramePixelFormat PixelFormat() const override { return GpuFramePixelFormat::Nv12; }
};

// A rejected picture still leads to a present: the status background is cleared to (18, 20, 24)
// and nothing is drawn on it. Two rounds show that the line is written for every rejection, not
// just the first.
TEST_F(RenderWindowTest, AForeignGpuPictureIsRejectedEachTimeAndTheStatusPainted) {
    Open();
    for (int i = 1; i <= 2; ++i) {
        window->QueueGpuFrame(std::make_shared<ForeignFrame>());
        WaitPresents(i);
        EXPECT_EQ(log.Count("GPU presentation rejected: unsupported native frame"), static_cast<std::size_t>(i));
        fake->Read([](const Fake& f) {
            EXPECT_EQ(f.clearColour[0], 18);
            EXPECT_EQ(f.clearColour[1], 20);
            EXPECT_EQ(f.clearColour[2], 24);
            EXPECT_TRUE(f.lastFrame.empty());
            return 0;
        });
    }
    EXPECT_TRUE(window->IsOpen());
}

// Makes a picture filled with one byte value on the given device. The choice of device matters,
// because the window converts only pictures that live on its own.
std::shared_ptr<D3D11VideoFrame> GpuPicture(Platform::Gpu::Device& device, Platform::Gpu::DXGI_FORMAT format,
                                            std::uint32_t width, std::uint32_t height, std::uint8_t fill) {
    Platform::Gpu::Texture2DDesc desc = Platform::Gpu::Testing::textureDesc(format, width, height);
    std::shared_ptr<Platform::Gpu::Texture2D> texture;
    EXPECT_EQ(device.CreateTexture2D(desc, nullptr, &texture), Platform::Gpu::S_OK);
    // Row size and row count come from the texture, so the same code fills NV12 and AYUV without
    // knowing how their planes are laid out.
    std::vector<std::uint8_t> packed(static_cast<std::size_t>(texture->rowBytes() * texture->rowCount()), fill);
    EXPECT_EQ(device.GetImmediateContext()->UpdateSubresource(texture.get(), 0, nullptr, packed.data(),
                                                              static_cast<std::uint32_t>(texture->rowBytes()), 0),
              Platform::Gpu::S_OK);
    return std::make_shared<D3D11VideoFrame>(texture);
}

TEST_F(RenderWindowTest, GpuPicturesConvertOnThePresentingDeviceAndANewChromaMakesANewConverter) {
    Open();
    const auto device = std::dynamic_pointer_cast<D3D11VideoDevice>(window->GpuDevice());
    ASSERT_TRUE(device);
    // Converted on the CPU device, then read back and uploaded to the window's texture.
    const char* colourLine = "receiver color conversion: CPU VideoProcessorBlt, native YUV -> BGRA; "
                             "CPU-readback=YES CPU-upload=YES pixel-copy=YES";
    window->QueueGpuFrame(GpuPicture(*device->device, Platform::Gpu::DXGI_FORMAT_NV12, 64, 32, 128));
    WaitPresents(1);
    // The colour line is written when a converter is made, so its count stands for the number of
    // converters: still 1 after a second NV12 picture, 2 after the AYUV one.
    EXPECT_EQ(log.Count(colourLine), 1u);
    EXPECT_EQ(log.Count("GPU receiver frame queued: retained decoder surface; CPU-readback=NO pixel-copy=NO"), 1u);
    // Reading the converted picture back maps a texture; zero open mappings means each one was
    // unmapped again.
    EXPECT_EQ(device->device->counters().openMappings.load(), 0);
    ASSERT_EQ(LastFrame().size(), 1u);
    // 64 * 32 * 4 = 8192 bytes shows that converted BGRA was uploaded; the NV12 source would have
    // only 3072.
    EXPECT_EQ(LastFrame()[0].content.size(), 64u * 32 * 4);

    window->QueueGpuFrame(GpuPicture(*device->device, Platform::Gpu::DXGI_FORMAT_NV12, 64, 32, 128));
    WaitPresents(2);
    EXPECT_EQ(log.Count(colourLine), 1u);
    window->QueueGpuFrame(GpuPicture(*device->device, Platform::Gpu::DXGI_FORMAT_AYUV, 64, 32, 128));
    WaitPresents(3);
    EXPECT_EQ(log.Count(colourLine), 2u);
    EXPECT_EQ(device->device->counters().openMappings.load(), 0);
    // Three pictures were queued but only the first wrote this line.
    EXPECT_EQ(log.Count("GPU receiver frame queued"), 1u);
}

// Unlike a foreign picture, which is rejected while the window stays open, a device mismatch fails
// the conversion and ends the run.
TEST_F(RenderWindowTest, APictureOnAnotherDeviceClosesTheWindow) {
    Open();
    std::shared_ptr<Platform::Gpu::Device> other;
    ASSERT_EQ(Platform::Gpu::D3D11CreateDevice(0x820, &other, nullptr), Platform::Gpu::S_OK);
    window->QueueGpuFrame(GpuPicture(*other, Platform::Gpu::DXGI_FORMAT_NV12, 64, 32, 128));
    ASSERT_TRUE(log.WaitFor("render window thread stopped"));
    EXPECT_EQ(log.Count("GPU color conversion failed: Full-chroma decoder/renderer device mismatch"), 1u);
    EXPECT_FALSE(window->IsOpen());
}

TEST_F(RenderWindowTest, AFailedPresentClosesTheWindow) {
    Open();
    fake->Edit([](Fake::Script& s) { s.failPresent = true; });
    window->QueueNv12Frame(Nv12(64, 32, 64, 10), 64, 32, 64);
    // The wait is for the end of the thread and not for a present, since a failed present closes
    // the window.
    ASSERT_TRUE(log.WaitFor("render window thread stopped"));
    EXPECT_EQ(log.Count("render window D3D Present failed hr=0x80004005"), 1u);
    EXPECT_EQ(log.Count("render window close requested reason=D3D Present failure"), 1u);
}

TEST_F(RenderWindowTest, AFailedEventLoopEndsTheRun) {
    Open();
    // No picture or event is needed: the loop's own wait reports the failure and the thread
    // leaves.
    fake->Edit([](Fake::Script& s) { s.failWait = true; });
    ASSERT_TRUE(log.WaitFor("render window thread stopped"));
    EXPECT_EQ(log.Count("render window message loop failed win32Error=event queue broken"), 1u);
    EXPECT_FALSE(window->IsOpen());
}

TEST_F(RenderWindowTest, PresentLinesComeOnCounts1And60And120AndTheFpsLineAtMostEveryTwoSeconds) {
    Open();
    for (int i = 1; i <= 120; ++i) {
        // The clock moves only between presents, so present i falls exactly 100 * i ms after the
        // start, and the time spent in a present measures as 0.00 ms.
        clock.Advance(100);
        window->QueueNv12Frame(Nv12(64, 32, 64, static_cast<std::uint8_t>(i)), 64, 32, 64);
        // Waiting on every round keeps a picture from being replaced by the next one, which would
        // spoil the counts.
        WaitPresents(i);
    }
    const auto presented = log.Matching("render window D3D frame presented count=");
    ASSERT_EQ(presented.size(), 3u);
    EXPECT_NE(presented[0].find("count=1 format=NV12 frame=64x32 client=1920x1080"), std::string::npos);
    // The space after the number keeps it exact, so that count=600 could not pass for count=60.
    EXPECT_NE(presented[1].find("count=60 "), std::string::npos);
    EXPECT_NE(presented[2].find("count=120 "), std::string::npos);
    // Presents 0.1 s apart, the first opening the window: lines after presents 21, 41, 61, 81 and 101.
    EXPECT_EQ(log.Count("render-fps "), 5u);
    // The first window opens with present 1 and closes at present 21, 2.0 s later, so it holds 21
    // frames: 21 / 2.0 = 10.5. Later windows start after a counted frame and hold 20, giving 10.0.
    // The next line would fall on present 121, past the end of the loop.
    EXPECT_EQ(log.Count("render-fps fps=10.5 frames=21 total=21 avgMs=0.00 format=NV12 cursor=NO frame=64x32"), 1u);
    EXPECT_EQ(log.Count("render-fps fps=10.0 frames=20 "), 4u);
    EXPECT_EQ(log.Count("render window NV12 frame queued count="), 3u);
}

TEST_F(RenderWindowTest, TheClientSizeIsReportedOnceAfterTheChangesSettle) {
    std::mutex mutex;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> reports;
    bool accept = true;
    // The callback is set before Open so that the opening size is reported too. It runs on the
    // window's thread, so the list and the answer are both used under the lock.
    window->SetFrameSizeCallback([&](std::uint32_t w, std::uint32_t h) {
        std::lock_guard lock(mutex);
        reports.emplace_back(w, h);
        return accept;
    });
    const auto reportCount = [&] {
        std::lock_guard lock(mutex);
        return reports.size();
    };
    const auto waitReports = [&](std::size_t count) {
        return fake->WaitUntil([&](const Fake&) { return reportCount() >= count; });
    };
    const auto resize = [&](int w, int h) {
        // The injected event carries no size, so the client size is changed first for the window
        // to read when it handles the event.
        fake->Edit([&](Fake::Script& s) { s.client = {w, h}; });
        Event changed;
        changed.type = Event::Type::SizeChanged;
        const int taken = fake->Read([](const Fake& f) { return f.eventsTaken; });
        fake->Inject(changed);
        // The loop must have dealt with the change before the caller moves the clock; otherwise
        // the change could be timed from a later moment and the waits below would be off.
        ASSERT_TRUE(fake->WaitUntil([&](const Fake& f) { return f.eventsTaken > taken && f.Idle(); }));
    };

    Open();
    clock.Advance(150);
    ASSERT_TRUE(waitReports(1));  // the size the window opened with

    resize(800, 600);
    clock.Advance(50);
    resize(900, 600);
    clock.Advance(50);
    resize(1000, 700);
    // Each change restarts the 150 ms wait. By now 249 ms have passed since the first resize but
    // only 149 since the last, so nothing may be reported; one more millisecond brings the report,
    // with 1000x700 alone.
    clock.Advance(149);
    // A report that must not come gives nothing to wait for, so the thread gets some real time in
    // which it could wrongly make one.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(reportCount(), 1u);
    clock.Advance(1);
    ASSERT_TRUE(waitReports(2));
    // Long after the report nothing changes, and the accepted size must not be sent again. The
    // full list at the end would show a repeat.
    clock.Advance(500);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));

    // Refused sizes come again after the next change; invalid ones never come.
    {
        std::lock_guard lock(mutex);
        accept = false;
    }
    resize(1280, 720);
    clock.Advance(150);
    ASSERT_TRUE(waitReports(3));
    // The size is the same as before, yet it is reported again because the callback refused it the
    // first time.
    resize(1280, 720);
    clock.Advance(150);
    ASSERT_TRUE(waitReports(4));
    resize(1, 1);
    clock.Advance(150);
    // Both this size and the 1x1 before it are given their full 150 ms to settle, so it is their
    // values and not the timing that keep them out of the list.
    resize(20000, 10);
    clock.Advance(150);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));

    std::lock_guard lock(mutex);
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {
        {1920, 1080}, {1000, 700}, {1280, 720}, {1280, 720}};
    EXPECT_EQ(reports, expected);
}

}  // namespace
}  // namespace ShareScreen
