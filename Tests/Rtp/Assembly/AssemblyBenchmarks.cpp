// A steady stream of complete 40 KB H.264 pictures through the picture assembly, the
// packets made beforehand. Reports the cost per packet and the heap allocations per
// packet made inside incoming() after warm-up (counted by the replaced operator new).
#include <benchmark/benchmark.h>

#include "AllocationCounter.h"
#include "Rtc/Media/NalUnitPacketizer.h"
#include "Rtp/Assembly/VideoPacketAssembly.h"

namespace {

constexpr std::size_t kPictureBytes = 40000;
constexpr std::size_t kPictures = 64;

// kPictures pictures of packets; the benchmark rewrites their sequence numbers and
// timestamps in place as it goes round.
std::vector<rtc::message_vector> MakePictures() {
    auto config = std::make_shared<rtc::RtpPacketizationConfig>(1, "c", 96, 90000);
    rtc::H264RtpPacketizer packetizer(rtc::NalUnit::Separator::LongStartSequence, config);
    rtc::binary unit{std::byte{0}, std::byte{0}, std::byte{0}, std::byte{1}, std::byte{0x41}};
    unit.resize(kPictureBytes, std::byte{0x55});
    std::vector<rtc::message_vector> pictures;
    for (std::size_t i = 0; i < kPictures; ++i) {
        rtc::message_vector messages{rtc::make_message(unit, rtc::Message::Binary, std::make_shared<rtc::FrameInfo>(0))};
        packetizer.outgoing(messages, nullptr);
        pictures.push_back(std::move(messages));
    }
    return pictures;
}

void Stamp(rtc::Message& packet, uint16_t sequence, uint32_t timestamp) {
    packet[2] = static_cast<std::byte>(sequence >> 8);
    packet[3] = static_cast<std::byte>(sequence);
    for (int i = 0; i < 4; ++i) packet[4 + i] = static_cast<std::byte>(timestamp >> (24 - 8 * i));
}

void CompletePictures(benchmark::State& state) {
    auto pictures = MakePictures();
    std::chrono::steady_clock::time_point now{};
    auto assembly = std::make_shared<Share::VideoPacketAssembly>(false, [] {}, [&] { return now; },
                                                                 [](const std::string&) {});
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    rtc::message_vector call;
    call.reserve(4);
    std::size_t released = 0, packets = 0;
    uint64_t allocations = 0;
    auto deliverAll = [&](bool count) {
        for (auto& picture : pictures) {
            timestamp += 1500;
            now += std::chrono::milliseconds(16);
            for (auto& packet : picture) {
                Stamp(*packet, sequence++, timestamp);
                call.clear();
                call.push_back(packet);
                const uint64_t before = AllocationCount();
                assembly->incoming(call, nullptr);
                if (count) {
                    allocations += AllocationCount() - before;
                    ++packets;
                    released += call.size();
                }
            }
        }
    };
    deliverAll(false);  // warm-up: pictures, tables and the output list reach their size
    for (auto _ : state) deliverAll(true);
    if (released != packets) state.SkipWithError("a packet was not released");
    state.counters["allocsPerPacket"] =
        benchmark::Counter(packets ? static_cast<double>(allocations) / static_cast<double>(packets) : 0.0);
    state.counters["perPacket"] =
        benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(CompletePictures)->Unit(benchmark::kMicrosecond);

}  // namespace
