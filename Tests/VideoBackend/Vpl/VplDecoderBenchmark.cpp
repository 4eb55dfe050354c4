// Per-picture cost of the oneVPL decoder over the test dispatcher at 1080p 4:2:0: GPU
// pictures (leased, no copy) and system-memory pictures (one packed copy each). Both
// include the dispatcher's own libavcodec decode and packing, which dominate.
#include <benchmark/benchmark.h>

#include <chrono>
#include <stop_token>
#include <vector>

#include "FakeDispatcher.h"
#include "FakeVplTextures.h"
#include "Support/Video/VideoTestStreams.h"
#include "VideoBackend/Bitstream/AccessUnitParser.h"
#include "VideoBackend/Vpl/VplDecoder.h"

namespace {

using namespace VideoBackend::windows::video;
using TestSupport::Bytes;

constexpr int kFrames = 30;
constexpr std::uint64_t kFrameNs = 16'666'667;

// The function-local static encodes the 30 pictures on the first call and hands the same units to
// both benchmarks. The call sits before the timed loop, so encoding stays out of the measurement.
const std::vector<Bytes>& stream() {
    static const std::vector<Bytes> units = [] {
        TestSupport::StreamOptions options;
        options.width = 1920;
        options.height = 1080;
        options.frames = kFrames;
        options.bitRate = 20'000'000;
        options.params = "open-gop=0";
        return TestSupport::encodeStream(options);
    }();
    return units;
}

void decodeThroughVpl(benchmark::State& state, bool gpu) {
    const auto& units = stream();
    VplTest::FakeDispatcher fake("benchmark");
    VplTest::FakeVplTextures textures(fake.control());
    fake.add(VplTest::intelHardware("Intel GPU"));
    const Bytes sets = VideoBackend::videoNegotiation::parseAccessUnitIrap(units[0], "h265").parameterSets;
    auto device = gpu ? Platform::Gpu::Device::create(Platform::Gpu::DeviceOptions{}) : nullptr;
    VplDecoder decoder(sets, nullptr, gpu, device);
    // Timestamps keep rising across iterations, because the decoder refuses an input whose tick
    // equals one still pending. The first picture gets 16,666,667 ns.
    std::uint64_t timestamp = 0;
    for (auto _ : state) {
        for (const Bytes& unit : units) {
            auto picture = decoder.decode(unit, timestamp += kFrameNs);
            benchmark::DoNotOptimize(picture);
        }
        // The drain collects pictures still held and leaves the decoder waiting for a key picture,
        // which the next pass supplies with unit 0. Its cost is part of the measured time.
        decoder.drain(std::stop_token{}, std::chrono::steady_clock::now() + std::chrono::seconds(2));
    }
    // One iteration decodes the whole stream, so 10 iterations count as 300 items and the reported
    // rate is in pictures, not passes.
    state.SetItemsProcessed(state.iterations() * kFrames);
}

void BM_VplDecodeGpuPictures(benchmark::State& state) { decodeThroughVpl(state, true); }
void BM_VplDecodeSystemMemory(benchmark::State& state) { decodeThroughVpl(state, false); }

BENCHMARK(BM_VplDecodeGpuPictures)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VplDecodeSystemMemory)->Unit(benchmark::kMillisecond);

}  // namespace
