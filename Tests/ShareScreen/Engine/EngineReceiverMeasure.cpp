// Measures the engine's receiver on this machine: 1920x1080 pictures of the sender
// measure's two contents are encoded beforehand as the sender encodes them (production
// encoder session on libx264 superfast, zero latency, 2 threads, 20 Mbit/s) and then
// delivered 60 times a second, as RTP V2 delivers access units, to an engine receiving on
// the negotiated road with the production decoder session. Per picture it reports the
// time from the delivery's start until the picture was handed to the window, split into
// delivery (inspections and enqueue), decode-queue wait, decode and hand-over, and the
// process's CPU time per picture. The window is a headless one that lets each picture go
// at once, or with "screen" the production render window on the program's Xvfb, whose
// presenting then shares the cores. The second argument pins the program (not its X
// server) to its first CPUs:
//     EngineReceiverMeasure [seconds per content] [cores] [headless|screen]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Before the engine's headers: they declare a namespace Platform::Display, which would hide
// Xlib's Display inside Platform::X11.
#include "Support/X11/XvfbServer.h"

#include "Platform/Media/Transforms/SystemTransforms.h"
#include "Platform/Media/Transforms/TransformRegistry.h"
#include "ShareScreen/Picture/BgraToNv12.h"
#include "ShareScreen/Engine/ShareScreenManagerTesting.h"
#include "Support/Engine/ForwardingEngineComponents.h"
#include "Support/LatencySummary.h"
#include "Support/X11/MeasuredContents.h"
#include "Support/PinToCores.h"
#include "Support/Rtp/FakeRtpV2Session.h"

