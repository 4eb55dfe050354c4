// Measures SendVideo → frame callback between two RTP sessions on [::1] over SRTP: 60
// pictures per second of 40 KB H.264. Reports the median and 99th percentile of the
// latency and the process's CPU time per picture (both sessions, all threads).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "SessionPair.h"

namespace Share::test {
namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr std::size_t kPictureBytes = 40000;
constexpr std::size_t kIndexOffset = 5;  // after the start code and the NAL header

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The picture's number in three non-zero bytes, so no start code appears.
void StampIndex(Bytes& picture, std::size_t offset, std::size_t index) {
    for (std::size_t i = 0; i < 3; ++i) {
        picture[offset + i] = static_cast<uint8_t>(index % 250 + 1);
        index /= 250;
    }
}

std::size_t ReadIndex(const Bytes& picture, std::size_t offset) {
    std::size_t index = 0;
    for (std::size_t i = 3; i-- > 0;) index = index * 250 + (picture[offset + i] - 1u);
    return index;
}

void BM_SessionSendToFrame(benchmark::State& state) {
    const auto pictures = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        std::vector<SteadyClock::time_point> sent(pictures);
        std::vector<double> latencyMs;
        latencyMs.reserve(pictures);
        std::mutex mutex;
        std::size_t arrived = 0;
        std::condition_variable allArrived;
        // The key picture's IDR slice starts after SPS (4 + 1 + 12) and PPS (4 + 1 + 4).
        const std::size_t keyIndexOffset = 17 + 9 + kIndexOffset;
        SessionPair pair(Codec::H264);  // after what its callback uses, so it ends first
        pair.receiver.session->SetFrameCallback([&](const Bytes& picture, bool randomAccess) {
            const auto now = SteadyClock::now();
            const std::size_t index = ReadIndex(picture, randomAccess ? keyIndexOffset : kIndexOffset);
            std::lock_guard lock(mutex);
            if (index < pictures) latencyMs.push_back(std::chrono::duration<double, std::milli>(now - sent[index]).count());
            if (++arrived == pictures) allArrived.notify_all();
        });
        if (!pair.Connect()) {
            state.SkipWithError("no connection");
            return;
        }
        pair.MarkPeerReady();

        std::vector<Bytes> framed;
        for (std::size_t i = 0; i < pictures; ++i) {
            const bool key = i == 0;
            Bytes picture = key ? KeyPicture(Codec::H264, kPictureBytes, 1) : DeltaPicture(Codec::H264, kPictureBytes, 2);
            StampIndex(picture, key ? keyIndexOffset : kIndexOffset, i);
            framed.push_back(Framed(Codec::H264, picture, key, static_cast<uint32_t>(i)));
        }
        const double cpuBefore = CpuSeconds();
        auto next = SteadyClock::now();
        for (std::size_t i = 0; i < pictures; ++i) {
            std::this_thread::sleep_until(next);
            next += std::chrono::microseconds(16667);
            {
                std::lock_guard lock(mutex);
                sent[i] = SteadyClock::now();
            }
            pair.sender.session->SendVideo(framed[i]);
        }
        std::unique_lock lock(mutex);
        allArrived.wait_for(lock, std::chrono::seconds(5), [&] { return arrived >= pictures; });
        const double cpu = CpuSeconds() - cpuBefore;
        if (latencyMs.empty()) {
            state.SkipWithError("no picture arrived");
            return;
        }
        std::sort(latencyMs.begin(), latencyMs.end());
        state.counters["pictures"] = static_cast<double>(latencyMs.size());
        state.counters["median_ms"] = latencyMs[latencyMs.size() / 2];
        state.counters["p99_ms"] = latencyMs[std::min(latencyMs.size() - 1, latencyMs.size() * 99 / 100)];
        state.counters["cpu_us_per_picture"] = cpu * 1e6 / static_cast<double>(pictures);
        lock.unlock();
        pair.receiver.session->SetFrameCallback({});
    }
}
BENCHMARK(BM_SessionSendToFrame)->Arg(300)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace Share::test
