#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "Platform/Gpu/Device.h"
#include "ShareScreen/Capture/CaptureOutput.h"
#include "ShareScreen/Capture/CursorFreeCapture.h"
#include "ShareScreen/Picture/D3D11VideoFrame.h"
#include "Support/X11/XvfbServer.h"

namespace {

// Times `read` after fresh drawing on the 1920x1080 screen each time (drawn outside the
// timing) and reports the median and 99th percentile. `read` says whether a picture came.
void timeReadsAfterDrawing(benchmark::State& state, const std::function<bool()>& read) {
    TestSupport::XTestClient client;
    std::vector<double> millis;
    unsigned long colour = 0x102030;
    for (auto _ : state) {
        state.PauseTiming();
        client.Fill(0, 0, 64, 64, colour++);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const bool pictured = read();
        millis.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (!pictured) {
            state.SkipWithError("no picture after drawing");
            break;
        }
    }
    if (!millis.empty()) {
        std::sort(millis.begin(), millis.end());
        state.counters["p50_ms"] = millis[millis.size() / 2];
        state.counters["p99_ms"] = millis[std::min(millis.size() - 1, millis.size() * 99 / 100)];
    }
}

// One picture of the screen with fresh damage each time.
void BM_CursorFreeCaptureTryGetFrame(benchmark::State& state) {
    TestSupport::SharedXvfb();
    auto device = Platform::Gpu::Device::create(Platform::Gpu::DeviceOptions{});
    ShareScreen::CursorFreeCapture capture;
    if (!capture.Start(device.get(), {"screen", {0, 0, 1920, 1080}})) {
        state.SkipWithError("capture did not start");
        return;
    }
    timeReadsAfterDrawing(state, [&] {
        std::shared_ptr<Platform::Gpu::Texture2D> texture;
        int width = 0, height = 0;
        const bool read = capture.TryGetFrame(texture, width, height);
        benchmark::DoNotOptimize(texture);
        return read && texture;
    });
}
BENCHMARK(BM_CursorFreeCaptureTryGetFrame)->Unit(benchmark::kMillisecond);

// One capture step of the session after drawing on the 1920x1080 screen: the picture read
// into memory at the session size (arguments: width, height), or with range 0 == 0 kept
// as a texture copy on the encoder's device.
void BM_CaptureOneFrame(benchmark::State& state) {
    TestSupport::SharedXvfb();
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    std::shared_ptr<ShareScreen::IGpuVideoDevice> device;
    if (width == 0) {
        device = std::make_shared<ShareScreen::D3D11VideoDevice>(
            Platform::Gpu::Device::create(Platform::Gpu::DeviceOptions{}));
    }
    ShareScreen::CaptureOutputState output;
    if (!output.OpenOutput("", device)) {
        state.SkipWithError("output did not open");
        return;
    }
    timeReadsAfterDrawing(state, [&] {
        ShareScreen::CaptureTick tick;
        const bool read =
            output.CaptureOneFrame(width == 0 ? 1920 : width, height == 0 ? 1080 : height, tick);
        benchmark::DoNotOptimize(tick);
        return read && tick.hasImage;
    });
}
BENCHMARK(BM_CaptureOneFrame)
    ->Args({0, 0})
    ->Args({1920, 1080})
    ->Args({1280, 720})
    ->Unit(benchmark::kMillisecond);

}  // namespace
