// Decode throughput and per-picture latency of the receiver's decoder session on a 1080p
// libx264 stream at 20 Mbit/s, on two cores: the legacy road (H.264 decoder, pictures in
// memory) and the negotiated road (backend decoder into the renderer's textures).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <vector>

#include "Platform/Gpu/Device.h"
#include "ShareScreen/Picture/D3D11VideoFrame.h"
#include "ShareScreen/Codec/VideoDecoderSession.h"
#include "Support/PinToCores.h"
#include "Support/Video/VideoTestStreams.h"

namespace {

using namespace ShareScreen;

constexpr int kFrames = 120;

const std::vector<TestSupport::Bytes>& stream() {
    // Encoded once on first use and shared by both benchmarks, so the encoder's time stays out of
    // the measured loop.
    static const std::vector<TestSupport::Bytes> units = TestSupport::encodeDecodeBenchmarkStream(kFrames);
    return units;
}

double loadAverage() {
    std::ifstream file("/proc/loadavg");
    // Stays 0 when the file cannot be read. The first number in it is the one-minute load.
    double load = 0;
    file >> load;
    return load;
}

// Needs a sorted list with at least one entry. With 120 values, 95 percent picks index 120 * 95 /
// 100 = 114; the min keeps 100 percent on the last entry.
double percentile(const std::vector<double>& sorted, int percent) {
    return sorted[std::min(sorted.size() - 1, sorted.size() * static_cast<std::size_t>(percent) / 100)];
}

void sessionBenchmark(benchmark::State& state, bool negotiatedRoad) {
    // Fetched before the pinning, so the first encode is not held to two cores.
    const auto& units = stream();
    TestSupport::pinToFirstCores(2);
    const double loadBefore = loadAverage();
    VideoDecoderSession session;
    if (negotiatedRoad) {
        session.SetRendererDevice(
            std::make_shared<D3D11VideoDevice>(Platform::Gpu::Device::create(Platform::Gpu::DeviceOptions{})));
        VideoStreamConfiguration negotiated;
        negotiated.width = 1920;
        negotiated.height = 1080;
        session.SetNegotiatedFormat(negotiated, true);
    }
    std::vector<double> latenciesMs;
    std::uint64_t index = 0;
    std::uint64_t failures = 0;
    for (auto _ : state) {
        // Wraps to the first unit after the last one, while the same session keeps decoding.
        const auto& unit = units[index % units.size()];
        Nv12Frame picture;
        const auto start = std::chrono::steady_clock::now();
        const bool decoded = session.Decode(unit.data(), unit.size(), 1920, 1080, ShareScreenCodec::H264, picture, 0);
        latenciesMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        // Calls without a picture are counted, not treated as errors, and their latency stays in
        // the list.
        failures += decoded ? 0 : 1;
        benchmark::DoNotOptimize(picture);
        ++index;
    }
    std::sort(latenciesMs.begin(), latenciesMs.end());
    // Counts calls, including those reported under no_picture.
    state.counters["pictures_per_s"] = benchmark::Counter(static_cast<double>(index), benchmark::Counter::kIsRate);
    state.counters["p50_ms"] = percentile(latenciesMs, 50);
    state.counters["p95_ms"] = percentile(latenciesMs, 95);
    state.counters["p99_ms"] = percentile(latenciesMs, 99);
    state.counters["no_picture"] = static_cast<double>(failures);
    state.counters["load1_before"] = loadBefore;
    state.counters["load1_after"] = loadAverage();
}

void BM_SessionLegacyRoad(benchmark::State& state) {
    sessionBenchmark(state, false);
}
void BM_SessionNegotiatedRoadOnRendererDevice(benchmark::State& state) {
    sessionBenchmark(state, true);
}
// Rates and iteration counts go by wall time, since CPU time of the calling thread would leave out
// decoding done on other threads.
BENCHMARK(BM_SessionLegacyRoad)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SessionNegotiatedRoadOnRendererDevice)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
