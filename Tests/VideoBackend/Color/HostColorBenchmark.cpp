// Measures the host colour converter's BGRA to YUV conversion.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <vector>

#include "VideoBackend/Color/HostColorConverter.h"
#include "VideoBackend/Color/NativeSize.h"

namespace VideoBackend::windows::video {
namespace {

// One core: the process is pinned to the CPU it starts on, and libswscale runs
// single-threaded.
void pinToOneCpu() {
    const int cpu = sched_getcpu();
    if (cpu < 0) {
        return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// BGRA to NV12 at the same size ("identity"): upload, video-processor blit, read-back.
void BM_HostColorConvertBgraToNv12(benchmark::State& state) {
    pinToOneCpu();
    const auto width = static_cast<std::uint32_t>(state.range(0));
    const auto height = static_cast<std::uint32_t>(state.range(1));
    HostColorConverter converter(packNativeSize(width, height), packNativeSize(width, height), {}, nullptr, 0, 0,
                                 ChromaFormat::Chroma420);
    std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
    }
    for (auto _ : state) {
        Nv12Image picture = converter.convertBgra(pixels, 0);
        benchmark::DoNotOptimize(picture.pixels.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HostColorConvertBgraToNv12)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace VideoBackend::windows::video
