// Access-unit parsing speed over a 1080p stream with moving content.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "Support/Video/VideoTestStreams.h"
#include "VideoBackend/Bitstream/AccessUnitParser.h"

namespace {

using TestSupport::Bytes;
using namespace VideoBackend::videoNegotiation;

// The stream is encoded once, on the first call, and the same units are handed out after that. The
// benchmark calls this before its timed loop, so encoding is not measured.
const std::vector<Bytes>& hevc1080p() {
    static const std::vector<Bytes> units = [] {
        TestSupport::StreamOptions options;
        options.width = 1920;
        options.height = 1080;
        options.frames = 36;
        options.forceKeyFrames = {12, 24};
        // Closed groups of pictures: nothing after a key frame refers to pictures before it.
        options.params = "open-gop=0";
        options.bitRate = 20'000'000;  // the share default
        return TestSupport::encodeStream(options);
    }();
    return units;
}

const std::vector<Bytes>& h2641080p() {
    static const std::vector<Bytes> units = [] {
        TestSupport::StreamOptions options;
        options.codec = "h264";
        options.preset = "superfast";
        options.profile = "main";
        options.width = 1920;
        options.height = 1080;
        options.frames = 36;
        options.forceKeyFrames = {12, 24};
        options.bitRate = 20'000'000;  // the share default
        return TestSupport::encodeStream(options);
    }();
    return units;
}

void BM_ParseAccessUnitIrapHevc1080p(benchmark::State& state) {
    const std::vector<Bytes>& units = hevc1080p();
    std::int64_t bytes = 0;
    // Starts empty and takes the parameter sets of the first unit that yields any. Later units,
    // and later rounds of the timed loop, are parsed with these sets at hand.
    Bytes kept;
    for (auto _ : state) {
        for (const Bytes& unit : units) {
            const auto parsed = parseAccessUnitIrap(unit, "h265", kept);
            if (!parsed.parameterSets.empty() && kept.empty()) {
                kept = parsed.parameterSets;
            }
            // Keeps the compiler from dropping a parse whose result is otherwise unused.
            benchmark::DoNotOptimize(parsed.data.data());
            bytes += static_cast<std::int64_t>(unit.size());
        }
    }
    // The sum runs over all rounds, as the library divides it by the total time to report
    // throughput.
    state.SetBytesProcessed(bytes);
    state.counters["units"] = static_cast<double>(units.size());
}
BENCHMARK(BM_ParseAccessUnitIrapHevc1080p);

// "h264" goes through the H.264 normalisation.
void BM_ParseAccessUnitH264_1080p(benchmark::State& state) {
    const std::vector<Bytes>& units = h2641080p();
    std::int64_t bytes = 0;
    for (auto _ : state) {
        for (const Bytes& unit : units) {
            // No parameter sets are carried from unit to unit here, unlike in the HEVC run, so
            // each call stands on its own input.
            const auto parsed = parseAccessUnit(unit, "h264", {}, true);
            benchmark::DoNotOptimize(parsed.data.data());
            bytes += static_cast<std::int64_t>(unit.size());
        }
    }
    state.SetBytesProcessed(bytes);
    state.counters["units"] = static_cast<double>(units.size());
}
BENCHMARK(BM_ParseAccessUnitH264_1080p);

}  // namespace
