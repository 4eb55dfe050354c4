// What the receiver spends reading each arriving picture before it queues it for the
// decoder (key frame, parameter sets, frame marker), on a 1080p libx264 stream at 20 Mbit/s
// whose pictures each carry a frame marker.
#include <benchmark/benchmark.h>

#include <vector>

#include "Protocol/Timing/FrameMarker.h"
#include "ShareScreen/Codec/Parsing/PictureInspection.h"
#include "Support/Video/VideoTestStreams.h"

namespace {

using namespace ShareScreen;

constexpr int kFrames = 120;

const std::vector<TestSupport::Bytes>& stream() {
    static const std::vector<TestSupport::Bytes> units = [] {
        std::vector<TestSupport::Bytes> marked = TestSupport::encodeDecodeBenchmarkStream(kFrames);
        std::uint64_t value = 1'000'000;
        for (auto& unit : marked) InsertFrameMarker(ShareScreenCodec::H264, value++, unit);
        return marked;
    }();
    return units;
}

void inspectOnce(benchmark::State& state) {
    const auto& units = stream();
    std::size_t index = 0;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        const auto& unit = units[index++ % units.size()];
        MediaFrameHeader header;
        header.codec = static_cast<std::uint32_t>(ShareScreenCodec::H264);
        const ReceivedPicture picture = InspectPicture(ShareScreenCodec::H264, unit.data(), unit.size());
        benchmark::DoNotOptimize(IsKeyFramePicture(header, picture, unit.data(), unit.size()));
        benchmark::DoNotOptimize(picture.frameMarker);
        bytes += unit.size();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(inspectOnce)->Unit(benchmark::kMicrosecond);

}  // namespace
