// The render window's costs under the test's Xvfb: one present of a new 1920x1080 NV12
// picture with the cursor drawn, on SDL's "opengl" renderer and through the X server's
// shared memory, and one rebuild of the video information panel. Each reports the median
// and the 95th percentile.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Render/SdlBackend.h"
#include "Platform/Text/Utf.h"
#include "ShareScreen/Render/RenderWindow.h"
#include "ShareScreen/Render/VideoInfo.h"
#include "ShareScreen/Render/VideoInfoLayout.h"
#include "Support/TempFolder.h"
#include "Support/X11/XvfbServer.h"
#include "TestPng.h"

// Mesa's OpenGL driver keeps a few small blocks after SDL_QuitSubSystem; they are the
// driver's, so LeakSanitizer is told to skip them. The driver is kept loaded (below) so that
// its blocks can be named.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libGLX_mesa.so\nleak:swrast_dri.so\n";
}

namespace {

using Clock = std::chrono::steady_clock;
namespace Render = Platform::Render;

void Percentiles(benchmark::State& state, std::vector<double> millis, const std::string& prefix = "") {
    if (millis.empty()) return;
    std::sort(millis.begin(), millis.end());
    state.counters[prefix + "p50_ms"] = millis[millis.size() / 2];
    state.counters[prefix + "p95_ms"] = millis[std::min(millis.size() - 1, millis.size() * 95 / 100)];
}

// The SDL backend, timing each present from the first client-size query after the last
// present (where the window's present begins, right after its snapshot) until the
// renderer's present returns.
class TimingBackend final : public Render::Backend {
public:
    explicit TimingBackend(Render::SdlBackendOptions options) : mSdl(std::move(options)) {}

    bool PushUserEvent(Render::UserEvent event, std::uint64_t run) override { return mSdl.PushUserEvent(event, run); }
    bool Initialize() override { return mSdl.Initialize(); }
    void Shutdown() override { mSdl.Shutdown(); }
    std::string LastError() const override { return mSdl.LastError(); }
    std::optional<Render::Rect> PrimaryDisplayBounds() override { return mSdl.PrimaryDisplayBounds(); }
    bool CreateWindow(const std::string& title, const Render::Rect& bounds) override {
        return mSdl.CreateWindow(title, bounds);
    }
    void DestroyWindow() override { mSdl.DestroyWindow(); }
    void ShowWindow(const Render::Rect& bounds) override { mSdl.ShowWindow(bounds); }
    Render::ForegroundFlags BringToForeground() override { return mSdl.BringToForeground(); }
    bool IsVisible() override { return mSdl.IsVisible(); }
    bool IsMinimized() override { return mSdl.IsMinimized(); }
    Render::Size ClientSize() override {
        if (!mStarted) {
            mStarted = true;
            mStart = Clock::now();
        }
        return mSdl.ClientSize();
    }
    std::uint64_t NativeWindowId() override { return mSdl.NativeWindowId(); }
    unsigned Dpi() override { return mSdl.Dpi(); }
    Render::WaitResult WaitEvent(Render::Event& event, int timeoutMs) override {
        return mSdl.WaitEvent(event, timeoutMs);
    }
    bool PointerShowing() override { return mSdl.PointerShowing(); }
    int ShowPointer(bool show) override { return mSdl.ShowPointer(show); }
    void SetPointerShape(bool arrow) override { mSdl.SetPointerShape(arrow); }
    bool CreateRenderer(bool accelerated, Render::RendererInfo& info) override {
        return mSdl.CreateRenderer(accelerated, info);
    }
    void DestroyRenderer() override { mSdl.DestroyRenderer(); }
    std::unique_ptr<Render::Texture> CreateTexture(Render::PixelFormat format, int width, int height) override {
        return mSdl.CreateTexture(format, width, height);
    }
    bool Clear(std::uint8_t red, std::uint8_t green, std::uint8_t blue) override { return mSdl.Clear(red, green, blue); }
    bool Draw(Render::Texture& texture, const Render::FRect& target) override {
        ++mDraws;
        return mSdl.Draw(texture, target);
    }
    bool FillRect(const Render::Rect& rect, Render::Colour colour) override { return mSdl.FillRect(rect, colour); }
    bool SetClip(const std::optional<Render::Rect>& clip) override { return mSdl.SetClip(clip); }
    bool Present() override {
        const auto swap = Clock::now();
        const bool presented = mSdl.Present();
        const auto end = Clock::now();
        const double ms = std::chrono::duration<double, std::milli>(end - mStart).count();
        {
            std::lock_guard lock(mMutex);
            // The picture, and the cursor over it when it is shown.
            if (mStarted && mDraws == mExpectedDraws) {
                mMillis.push_back(ms);
                mSwapMillis.push_back(std::chrono::duration<double, std::milli>(end - swap).count());
            }
            ++mPresents;
        }
        mStarted = false;
        mDraws = 0;
        mPresented.notify_all();
        return presented;
    }
    std::unique_ptr<Render::Font> OpenFont(const std::string& path, int pixelHeight) override {
        return mSdl.OpenFont(path, pixelHeight);
    }
    std::unique_ptr<Render::Texture> RenderText(Render::Font& font, const std::string& utf8, Render::Colour colour,
                                                Render::Size& size) override {
        return mSdl.RenderText(font, utf8, colour, size);
    }

