// How long the capability probes keep their caller waiting on this machine's own
// engines: loading a built-in stream, the 4K H.264 decode probe, the encode probe at
// 1920x1080 for H.264 and HEVC, and a whole six-format pass answered from the cache.
#include <benchmark/benchmark.h>

#include "Platform/Gpu/DeviceOptions.h"
#include "Platform/Media/Transforms/SystemTransforms.h"
#include "VideoBackend/Probe/HardwareProbes.h"
#include "VideoBackend/Color/NativeSize.h"
#include "VideoBackend/Probe/ProbeRunner.h"

// The HEVC encode probe runs libx265, which keeps some frame-filter buffers after
// x265_encoder_close; they are the library's, so LeakSanitizer is told to skip them.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n";
}

namespace {

using namespace VideoBackend;
using namespace VideoBackend::windows::video;
using Platform::Media::AccelerationPolicy;

struct PlatformEngines {
    Platform::Media::ScopedTransformRegistry registry{
        Platform::Media::MakeSystemTransformRegistry(AccelerationPolicy::PlatformEngines)};
    Platform::Gpu::ScopedDeviceOptions device{
        Platform::Gpu::DeviceOptions::forPolicy(AccelerationPolicy::PlatformEngines)};
};

void LoadFixture(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(loadProbeFixture({"h265", "main444", ChromaFormat::Chroma444}));
    }
}
BENCHMARK(LoadFixture);

void DecodeProbeH264At4K(benchmark::State& state) {
    const PlatformEngines platform;
    for (auto _ : state) {
        benchmark::DoNotOptimize(probeDecoderFormat({"h264", "main", ChromaFormat::Chroma420}, {}));
    }
}
BENCHMARK(DecodeProbeH264At4K)->Unit(benchmark::kMillisecond);

void EncodeProbeAt1080p(benchmark::State& state, const VideoFormat& format) {
    const PlatformEngines platform;
    for (auto _ : state) {
        probeEncoderFormat(format, packNativeSize(1920, 1080), {});
    }
}
BENCHMARK_CAPTURE(EncodeProbeAt1080p, H264, VideoFormat{"h264", "main", ChromaFormat::Chroma420})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(EncodeProbeAt1080p, Hevc, VideoFormat{"h265", "main", ChromaFormat::Chroma420})
    ->Unit(benchmark::kMillisecond);

void CachedSixFormatPass(benchmark::State& state) {
    ProbeCache cache;
    const ProbeOperations passing{[](const VideoFormat&, std::uint64_t, std::stop_token) {},
                                  [](const VideoFormat&, std::stop_token) -> std::uint64_t { return 0; }};
    runHardwareProbes(true, packNativeSize(1920, 1080), {}, {}, cache, passing);
    for (auto _ : state) {
        benchmark::DoNotOptimize(runHardwareProbes(true, packNativeSize(1920, 1080), {}, {}, cache, passing));
    }
}
BENCHMARK(CachedSixFormatPass);

}  // namespace
