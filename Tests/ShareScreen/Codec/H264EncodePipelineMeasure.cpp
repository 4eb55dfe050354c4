// Measures the sender's encode stage on this machine: a 1920x1080x24 Xvfb of its own
// changes 60 times a second, the capture session reads it on the encoder's device,
// and an encode thread converts each picture with the GPU converter and encodes it at
// 20 Mbit/s. Latency runs from the capture thread handing a picture over to the access
// unit's return. The memory path (CPU conversion, then NV12 bytes) is measured after it
// on the same pictures. The second argument pins the program (not its X server) to the
// CPUs the figures are for:
//     H264EncodePipelineMeasure [seconds] [cpu,cpu,...]
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Gpu/Device.h"
#include "Platform/Media/Transforms/SystemTransforms.h"
#include "Platform/Media/Transforms/TransformRegistry.h"
#include "ShareScreen/Picture/BgraToNv12.h"
#include "ShareScreen/Capture/DesktopDuplicationCapture.h"
#include "ShareScreen/Picture/D3D11VideoFrame.h"
#include "ShareScreen/Picture/GpuBgraToNv12.h"
#include "ShareScreen/Codec/H264Encoder.h"
#include "Support/X11/PreparedScreens.h"
#include "Support/X11/XvfbServer.h"

namespace {

namespace Gpu = Platform::Gpu;
namespace Media = Platform::Media;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kPreparedFrames = 8;
constexpr int kEncoderThreads = 2;
constexpr auto kFrameInterval = std::chrono::microseconds(16'667);

// Text-like rows (short dark strokes on light grey) scrolled by `frame` rows, and a
// 200x120 box moving across.
void DrawFrame(std::uint8_t* pixels, int frame) {
    for (int y = 0; y < kHeight; ++y) {
        const int line = (y + frame * 6) % kHeight;
        std::uint8_t* row = pixels + static_cast<std::size_t>(y) * kWidth * 4;
        for (int x = 0; x < kWidth; ++x) {
            const bool stroke = line % 18 < 12 && ((x / 7 + line / 18 * 3) % 11) < 6 && (x * 31 + line * 7) % 13 < 9;
            const std::uint8_t value = stroke ? 40 : 230;
            row[x * 4] = row[x * 4 + 1] = row[x * 4 + 2] = value;
            row[x * 4 + 3] = 0;
        }
    }
    const int boxX = (frame * 37) % (kWidth - 200);
    const int boxY = (frame * 23) % (kHeight - 120);
    for (int y = boxY; y < boxY + 120; ++y) {
        for (int x = boxX; x < boxX + 200; ++x) {
            std::uint8_t* pixel = pixels + (static_cast<std::size_t>(y) * kWidth + x) * 4;
            pixel[0] = 200;
            pixel[1] = 80;
            pixel[2] = 20;
        }
    }
}

// Every thread made from here on runs on these CPUs.
bool PinTo(const std::string& list) {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::stringstream cpus(list);
    for (std::string cpu; std::getline(cpus, cpu, ',');) {
        CPU_SET(std::stoi(cpu), &set);
    }
    return sched_setaffinity(0, sizeof(set), &set) == 0;
}

struct Percentiles {
    double p50 = 0, p95 = 0, p99 = 0;
};

Percentiles Summarise(std::vector<double> millis) {
    if (millis.empty()) {
        return {};
    }
    std::sort(millis.begin(), millis.end());
    const auto at = [&](std::size_t percent) { return millis[std::min(millis.size() - 1, millis.size() * percent / 100)]; };
    return {at(50), at(95), at(99)};
}

double MillisSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The newest captured picture waiting for the encode thread; an older one is replaced.
struct Mailbox {
    std::mutex mutex;
    std::condition_variable ready;
    std::shared_ptr<ShareScreen::IGpuVideoFrame> frame;
    Clock::time_point handedOver;
    std::uint64_t replaced = 0;
    bool done = false;
};

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    TestSupport::SharedXvfb();
    if (argc > 2 && !PinTo(argv[2])) {
        std::fprintf(stderr, "cannot pin to %s\n", argv[2]);
        return 1;
    }
    Media::ScopedTransformRegistry registry([] {
        auto made = std::make_shared<Media::TransformRegistry>();
        made->Register(Media::Libx264EncoderEntry(Media::MFT_ENUM_FLAG_HARDWARE, kEncoderThreads));
        return made;
    }());

    const auto prepared = TestSupport::PrepareScreens(kPreparedFrames, kWidth, kHeight, DrawFrame);
    if (prepared.empty()) {
        std::fprintf(stderr, "no shared-memory image\n");
        return 1;
    }

    ShareScreen::H264Encoder encoder;
    if (!encoder.Start(kWidth, kHeight, 60, 20'000'000, true)) {
        std::fprintf(stderr, "encoder: %s\n", encoder.LastError().c_str());
        return 1;
    }

    std::atomic<bool> running{true};
    std::atomic<std::uint64_t> drawn{0};
    std::thread drawing([&] {
        auto next = Clock::now();
        for (int frame = 0; running; ++frame) {
            prepared[frame % kPreparedFrames]->Put(0, 0);
            ++drawn;
            // A late picture does not make the next ones come faster.
            next = std::max(next + kFrameInterval, Clock::now());
            std::this_thread::sleep_until(next);
        }
    });

    Mailbox mailbox;
    std::vector<double> latencies;
    std::vector<double> convertMillis;
    std::uint64_t failures = 0;
    std::thread encoding([&] {
        const auto converter = ShareScreen::CreateGpuBgraToNv12();
        for (;;) {
            std::shared_ptr<ShareScreen::IGpuVideoFrame> frame;
            Clock::time_point handedOver;
            {
                std::unique_lock lock(mailbox.mutex);
                mailbox.ready.wait(lock, [&] { return mailbox.frame || mailbox.done; });
                if (!mailbox.frame) {
                    return;
                }
                frame = std::move(mailbox.frame);
                handedOver = mailbox.handedOver;
            }
            std::shared_ptr<ShareScreen::IGpuVideoFrame> nv12;
            ShareScreen::H264EncodedFrame out;
            if (!converter->Convert(frame, kWidth, kHeight, nv12)) {
                ++failures;
                continue;
            }
            convertMillis.push_back(MillisSince(handedOver));
            if (!encoder.EncodeGpuFrame(nv12, out)) {
                ++failures;
                continue;
            }
            latencies.push_back(MillisSince(handedOver));
        }
    });

    // The capture session on the encoder's device hands over one frame per interval on
    // its own thread; a repeated picture (the screen did not change) counts as well.
    std::atomic<std::uint64_t> captured{0};
    ShareScreen::DesktopDuplicationCapture capture;
    capture.SetFrameHandler([&](ShareScreen::CapturedFrame frame) {
        if (!frame.gpuFrame) {
            return;
        }
        ++captured;
        std::lock_guard lock(mailbox.mutex);
        mailbox.replaced += mailbox.frame ? 1 : 0;
        mailbox.frame = std::move(frame.gpuFrame);
        mailbox.handedOver = Clock::now();
        mailbox.ready.notify_one();
    });
    if (!capture.Start(kWidth, kHeight, 60, false, L"", encoder.GpuDevice())) {
        std::fprintf(stderr, "capture did not start\n");
        return 1;
    }
    const auto start = Clock::now();
    const std::uint64_t drawnBefore = drawn;
    const std::uint64_t capturedBefore = captured;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    capture.Stop();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const std::uint64_t drawnDuring = drawn - drawnBefore;
    {
        std::lock_guard lock(mailbox.mutex);
        mailbox.done = true;
        mailbox.ready.notify_one();
    }
    encoding.join();
    running = false;
    drawing.join();

    const Percentiles gpu = Summarise(latencies);
    const Percentiles convert = Summarise(convertMillis);
    std::printf("GPU path, %d s: drawn %.1f/s, captured %.1f/s, encoded %.1f/s, replaced before encode %llu, "
                "failures %llu\n",
                seconds, drawnDuring / elapsed, (captured - capturedBefore) / elapsed, latencies.size() / elapsed,
                static_cast<unsigned long long>(mailbox.replaced), static_cast<unsigned long long>(failures));
    std::printf("  handover -> access unit: p50 %.2f ms, p95 %.2f ms, p99 %.2f ms (conversion alone p50 %.2f ms)\n",
                gpu.p50, gpu.p95, gpu.p99, convert.p50);

    // Memory path on the prepared pictures, for as many pictures as the GPU path encoded.
    ShareScreen::H264Encoder cpuEncoder;
    if (!cpuEncoder.Start(kWidth, kHeight, 60, 20'000'000, false)) {
        std::fprintf(stderr, "encoder: %s\n", cpuEncoder.LastError().c_str());
        return 1;
    }
    std::vector<double> memoryMillis;
    const std::size_t pictures = std::max<std::size_t>(latencies.size(), 60);
    const auto memoryStart = Clock::now();
    for (std::size_t i = 0; i < pictures; ++i) {
        const std::uint8_t* bgra = prepared[i % kPreparedFrames]->Pixels();
        const auto begin = Clock::now();
        ShareScreen::Nv12Frame nv12;
        ShareScreen::H264EncodedFrame out;
        if (ShareScreen::ConvertBgraToNv12(bgra, kWidth, kHeight, kWidth * 4, nv12) &&
            cpuEncoder.EncodeNv12(nv12.bytes, kWidth, kHeight, kWidth, out)) {
            memoryMillis.push_back(MillisSince(begin));
        }
    }
    const double memoryElapsed = std::chrono::duration<double>(Clock::now() - memoryStart).count();
    const Percentiles memory = Summarise(memoryMillis);
    std::printf("Memory path (ConvertBgraToNv12 + EncodeNv12), %zu pictures back to back: %.1f/s, "
                "p50 %.2f ms, p95 %.2f ms, p99 %.2f ms\n",
                memoryMillis.size(), memoryMillis.size() / memoryElapsed, memory.p50, memory.p95, memory.p99);
    return latencies.empty() ? 1 : 0;
}