    // Test thread.
    bool WaitPresents(int count) {
        std::unique_lock lock(mMutex);
        return mPresented.wait_for(lock, std::chrono::seconds(10), [&] { return mPresents >= count; });
    }
    int Presents() {
        std::lock_guard lock(mMutex);
        return mPresents;
    }
    std::vector<double> Millis() {
        std::lock_guard lock(mMutex);
        return mMillis;
    }
    // The renderer's present alone.
    std::vector<double> SwapMillis() {
        std::lock_guard lock(mMutex);
        return mSwapMillis;
    }
    void ExpectDraws(int draws) {
        std::lock_guard lock(mMutex);
        mExpectedDraws = draws;
    }

private:
    Render::SdlBackend mSdl;
    // Render thread only.
    bool mStarted = false;
    Clock::time_point mStart;
    int mDraws = 0;
    std::mutex mMutex;
    std::condition_variable mPresented;
    int mPresents = 0;
    int mExpectedDraws = 2;
    std::vector<double> mMillis;
    std::vector<double> mSwapMillis;
};

void UseTheTestDisplay() {
    for (const char* library : {"libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
        ::dlopen(library, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
    }
    TestSupport::SharedXvfb();
    static TestSupport::TempFolder folder{"pondrell-render-benchmark"};
    // Nothing listens there, so libdbus cannot start a session bus that outlives the run.
    const std::string bus = "unix:path=" + (folder / "no-bus").string();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
}

void BM_PresentFrameNv12WithCursor(benchmark::State& state) {
    UseTheTestDisplay();
    Render::SdlBackendOptions sdlOptions;
    sdlOptions.presentation = state.range(1) != 0 ? Render::SdlBackendOptions::Presentation::SharedMemory
                                                  : Render::SdlBackendOptions::Presentation::Sdl;
    auto backend = std::make_unique<TimingBackend>(sdlOptions);
    TimingBackend* timing = backend.get();
    ShareScreen::RenderWindowOptions options;
    options.backend = std::move(backend);
    options.startWait = std::chrono::seconds(30);
    ShareScreen::RenderWindow window(std::move(options));
    if (!window.Start(1920, 1080, L"Pondrell Screen")) {
        state.SkipWithError("render window did not start");
        return;
    }
    window.SetCursorImage(ShareScreen::Testing::HalfTransparentCursor(1, 32, 32));
    ShareScreen::ShareScreenCursorState at;
    at.sequence = 1;
    at.x = at.y = 0.5f;
    at.visible = state.range(0) != 0;
    timing->ExpectDraws(at.visible ? 2 : 1);
    window.SetCursorState(at);

    std::vector<std::uint8_t> picture(std::size_t{1920} * 1080 * 3 / 2, 128);
    std::uint8_t luma = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::fill(picture.begin(), picture.begin() + 1920 * 1080, ++luma);
        std::vector<std::uint8_t> copy = picture;
        const int presents = timing->Presents();
        state.ResumeTiming();
        window.QueueNv12Frame(std::move(copy), 1920, 1080, 1920);
        if (!timing->WaitPresents(presents + 1)) {
            state.SkipWithError("no present");
            break;
        }
    }
    window.Stop();
    Percentiles(state, timing->Millis());
    Percentiles(state, timing->SwapMillis(), "swap_");
}
// Arguments: the cursor shown (1) or hidden (0); SDL's GL renderer (0) or MIT-SHM (1).
// Through shared memory the present ends when the put is sent; the server's completion is
// awaited at the start of the next one.
BENCHMARK(BM_PresentFrameNv12WithCursor)
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    // Ten seconds of pictures each: a time limit made the fast path run 10,000 of them.
    ->Iterations(600);

// What the render thread does when the panel's text changes: the text, its measuring and
// wrapping, and the nine lines drawn into textures.
void BM_VideoInfoPanelRebuild(benchmark::State& state) {
    UseTheTestDisplay();
    const unsigned dpi = static_cast<unsigned>(state.range(0));
    Render::SdlBackend sdl;
    Render::RendererInfo info;
    if (!sdl.Initialize() || !sdl.CreateWindow("panel", {0, 0, 1920, 1080}) || !sdl.CreateRenderer(true, info)) {
        state.SkipWithError(sdl.LastError().c_str());
        return;
    }
    auto font = sdl.OpenFont("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf", ShareScreen::MulDiv(13, static_cast<int>(dpi), 96));
    if (!font) {
        state.SkipWithError("font");
        return;
    }
    ShareScreen::VideoInfo record;
    record.protocol = L"RTP (SRTP)";
    record.network = L"Wi-Fi";
    ShareScreen::VideoInfoTextCache cache;
    std::uint64_t sequence = 0;
    auto now = Clock::now();
    std::vector<double> millis;
    for (auto _ : state) {
        const auto start = Clock::now();
        // A new key-frame size forces the rebuild.
        record.keyFrameBytes = 80000 + sequence;
        now += std::chrono::milliseconds(16);
        const auto text = ShareScreen::FormatVideoInfoText(cache, ++sequence, 1920, 1080, record, now);
        const auto layout = ShareScreen::LayoutVideoInfoPanel(
            Platform::Text::WideToUtf8(text), 1920, 1080, dpi, font->LineSkip(),
            [&](const std::string& line) { return font->Width(line); });
        std::vector<std::unique_ptr<Render::Texture>> lines;
        for (const auto& line : layout.lines) {
            Render::Size size;
            lines.push_back(sdl.RenderText(*font, line, {245, 245, 245}, size));
        }
        benchmark::DoNotOptimize(lines);
        millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    font.reset();
    sdl.Shutdown();
    Percentiles(state, millis);
}
BENCHMARK(BM_VideoInfoPanelRebuild)->Arg(96)->Arg(144)->Unit(benchmark::kMillisecond);

}  // namespace
