// Encoder throughput and per-picture latency at 1080p60 with the low-latency settings,
// one picture in and one out, on two cores with two encoder threads.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "Platform/Media/Transforms/SystemTransforms.h"
#include "VideoBackend/Mf/MfEncoder.h"
#include "VideoBackend/Color/NativeSize.h"

namespace {

using namespace VideoBackend;
using namespace VideoBackend::windows::video;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::uint32_t kFps = 60;
// The pictures are built before timing starts and then reused in a cycle, so generating them does
// not count towards the latency.
constexpr int kDistinctPictures = 30;

// Moving content: a diagonal pattern that shifts every picture plus a sliding block.
std::vector<std::uint8_t> movingNv12(std::uint32_t index) {
    // NV12 takes 1.5 bytes per pixel, here 3,110,400 bytes. The fill value 128 remains in every
    // second chroma byte, because the chroma loop below writes only the first of each pair.
    std::vector<std::uint8_t> picture(std::size_t{kWidth} * kHeight * 3 / 2, 128);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            const std::uint32_t pattern = ((x + 5 * index) ^ (y * 3 + 7 * index)) & 0xFF;
            // The width holds 30 columns of 64 pixels. The block moves two columns per picture, so
            // picture 14 has it in column 28 and picture 15 back in column 0.
            const bool block = x / 64 == (index * 2) % 30 && y / 64 < 10;
            // The pattern's 0 to 255 is scaled to 16 to 216, which keeps it below the block's 235.
            picture[std::size_t{y} * kWidth + x] = static_cast<std::uint8_t>(block ? 235 : 16 + pattern * 200 / 255);
        }
    }
    for (std::size_t i = std::size_t{kWidth} * kHeight; i < picture.size(); i += 2) {
        picture[i] = static_cast<std::uint8_t>(96 + (i / 2 + index * 9) % 64);
    }
    return picture;
}

void pinToTwoCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(0, &set);
    CPU_SET(1, &set);
    sched_setaffinity(0, sizeof set, &set);
}

void BM_MfEncoderLibx264At1080p60(benchmark::State& state) {
    // Threads inherit the affinity of the thread that creates them, so pinning has to come before
    // the encoder starts its own.
    pinToTwoCores();
    auto registry = std::make_shared<Platform::Media::TransformRegistry>();
    registry->Register(Platform::Media::Libx264EncoderEntry(Platform::Media::MFT_ENUM_FLAG_HARDWARE, 2));
    Platform::Media::ScopedTransformRegistry scope(registry);
    MfEncoder encoder(packNativeSize(kWidth, kHeight), AccelerationMode::HardwareOnly, {}, kFps, true,
                      VideoFormat{"h264", "main", ChromaFormat::Chroma420});
    encoder.setMeanBitrate(20'000'000);
    std::vector<std::vector<std::uint8_t>> pictures;
    for (int i = 0; i < kDistinctPictures; ++i) {
        pictures.push_back(movingNv12(static_cast<std::uint32_t>(i)));
    }
    std::vector<double> latenciesMs;
    std::uint64_t index = 0;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // Multiplying before dividing keeps rounding from adding up: picture 1 is at 16,666,666 ns
        // and picture 60 at exactly one second.
        const AccessUnit unit =
            encoder.encode(pictures[index % kDistinctPictures], index * 1'000'000'000 / kFps, {}, false);
        latenciesMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        bytes += unit.data.size();
        ++index;
    }
    // The percentiles below index into sorted samples: with 200 of them, the median is element 100
    // and the p99 element 198.
    std::sort(latenciesMs.begin(), latenciesMs.end());
    state.counters["pictures_per_s"] = benchmark::Counter(static_cast<double>(index), benchmark::Counter::kIsRate);
    state.counters["median_ms"] = latenciesMs[latenciesMs.size() / 2];
    state.counters["p99_ms"] = latenciesMs[std::min(latenciesMs.size() - 1, latenciesMs.size() * 99 / 100)];
    // Scales the mean picture size to 60 pictures per second, however fast the loop ran. A mean of
    // 41,667 bytes gives about 20 Mbit/s.
    state.counters["bits_per_s_at_60"] = static_cast<double>(bytes) * 8 * kFps / static_cast<double>(index);
}
// Wall time is the measure because the encoder threads' work does not show in the CPU time of the
// benchmark thread.
BENCHMARK(BM_MfEncoderLibx264At1080p60)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
