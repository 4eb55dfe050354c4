// One second of a 20 Mbit/s 1080p60 H.264 stream: 60 access units, 2.5 MB in all, the
// first a 300 KB IDR with its parameter sets. Packetized, then depacketized.
#include <benchmark/benchmark.h>

#include "Rtc/Media/NalUnitDepacketizer.h"
#include "Rtc/Media/NalUnitPacketizer.h"

namespace {

// Builds a list of access units once, then in each iteration passes them one by one through the
// packetizer and straight into the depacketizer. One message list carries the data: it holds the
// unit, then its RTP packets, then the rebuilt frame. The timestamp and both counters live outside
// the loop, so they run on across iterations and the closing check compares totals.
constexpr std::size_t kSecondBytes = 2500000;
constexpr std::size_t kIdrBytes = 300000;
constexpr std::size_t kPictures = 60;

// bodyBytes counts the NAL header byte but not the 4-byte start code. An IDR unit also gets two
// small parameter sets, so it comes to 300038 bytes.
rtc::binary Unit(std::size_t bodyBytes, bool idr) {
    rtc::binary unit;
    auto addNal = [&](uint8_t header, std::size_t size) {
        for (uint8_t b : {0, 0, 0, 1, static_cast<int>(header)}) unit.push_back(std::byte{b});
        // OR-ing in 0x10 keeps zero out of the body, so no start code can appear inside it.
        for (std::size_t i = 1; i < size; ++i) unit.push_back(static_cast<std::byte>((i * 131) | 0x10));
    };
    if (idr) {
        addNal(0x67, 20);
        addNal(0x68, 6);
    }
    addNal(idr ? 0x65 : 0x41, bodyBytes);
    return unit;
}

std::vector<rtc::binary> OneSecond() {
    std::vector<rtc::binary> units{Unit(kIdrBytes, true)};
    // 2200000 / 59 gives 37288 bytes; the division drops the last 8.
    const std::size_t perPicture = (kSecondBytes - kIdrBytes) / (kPictures - 1);
    while (units.size() < kPictures) units.push_back(Unit(perPicture, false));
    return units;
}

void PacketizeAndDepacketizeOneSecond(benchmark::State& state) {
    const auto units = OneSecond();
    auto config = std::make_shared<rtc::RtpPacketizationConfig>(0x5EED, "pondrell-screen-video", 96, 90000);
    auto packetizer = std::make_shared<rtc::H264RtpPacketizer>(rtc::NalUnit::Separator::LongStartSequence, config);
    auto depacketizer = std::make_shared<rtc::H264RtpDepacketizer>(rtc::NalUnit::Separator::LongStartSequence);
    uint32_t timestamp = 0;
    std::size_t packets = 0, frames = 0;
    for (auto _ : state) {
        for (const auto& unit : units) {
            // At 90 kHz and 60 pictures a second, one picture lasts 1500 ticks.
            rtc::message_vector messages{rtc::make_message(unit, rtc::Message::Binary,
                                                           std::make_shared<rtc::FrameInfo>(timestamp += 1500))};
            packetizer->outgoing(messages, nullptr);
            packets += messages.size();
            depacketizer->incoming(messages, nullptr);
            frames += messages.size();
        }
    }
    if (frames != kPictures * state.iterations()) state.SkipWithError("a picture was lost");
    state.counters["packets"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kAvgIterations);
    // The inverted rate gives seconds per packet.
    state.counters["perPacket"] =
        benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSecondBytes));
}
BENCHMARK(PacketizeAndDepacketizeOneSecond)->Unit(benchmark::kMillisecond);

}  // namespace
