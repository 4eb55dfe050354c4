// Decode throughput and per-picture latency of a 1080p libx264 stream at 20 Mbit/s, on
// two cores: hardware class with GPU pictures, with read-back to memory, and software.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "Platform/Media/Transforms/SystemTransforms.h"
#include "Support/PinToCores.h"
#include "Support/Video/VideoTestStreams.h"
#include "VideoBackend/Bitstream/H264AccessUnit.h"
#include "VideoBackend/Mf/H264Decoder.h"

namespace {

using namespace VideoBackend::windows::video;

// Measures H.264 decoding in three set-ups that share one routine. The encoded stream is built
// once and reused; each run then pins the cores, installs the system transforms, configures a
// decoder and times single decode calls. Those times become the median and 99th percentile
// counters, beside the overall rate.
constexpr int kFrames = 120;

const std::vector<TestSupport::Bytes>& stream() {
    // The function-local static encodes on the first call, so later runs reuse the units.
    static const std::vector<TestSupport::Bytes> units = TestSupport::encodeDecodeBenchmarkStream(kFrames);
    return units;
}

void decodeBenchmark(benchmark::State& state, AccelerationMode mode, DecoderOutput output) {
    // Fetched before pinning and before the timed loop, so the first encode is neither measured
    // nor held to two cores.
    const auto& units = stream();
    TestSupport::pinToFirstCores(2);
    // Declared before the decoder, so it is destroyed after it.
    Platform::Media::ScopedTransformRegistry scope(
        Platform::Media::MakeSystemTransformRegistry(Platform::Media::AccelerationPolicy::PlatformEngines));
    H264Decoder::Impl decoder(nullptr, mode, nullptr, output, nullptr);
    decoder.configure(normalizeH264AccessUnit(units[0]).parameterSets);
    std::vector<double> latenciesMs;
    std::uint64_t index = 0;
    for (auto _ : state) {
        // After the last unit the stream starts over while index keeps growing: picture 120
        // decodes unit 0 again with timestamp 120 * 16,666,666, so time never runs backwards.
        const auto& unit = units[index % units.size()];
        const auto start = std::chrono::steady_clock::now();
        auto picture = decoder.decode(unit, index * 16'666'666);
        latenciesMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        benchmark::DoNotOptimize(picture);
        ++index;
    }
    // The percentile lookups below need sorted values; with 200 samples they read entries 100 and
    // 198.
    std::sort(latenciesMs.begin(), latenciesMs.end());
    state.counters["pictures_per_s"] = benchmark::Counter(static_cast<double>(index), benchmark::Counter::kIsRate);
    state.counters["median_ms"] = latenciesMs[latenciesMs.size() / 2];
    state.counters["p99_ms"] = latenciesMs[std::min(latenciesMs.size() - 1, latenciesMs.size() * 99 / 100)];
}

void BM_DecodeHardwareGpuOutput(benchmark::State& state) {
    decodeBenchmark(state, AccelerationMode::HardwareOnly, DecoderOutput::Gpu);
}
void BM_DecodeHardwareReadBack(benchmark::State& state) {
    decodeBenchmark(state, AccelerationMode::HardwareOnly, DecoderOutput::SystemMemory);
}
void BM_DecodeSoftware(benchmark::State& state) {
    decodeBenchmark(state, AccelerationMode::SoftwareOnly, DecoderOutput::SystemMemory);
}
// Rates use wall time, since the CPU time of the calling thread would miss work done on other
// threads.
BENCHMARK(BM_DecodeHardwareGpuOutput)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeHardwareReadBack)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeSoftware)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
