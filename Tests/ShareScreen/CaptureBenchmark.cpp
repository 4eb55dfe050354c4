/*
 * Times how long CursorFreeCapture takes to hand over a picture after the screen has changed. Each
 * iteration also takes its own sample with steady_clock, because percentiles need the single times
 * and not the library's total.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "Platform/Gpu/Device.h"
#include "ShareScreen/CursorFreeCapture.h"
#include "Support/XvfbServer.h"

namespace {

// One picture of a 1920x1080 screen with fresh damage each time, drawn outside the
// timing. Reports the median and 99th percentile of the reads.
void BM_CursorFreeCaptureTryGetFrame(benchmark::State& state) {
    TestSupport::SharedXvfb();
    TestSupport::XTestClient client;
    auto device = Platform::Gpu::Device::create(Platform::Gpu::DeviceOptions{});
    ShareScreen::CursorFreeCapture capture;
    if (!capture.Start(device.get(), {"screen", {0, 0, 1920, 1080}})) {
        // SkipWithError only marks the run as failed; the function has to be left by hand, as does
        // the loop below.
        state.SkipWithError("capture did not start");
        return;
    }
    std::vector<double> millis;
    unsigned long colour = 0x102030;
    for (auto _ : state) {
        state.PauseTiming();
        client.Fill(0, 0, 64, 64, colour++);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        // Released at the end of the iteration, so that cost is in the library's time but not in
        // the sample.
        std::shared_ptr<Platform::Gpu::Texture2D> texture;
        int width = 0, height = 0;
        const bool read = capture.TryGetFrame(texture, width, height);
        millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (!read || !texture) {
            state.SkipWithError("no picture after drawing");
            break;
        }
        benchmark::DoNotOptimize(texture);
    }
    if (!millis.empty()) {
        std::sort(millis.begin(), millis.end());
        state.counters["p50_ms"] = millis[millis.size() / 2];
        // The index is a whole number: 200 samples give 198, a single one gives 0.
        state.counters["p99_ms"] = millis[std::min(millis.size() - 1, millis.size() * 99 / 100)];
    }
}
BENCHMARK(BM_CursorFreeCaptureTryGetFrame)->Unit(benchmark::kMillisecond);

}  // namespace
