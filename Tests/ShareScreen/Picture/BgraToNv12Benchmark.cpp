/*
 * Times the CPU and the GPU conversion of a 1920x1080 BGRA picture to NV12. Both benchmarks build
 * their input before the loop, so only the conversion call is sampled. Each call goes through a
 * recorder that keeps one duration per call and turns them into counters in its destructor, when
 * the benchmark function returns; the recorder holds the state by reference and must not outlive
 * it.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "Platform/Gpu/Device.h"
#include "ShareScreen/Picture/BgraToNv12.h"
#include "ShareScreen/Picture/D3D11VideoFrame.h"
#include "ShareScreen/Picture/GpuBgraToNv12.h"

// Conversion of one 1920x1080 picture. Pin the program to the CPUs a figure is quoted
// for (taskset); every benchmark reports the median and 99th percentile of its calls.
namespace {

namespace Gpu = Platform::Gpu;

std::vector<std::uint8_t> TextLikeBgra(int width, int height) {
    std::vector<std::uint8_t> bgra(static_cast<std::size_t>(width) * height * 4);
    for (std::size_t i = 0; i < bgra.size(); ++i) {
        // Bits 24 to 31 of the product become the byte, so neighbours differ widely while each run
        // sees the same picture: byte 0 is 0, byte 1 is 158.
        bgra[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 24);
    }
    return bgra;
}

class Percentiles {
public:
    explicit Percentiles(benchmark::State& state) : state_(state) {}
    ~Percentiles() {
        // Without this, a run with no samples would index an empty vector.
        if (millis_.empty()) {
            return;
        }
        std::sort(millis_.begin(), millis_.end());
        state_.counters["p50_ms"] = millis_[millis_.size() / 2];
        // With 200 samples the median is index 100 and the 99th percentile index 198; with 100 or
        // fewer the latter is simply the slowest call.
        state_.counters["p99_ms"] = millis_[std::min(millis_.size() - 1, millis_.size() * 99 / 100)];
    }
    template <typename Call>
    void Time(Call&& call) {
        const auto start = std::chrono::steady_clock::now();
        call();
        millis_.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }

private:
    benchmark::State& state_;
    std::vector<double> millis_;
};

void BM_ConvertBgraToNv12(benchmark::State& state) {
    const int width = 1920;
    const int height = 1080;
    const auto bgra = TextLikeBgra(width, height);
    Percentiles percentiles(state);
    for (auto _ : state) {
        // A new, empty frame per pass puts the allocation of its bytes inside the timed call and
        // their release outside it.
        ShareScreen::Nv12Frame out;
        percentiles.Time([&] {
            if (!ShareScreen::ConvertBgraToNv12(bgra.data(), width, height, width * 4, out)) {
                state.SkipWithError("conversion failed");
            }
        });
        benchmark::DoNotOptimize(out.bytes.data());
    }
}
BENCHMARK(BM_ConvertBgraToNv12)->Unit(benchmark::kMillisecond);

// Args: output width and height; the new output texture is part of every call.
void BM_GpuBgraToNv12(benchmark::State& state) {
    const auto device = Gpu::Device::create(Gpu::DeviceOptions{});
    Gpu::Texture2DDesc desc;
    desc.Width = 1920;
    desc.Height = 1080;
    desc.Format = Gpu::DXGI_FORMAT_B8G8R8A8_UNORM;
    std::shared_ptr<Gpu::Texture2D> texture;
    const auto bgra = TextLikeBgra(1920, 1080);
    if (device->CreateTexture2D(desc, bgra.data(), &texture) != Gpu::S_OK) {
        state.SkipWithError("no input texture");
        return;
    }
    const auto input = std::make_shared<ShareScreen::D3D11VideoFrame>(texture);
    const auto converter = ShareScreen::CreateGpuBgraToNv12();
    Percentiles percentiles(state);
    for (auto _ : state) {
        std::shared_ptr<ShareScreen::IGpuVideoFrame> output;
        percentiles.Time([&] {
            if (!converter->Convert(input, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                                    output)) {
                state.SkipWithError(converter->LastError().c_str());
            }
        });
        benchmark::DoNotOptimize(output.get());
    }
}
BENCHMARK(BM_GpuBgraToNv12)->Args({1920, 1080})->Args({1280, 720})->Unit(benchmark::kMillisecond);

}  // namespace
