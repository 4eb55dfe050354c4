// Measures sendFrame → onFrame on [::1] between two peer connections over SRTP: 60
// pictures per second of 40 KB H.264 for 10 s. Reports the median and 99th percentile of
// the latency and the process's CPU time per picture.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "PeerPair.h"

namespace rtc::test {
namespace {

using Clock = std::chrono::steady_clock;

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

binary Picture(std::size_t size) {
    binary data{std::byte{0}, std::byte{0}, std::byte{0}, std::byte{1}, std::byte{0x41}};
    for (std::size_t i = 0; i < size; ++i) data.push_back(static_cast<std::byte>(i % 251 + 1));
    return data;
}

void BM_PeerSendToFrame(benchmark::State& state) {
    const auto pictures = static_cast<std::size_t>(state.range(0));
    constexpr uint32_t kTicksPerPicture = 1500;  // 90 kHz at 60 pictures per second
    for (auto _ : state) {
        // Declared before the peers, so that they outlive the receiver's frame callback,
        // which runs on the peer's own thread until the peer is destroyed.
        std::vector<Clock::time_point> sent(pictures);
        std::vector<double> latencyMs;
        latencyMs.reserve(pictures);
        std::mutex mutex;
        std::condition_variable arrived;
        Peer sender("::1", true);
        Peer receiver("::1", false);
        receiver.keepFrames = false;
        receiver.onFrame = [&](uint32_t timestamp) {
            const auto now = Clock::now();
            const std::size_t index = timestamp / kTicksPerPicture;
            std::lock_guard lock(mutex);
            if (index < pictures) {
                latencyMs.push_back(std::chrono::duration<double, std::milli>(now - sent[index]).count());
            }
            arrived.notify_all();
        };
        if (!Negotiate(sender, receiver) || !receiver.log.waitState(PeerConnection::State::Connected) ||
            !sender.log.waitState(PeerConnection::State::Connected)) {
            state.SkipWithError("no connection");
            return;
        }
        const binary picture = Picture(40000);
        const double cpuBefore = CpuSeconds();
        auto next = Clock::now();
        for (std::size_t i = 0; i < pictures; ++i) {
            std::this_thread::sleep_until(next);
            next += std::chrono::microseconds(16667);
            {
                std::lock_guard lock(mutex);
                sent[i] = Clock::now();
            }
            sender.track->sendFrame(picture, FrameInfo(static_cast<uint32_t>(i) * kTicksPerPicture));
        }
        // The receiver counts a frame before this callback has timed it: wait for the timings.
        std::unique_lock lock(mutex);
        arrived.wait_for(lock, PeerLog::kWait, [&] { return latencyMs.size() >= pictures; });
        const double cpu = CpuSeconds() - cpuBefore;
        std::sort(latencyMs.begin(), latencyMs.end());
        if (latencyMs.empty()) {
            state.SkipWithError("no picture arrived");
            return;
        }
        state.counters["pictures"] = static_cast<double>(latencyMs.size());
        state.counters["median_ms"] = latencyMs[latencyMs.size() / 2];
        state.counters["p99_ms"] = latencyMs[std::min(latencyMs.size() - 1, latencyMs.size() * 99 / 100)];
        state.counters["cpu_us_per_picture"] = cpu * 1e6 / static_cast<double>(pictures);
    }
}
BENCHMARK(BM_PeerSendToFrame)->Arg(600)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace rtc::test