namespace {

using namespace ShareScreen;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr int kWidth = TestSupport::kMeasuredWidth;
constexpr int kHeight = TestSupport::kMeasuredHeight;
constexpr int kFps = 60;
constexpr int kEncoderThreads = 2;
constexpr auto kFrameInterval = std::chrono::microseconds(16'667);
constexpr int kWarmUpPictures = kFps;

using Span = TestSupport::TimeSpan;

// A span per picture for each stage; the engine's receive time (steady clock, in
// microseconds) ties them together.
struct Timings {
    std::mutex mutex;
    struct Stage {
        std::uint64_t receivedUs;
        Span span;
    };
    struct HandOver {
        std::uint64_t receivedUs;
        Clock::time_point returned;
    };
    std::vector<Stage> decodes;
    std::vector<HandOver> handOvers;
    std::uint64_t failedDecodes = 0;
};

class TimedDecoder final : public IEngineDecoderSession {
public:
    TimedDecoder(std::unique_ptr<IEngineDecoderSession> inner, Timings& timings)
        : inner_(std::move(inner)), timings_(timings) {}
    void SetRendererDevice(std::shared_ptr<IGpuVideoDevice> device) override {
        inner_->SetRendererDevice(std::move(device));
    }
    void SetNegotiatedFormat(const VideoStreamConfiguration& stream, bool negotiated) override {
        inner_->SetNegotiatedFormat(stream, negotiated);
    }
    bool Decode(std::span<const std::uint8_t> accessUnit, const ReceivedPicture& inspected, std::uint32_t width,
                std::uint32_t height, ShareScreenCodec codec, Nv12Frame& out, std::uint64_t receivedAt) override {
        const auto begin = Clock::now();
        const bool ok = inner_->Decode(accessUnit, inspected, width, height, codec, out, receivedAt);
        const auto end = Clock::now();
        std::lock_guard lock(timings_.mutex);
        if (ok) {
            timings_.decodes.push_back({receivedAt, {begin, end}});
        } else {
            ++timings_.failedDecodes;
        }
        return ok;
    }
    void Stop() override { inner_->Stop(); }
    bool IsStarted() override { return inner_->IsStarted(); }
    bool IsHardwareAccelerated() override { return inner_->IsHardwareAccelerated(); }
    std::string BackendDescription() override { return inner_->BackendDescription(); }
    std::string LastError() override { return inner_->LastError(); }
    DecodeOutcome LastOutcome() override { return inner_->LastOutcome(); }

private:
    std::unique_ptr<IEngineDecoderSession> inner_;
    Timings& timings_;
};

// Records when each picture's hand-over returned; the engine gives the picture's receive
// time in SetVideoInfo just before it queues the picture. A headless window lets the
// pictures go, so the decoder's surfaces come back as they would from a presenting window.
class TimedWindow final : public IEngineRenderWindow {
public:
    TimedWindow(std::unique_ptr<IEngineRenderWindow> inner, TestSupport::HeadlessRenderWindow* headless,
                Timings& timings)
        : inner_(std::move(inner)), headless_(headless), timings_(timings) {}
    bool Start(std::uint32_t width, std::uint32_t height, const std::wstring& title) override {
        return inner_->Start(width, height, title);
    }
    void Stop() override { inner_->Stop(); }
    bool IsOpen() override { return inner_->IsOpen(); }
    std::shared_ptr<IGpuVideoDevice> GpuDevice() override { return inner_->GpuDevice(); }
    void SetFrameSizeCallback(std::function<bool(std::uint32_t, std::uint32_t)> callback) override {
        inner_->SetFrameSizeCallback(std::move(callback));
    }
    void QueueNv12Frame(std::vector<std::uint8_t> bytes, std::uint32_t width, std::uint32_t height,
                        std::uint32_t stride) override {
        inner_->QueueNv12Frame(std::move(bytes), width, height, stride);
        Handed();
    }
    void QueueBgraFrame(std::span<const std::uint8_t> pixels, std::uint32_t width,
                        std::uint32_t height) override {
        inner_->QueueBgraFrame(pixels, width, height);
        Handed();
    }
    void QueueGpuFrame(std::shared_ptr<IGpuVideoFrame> frame) override {
        inner_->QueueGpuFrame(std::move(frame));
        Handed();
    }
    void SetCursorState(const ShareScreenCursorState& state) override { inner_->SetCursorState(state); }
    void SetCursorImage(ShareScreenCursorImage image) override { inner_->SetCursorImage(std::move(image)); }
    void SetVideoInfo(int codec, bool hardware, std::string chroma, std::uint64_t captureTimeUs,
                      bool clockOffsetValid, std::int64_t clockOffsetUs, std::uint64_t receiveTimeUs,
                      std::wstring protocol, std::wstring network, std::uint64_t keyFrameBytes) override {
        // The hand-over starts where the decode ended; this only names the picture.
        receivedUs_ = receiveTimeUs;
        inner_->SetVideoInfo(codec, hardware, std::move(chroma), captureTimeUs, clockOffsetValid,
                             clockOffsetUs, receiveTimeUs, std::move(protocol), std::move(network),
                             keyFrameBytes);
    }
    void SetVideoInfoVisible(bool visible) override { inner_->SetVideoInfoVisible(visible); }
    void SetStatusText(const std::wstring& text) override { inner_->SetStatusText(text); }

private:
    void Handed() {
        const auto end = Clock::now();
        if (headless_ != nullptr) {
            std::lock_guard lock(headless_->mutex);
            headless_->pictures.clear();
            headless_->videoInfos.clear();
        }
        std::lock_guard lock(timings_.mutex);
        timings_.handOvers.push_back({receivedUs_, end});
    }

    std::unique_ptr<IEngineRenderWindow> inner_;
    TestSupport::HeadlessRenderWindow* headless_;
    Timings& timings_;
    std::uint64_t receivedUs_ = 0;  // the engine's decode worker only
};

class TimedComponents final : public TestSupport::ForwardingEngineComponents {
public:
    TimedComponents(Timings& timings, bool screen) : timings_(timings), screen_(screen) {
        inner.UseProductionDecoder();
    }
    std::unique_ptr<IEngineDecoderSession> CreateDecoderSession() override {
        return std::make_unique<TimedDecoder>(inner.CreateDecoderSession(), timings_);
    }
    std::unique_ptr<IEngineRenderWindow> CreateRenderWindow() override {
        if (screen_) {
            return std::make_unique<TimedWindow>(MakeProductionEngineComponents()->CreateRenderWindow(),
                                                 nullptr, timings_);
        }
        std::unique_ptr<IEngineRenderWindow> headless = inner.CreateRenderWindow();
        return std::make_unique<TimedWindow>(std::move(headless), inner.window, timings_);
    }

private:
    Timings& timings_;
    bool screen_;
};

// Access units as the sender makes them, one per picture `draw` paints; empty when the
// encoder does not start.
std::vector<Bytes> EncodeAsTheSender(const std::function<void(std::uint8_t*, int)>& draw, int pictures,
                                     std::size_t& keyFrames) {
    namespace Media = Platform::Media;
    Media::ScopedTransformRegistry registry([] {
        auto made = std::make_shared<Media::TransformRegistry>();
        made->Register(Media::Libx264EncoderEntry(Media::MFT_ENUM_FLAG_HARDWARE, kEncoderThreads));
        return made;
    }());
    std::unique_ptr<IEngineEncoderSession> encoder = MakeProductionEngineComponents()->CreateEncoderSession();
    encoder->SetFormat(ShareScreenCodec::H264, "main", "420");
    if (!encoder->Start(kWidth, kHeight, kFps, 20'000'000, false)) {
        std::fprintf(stderr, "encoder: %s\n", encoder->LastError().c_str());
        return {};
    }
    std::vector<std::uint8_t> screen(static_cast<std::size_t>(kWidth) * kHeight * 4);
    std::vector<Bytes> units;
    keyFrames = 0;
    for (int i = 0; i < pictures; ++i) {
        draw(screen.data(), i);
        Nv12Frame nv12;
        H264EncodedFrame out;
        if (!ConvertBgraToNv12(screen.data(), kWidth, kHeight, kWidth * 4, nv12) ||
            !encoder->EncodeNv12(nv12.bytes, kWidth, kHeight, static_cast<std::uint32_t>(nv12.stride), out)) {
            std::fprintf(stderr, "encode of picture %d: %s\n", i, encoder->LastError().c_str());
            return {};
        }
        keyFrames += out.keyFrame ? 1 : 0;
        units.push_back(std::move(out.data));
    }
    encoder->Stop();
    return units;
}

bool Measure(const char* name, const std::vector<Bytes>& units, std::size_t keyFrames, bool screen) {
    Timings timings;
    ShareScreenManagerOptions options;
    options.components = std::make_shared<TimedComponents>(timings, screen);
    options.rtpSessions = [](const RtpV2SessionSettings& settings) -> std::shared_ptr<RtpV2Session> {
        return std::make_shared<RtpTest::FakeRtpV2Session>(settings, RtpTest::FakeSessionScript{});
    };
    ShareScreenManager engine(options);
    engine.SetControlSender([](std::uint32_t, const std::vector<std::uint8_t>&) { return true; });
    ShareScreenManager::Impl& impl = ShareScreenManagerTesting::ImplOf(engine);
    impl.receiverWidth = kWidth;
    impl.receiverHeight = kHeight;
    impl.receiverCodec = static_cast<std::uint32_t>(ShareScreenCodec::H264);
    VideoStreamConfiguration stream;
    stream.codec = ShareScreenCodec::H264;
    stream.transport = "webrtc-rtp-v2";
    stream.width = kWidth;
    stream.height = kHeight;
    stream.fps = kFps;
    impl.decoderSession->SetNegotiatedFormat(stream, true);
    {
        std::lock_guard lock(impl.lifecycleMutex);
        if (!impl.StartReceiver(kWidth, kHeight)) {
            std::fprintf(stderr, "receiver did not start\n");
            return false;
        }
    }

    std::vector<Span> deliveries(units.size());
    double cpuBefore = 0;
    auto next = Clock::now();
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (i == kWarmUpPictures) {
            cpuBefore = TestSupport::ProcessCpuMillis();
        }
        std::this_thread::sleep_until(next);
        next += kFrameInterval;
        deliveries[i].begin = Clock::now();
        impl.OnRtpVideoFrame(ShareScreenCodec::H264, units[i]);
        deliveries[i].end = Clock::now();
    }
    // The last pictures still being decoded; every picture ends handed over, failed or
    // dropped from the queue.
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    std::uint64_t queueDrops = 0;
    for (bool done = false; !done && Clock::now() < deadline;) {
        {
            std::lock_guard lock(impl.decodeQueueMutex);
            queueDrops = impl.decodeDroppedTotal;
        }
        {
            std::lock_guard lock(timings.mutex);
            done = timings.handOvers.size() + timings.failedDecodes + queueDrops >= units.size();
        }
        if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double cpu = TestSupport::ProcessCpuMillis() - cpuBefore;
    {
        std::lock_guard lock(impl.lifecycleMutex);
        impl.StopReceiver(false);
    }

    std::vector<double> total, delivery, queueWait, decode, handOver;
    std::size_t totalBytes = 0;
    for (std::size_t i = kWarmUpPictures; i < units.size(); ++i) totalBytes += units[i].size();
    std::lock_guard lock(timings.mutex);
    for (const Timings::HandOver& handed : timings.handOvers) {
        // The delivery whose call the engine's receive time falls in.
        const auto after = std::upper_bound(
            deliveries.begin(), deliveries.end(), handed.receivedUs,
            [](std::uint64_t us, const Span& span) { return us < TestSupport::SteadyMicros(span.begin); });
        if (after == deliveries.begin()) continue;
        const Span& delivered = *(after - 1);
        const auto index = static_cast<std::size_t>(after - 1 - deliveries.begin());
        if (index < kWarmUpPictures || handed.receivedUs > TestSupport::SteadyMicros(delivered.end)) continue;
        const auto decoded =
            std::find_if(timings.decodes.begin(), timings.decodes.end(),
                         [&](const Timings::Stage& stage) { return stage.receivedUs == handed.receivedUs; });
        if (decoded == timings.decodes.end()) continue;
        total.push_back(TestSupport::MillisBetween(delivered.begin, handed.returned));
        delivery.push_back(TestSupport::MillisBetween(delivered.begin, delivered.end));
        // The worker may take the picture before the delivering thread has returned.
        queueWait.push_back(std::max(0.0, TestSupport::MillisBetween(delivered.end, decoded->span.begin)));
        decode.push_back(TestSupport::MillisBetween(decoded->span.begin, decoded->span.end));
        handOver.push_back(TestSupport::MillisBetween(decoded->span.end, handed.returned));
    }
    const std::size_t measured = units.size() - kWarmUpPictures;
    const TestSupport::LatencySummary all = TestSupport::Summarise(total);
    std::printf(
        "%s, %zu pictures (%zu key frames, %.1f Mbit/s): handed over %zu, failed decodes %llu, queue "
        "drops %llu (warm-up included)\n",
        name, measured, keyFrames, totalBytes * 8.0 / (measured / double(kFps)) / 1e6, total.size(),
        static_cast<unsigned long long>(timings.failedDecodes), static_cast<unsigned long long>(queueDrops));
    std::printf(
        "  RTP delivery -> handed to the window: p50 %.2f ms, p95 %.2f ms, mean %.2f ms; "
        "CPU %.2f ms per picture\n",
        all.p50, all.p95, all.mean, total.empty() ? 0.0 : cpu / double(total.size()));
    TestSupport::PrintStage("delivery", delivery);
    TestSupport::PrintStage("decode-queue wait", queueWait);
    TestSupport::PrintStage("decode", decode);
    TestSupport::PrintStage("hand-over", handOver);
    return !total.empty();
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const int cores = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
    const bool screen = argc > 3 && std::strcmp(argv[3], "screen") == 0;
    if (screen) TestSupport::SharedXvfb();
    const int pictures = kWarmUpPictures + seconds * kFps;
    std::size_t stillKeys = 0;
    std::size_t textKeys = 0;
    const std::vector<Bytes> still = EncodeAsTheSender(TestSupport::DrawStillWithBlock, pictures, stillKeys);
    const std::vector<Bytes> text = EncodeAsTheSender(TestSupport::DrawScrollingText, pictures, textKeys);
    if (still.empty() || text.empty()) return 1;
    TestSupport::pinToFirstCores(cores);
    std::printf("pinned to the first %d cores, window %s\n", cores, screen ? "on the screen" : "headless");
    const bool stillMeasured =
        Measure("Still picture, moving block, changing number", still, stillKeys, screen);
    const bool textMeasured = Measure("Scrolling text", text, textKeys, screen);
    return stillMeasured && textMeasured ? 0 : 1;
}
