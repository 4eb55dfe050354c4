// Measures the engine's sender on this machine: a 1920x1080x24 Xvfb of its own changes 60
// times a second; the engine, with the production capture session, GPU converter and
// encoder session (H.264 4:2:0, 20 Mbit/s, frame marker on), sends over RTP V2 into an
// in-memory session that records when each picture's send returns. Per picture it reports
// the time from the capture handing the picture to the engine until SendVideoFrame
// returned, split into conversion, encode-queue wait, encode, send-queue wait and send,
// and the process's CPU time per picture. Two contents: a still picture with a moving
// block and a changing number, then scrolling text. The second argument pins the program
// (not its X server) to its first CPUs:
//     EngineSenderMeasure [seconds per content] [cores]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Before the engine's headers: they declare a namespace Platform::Display, which would hide
// Xlib's Display inside Platform::X11.
#include "Support/X11/PreparedScreens.h"
#include "Support/X11/XvfbServer.h"

#include "Network/Packet/PacketHeader.h"
#include "Protocol/Timing/FrameMarker.h"
#include "Protocol/Wire/MediaFrameHeader.h"
#include "ShareScreen/Engine/ShareScreenManagerTesting.h"
#include "Support/Engine/ForwardingEngineComponents.h"
#include "Support/Engine/SenderRtpPeer.h"
#include "Support/LatencySummary.h"
#include "Support/X11/MeasuredContents.h"
#include "Support/PinToCores.h"
#include "Support/Rtp/FakeRtpV2Session.h"

namespace {

using namespace ShareScreen;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = TestSupport::kMeasuredWidth;
constexpr int kHeight = TestSupport::kMeasuredHeight;
// The painter cycles through these, so drawing cost is paid before the measurement and each change
// is just a copy to the screen.
constexpr int kPreparedFrames = 16;
// One sixtieth of a second, rounded to whole microseconds.
constexpr auto kFrameInterval = std::chrono::microseconds(16'667);
constexpr auto kWarmUp = std::chrono::seconds(1);
constexpr auto kRtpSignalPacket = static_cast<std::uint32_t>(Network::PacketType::RtpV2Signaling);

using Span = TestSupport::TimeSpan;

// Times what passes through the engine's capture and encoder; the k-th successful encode
// after a start is the picture with sequence k.
struct Timings {
    // Guards the three lists, which are filled by different engine threads. Entries are only
    // appended, so an index taken during a run stays valid.
    std::mutex mutex;
    std::vector<Span> handoffs;  // the capture thread in the engine's frame handler
    std::vector<Span> encodes;
    struct Sent {
        std::uint32_t sequence;
        // Read back from the encoded picture. Measure looks for the handoff span that contains
        // this time, which ties a sent picture to its capture.
        std::uint64_t markerUs;
        Span send;
    };
    std::vector<Sent> sent;
};

// Passes calls on to the wrapped capture and times just the engine's frame handler. Timings is
// held by reference and must outlive the capture.
class TimedCapture final : public IEngineCapture {
public:
    TimedCapture(std::unique_ptr<IEngineCapture> inner, Timings& timings)
        : inner_(std::move(inner)), timings_(timings) {}
    void SetFrameHandler(FrameHandler handler) override {
        // Both clock readings are taken before the lock, so waiting for the mutex does not count
        // as handler time.
        inner_->SetFrameHandler([handler = std::move(handler), this](CapturedFrame frame) {
            const auto begin = Clock::now();
            handler(std::move(frame));
            const auto end = Clock::now();
            std::lock_guard lock(timings_.mutex);
            timings_.handoffs.push_back({begin, end});
        });
    }
    void SetCursorHandlers(CursorImageHandler image, CursorStateHandler state) override {
        inner_->SetCursorHandlers(std::move(image), std::move(state));
    }
    bool Start(int width, int height, int fps, bool cursor, std::wstring displayName,
               std::shared_ptr<IGpuVideoDevice> device) override {
        return inner_->Start(width, height, fps, cursor, std::move(displayName), std::move(device));
    }
    void Stop() override { inner_->Stop(); }

private:
    std::unique_ptr<IEngineCapture> inner_;
    Timings& timings_;
};

// Forwards to the wrapped encoder session and times the two encode calls. Conversion is forwarded
// untimed, since it is reported as part of the handoff span.
class TimedEncoder final : public IEngineEncoderSession {
public:
    TimedEncoder(std::unique_ptr<IEngineEncoderSession> inner, Timings& timings)
        : inner_(std::move(inner)), timings_(timings) {}
    void SetFormat(ShareScreenCodec codec, const std::string& profile, const std::string& chroma) override {
        inner_->SetFormat(codec, profile, chroma);
    }
    bool Start(std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate,
               bool gpuInput) override {
        return inner_->Start(width, height, fps, bitrate, gpuInput);
    }
    void Stop() override { inner_->Stop(); }
    void RequestKeyFrame() override { inner_->RequestKeyFrame(); }
    std::shared_ptr<IGpuVideoDevice> GpuDevice() override { return inner_->GpuDevice(); }
    bool UsesVideoBackend() override { return inner_->UsesVideoBackend(); }
    bool ConvertCapturedFrame(const CapturedFrame& frame, Nv12Frame& out) override {
        return inner_->ConvertCapturedFrame(frame, out);
    }
    bool EncodeGpuFrame(std::shared_ptr<IGpuVideoFrame> frame, H264EncodedFrame& out) override {
        const auto begin = Clock::now();
        const bool ok = inner_->EncodeGpuFrame(std::move(frame), out);
        Record(ok, begin);
        return ok;
    }
    bool EncodeNv12(std::span<const std::uint8_t> picture, std::uint32_t width, std::uint32_t height,
                    std::uint32_t stride, H264EncodedFrame& out) override {
        const auto begin = Clock::now();
        const bool ok = inner_->EncodeNv12(picture, width, height, stride, out);
        Record(ok, begin);
        return ok;
    }
    bool IsStarted() override { return inner_->IsStarted(); }
    std::string EncoderName() override { return inner_->EncoderName(); }
    std::string LastError() override { return inner_->LastError(); }

private:
    // A failed encode is left out because Measure uses a picture's sequence as an index into
    // encodes; an extra entry would shift every later picture onto the wrong span. The end time is
    // read first, so lock waiting is not counted.
    void Record(bool ok, Clock::time_point begin) {
        const auto end = Clock::now();
        if (!ok) return;
        std::lock_guard lock(timings_.mutex);
        timings_.encodes.push_back({begin, end});
    }

    std::unique_ptr<IEngineEncoderSession> inner_;
    Timings& timings_;
};

// Puts the timing wrappers around whatever the inner components create, so the engine runs its
// usual sender without knowing it is measured. UseProductionSender has to come before the first
// Create call, hence the constructor.
class TimedComponents final : public TestSupport::ForwardingEngineComponents {
public:
    explicit TimedComponents(Timings& timings) : timings_(timings) { inner.UseProductionSender(); }
    std::unique_ptr<IEngineCapture> CreateCapture() override {
        return std::make_unique<TimedCapture>(inner.CreateCapture(), timings_);
    }
    std::unique_ptr<IEngineEncoderSession> CreateEncoderSession() override {
        return std::make_unique<TimedEncoder>(inner.CreateEncoderSession(), timings_);
    }

private:
    Timings& timings_;
};

// The in-memory media session: records when each picture's send began and returned,
// keeps no bytes.
class TimedSession final : public RtpTest::FakeRtpV2Session {
public:
    TimedSession(const RtpV2SessionSettings& settings, Timings& timings)
        : FakeRtpV2Session(settings, RtpTest::FakeSessionScript{}), timings_(timings) {}
    // Nothing goes over a network here, so the send span covers parsing the media header and
    // reading the marker. A picture whose header does not parse is refused and not recorded.
    bool SendVideo(const std::vector<std::uint8_t>& framedPicture) override {
        const auto begin = Clock::now();
        MediaFrameHeader header;
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
        if (!ParseMediaFrame(framedPicture, header, data, size)) return false;
        const std::uint64_t marker = ReadFrameMarker(ShareScreenCodec::H264, data, size);
        const auto end = Clock::now();
        std::lock_guard lock(timings_.mutex);
        timings_.sent.push_back({header.sequence, marker, {begin, end}});
        return true;
    }

private:
    Timings& timings_;
};

// Runs one content through a fresh engine and prints its figures. The order matters: first picture
// on screen, sender started, RTP connected, pipeline started, painter started, warm-up, then the
// measured window. Returns false if setup fails or if no sent picture could be matched to its
// capture and encode.
bool Measure(const char* name, const std::function<void(std::uint8_t*, int)>& draw, int seconds) {
    const auto prepared = TestSupport::PrepareScreens(kPreparedFrames, kWidth, kHeight, draw);
    if (prepared.empty()) {
        std::fprintf(stderr, "no shared-memory image\n");
        return false;
    }
    // Gives the capture a real picture from the start; the painter therefore begins with number 1.
    prepared[0]->Put(0, 0);

    // Declared before the engine, and so destroyed after it, because the wrappers inside the
    // engine write here through references. The same holds for the signals and their mutex, which
    // the control sender uses.
    Timings timings;
    std::mutex signalsMutex;
    std::vector<std::vector<std::uint8_t>> signals;
    ShareScreenManagerOptions options;
    options.components = std::make_shared<TimedComponents>(timings);
    options.rtpSessions = [&timings](const RtpV2SessionSettings& settings) -> std::shared_ptr<RtpV2Session> {
        return std::make_shared<TimedSession>(settings, timings);
    };
    ShareScreenManager engine(options);
    engine.SetControlSender([&](std::uint32_t type, const std::vector<std::uint8_t>& payload) {
        // Keeps the RTP signaling for the handshake below and drops other control packets, while
        // reporting every one as sent.
        if (type == kRtpSignalPacket) {
            std::lock_guard lock(signalsMutex);
            signals.push_back(payload);
        }
        return true;
    });
    // Both come from the IPv6 documentation range; the in-memory session needs no reachable peer.
    engine.SetRtcAddresses("2001:db8::1", "2001:db8::2");
    ShareScreenConfig config;
    config.width = kWidth;
    config.height = kHeight;
    config.fps = 60;
    config.bitrate = 20'000'000;
    config.showVideoInfo = true;  // the frame marker
    if (!engine.StartMirrorSender(config, nullptr)) {
        std::fprintf(stderr, "sender did not start\n");
        return false;
    }
    ShareScreenManager::Impl& impl = ShareScreenManagerTesting::ImplOf(engine);
    // Hands out a copy under the lock, as the engine may add signals while the handshake reads
    // them.
    if (!TestSupport::ConnectSenderRtp(impl.rtpTransport, [&] {
            std::lock_guard lock(signalsMutex);
            return signals;
        })) {
        std::fprintf(stderr, "RTP V2 did not connect\n");
        return false;
    }
    impl.senderMediaTransport.store(1);
    impl.StartSenderPipeline();

    std::atomic<bool> drawing{true};
    // Started after the last early return, so no path leaves Measure with a joinable thread, which
    // would terminate the program.
    std::thread painterThread([&] {
        auto next = Clock::now();
        for (int frame = 1; drawing; ++frame) {
            prepared[frame % kPreparedFrames]->Put(0, 0);
            // A late painter restarts its schedule from now instead of catching up in a burst. If
            // the next change was due at 116.7 ms and it is already 130 ms, it continues from 130
            // ms.
            next = std::max(next + kFrameInterval, Clock::now());
            std::this_thread::sleep_until(next);
        }
    });
    std::this_thread::sleep_for(kWarmUp);
    // List sizes at the start of the window; pictures before these indices belong to the warm-up
    // and are left out.
    std::size_t sentBefore = 0;
    std::size_t capturedBefore = 0;
    {
        std::lock_guard lock(timings.mutex);
        sentBefore = timings.sent.size();
        capturedBefore = timings.handoffs.size();
    }
    // Covers the whole process, so the painter thread's work is included; the X server is a
    // separate process and is not.
    const double cpuBefore = TestSupport::ProcessCpuMillis();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu = TestSupport::ProcessCpuMillis() - cpuBefore;
    // The measured length, not the requested one, since a sleep may last longer than asked.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::size_t sentDuring = 0;
    std::size_t capturedDuring = 0;
    {
        std::lock_guard lock(timings.mutex);
        sentDuring = timings.sent.size() - sentBefore;
        capturedDuring = timings.handoffs.size() - capturedBefore;
    }
    // The counts for the window are already taken, so pictures sent while stopping do not enter
    // the results.
    engine.StopSender();
    drawing = false;
    painterThread.join();

    std::vector<double> total, conversion, encodeWait, encode, sendWait, send;
    std::lock_guard lock(timings.mutex);
    for (std::size_t i = sentBefore; i < sentBefore + sentDuring; ++i) {
        const Timings::Sent& picture = timings.sent[i];
        // Finds the first handoff whose span contains the marker time, both ends included and
        // compared in whole microseconds.
        const auto handoff = std::find_if(timings.handoffs.begin(), timings.handoffs.end(), [&](const Span& span) {
            return TestSupport::SteadyMicros(span.begin) <= picture.markerUs && picture.markerUs <= TestSupport::SteadyMicros(span.end);
        });
        // Skips a picture with no matching handoff or no recorded encode, so the matched count can
        // be lower than the number sent.
        if (handoff == timings.handoffs.end() || picture.sequence >= timings.encodes.size()) continue;
        const Span& encoded = timings.encodes[picture.sequence];
        // With a handoff at 0 to 3 ms, an encode at 4 to 9 and a send at 10 to 10.1, the stages
        // are 3, 1, 5, 1 and 0.1 ms and the total is 10.1.
        total.push_back(TestSupport::MillisBetween(handoff->begin, picture.send.end));
        conversion.push_back(TestSupport::MillisBetween(handoff->begin, handoff->end));
        // The encode thread may take the picture before the capture thread has left the
        // handler (it still records statistics): no wait then.
        encodeWait.push_back(std::max(0.0, TestSupport::MillisBetween(handoff->end, encoded.begin)));
        encode.push_back(TestSupport::MillisBetween(encoded.begin, encoded.end));
        sendWait.push_back(TestSupport::MillisBetween(encoded.end, picture.send.begin));
        send.push_back(TestSupport::MillisBetween(picture.send.begin, picture.send.end));
    }
    const TestSupport::LatencySummary all = TestSupport::Summarise(total);
    // The rates count all pictures of the window, while the latencies below cover the matched
    // ones.
    std::printf("%s, %d s: captured %.1f/s, sent %.1f/s, matched %zu, encode drops %llu, send-queue clears %llu\n",
                name, seconds, capturedDuring / elapsed, sentDuring / elapsed, total.size(),
                static_cast<unsigned long long>(impl.encodeDroppedTotal),
                static_cast<unsigned long long>(impl.sendClearedTotal));
    std::printf("  capture handed over -> SendVideoFrame returned: p50 %.2f ms, p95 %.2f ms, mean %.2f ms; "
                "CPU %.2f ms per picture\n",
                all.p50, all.p95, all.mean, sentDuring != 0 ? cpu / double(sentDuring) : 0.0);
    TestSupport::PrintStage("conversion+enqueue", conversion);
    TestSupport::PrintStage("encode-queue wait", encodeWait);
    TestSupport::PrintStage("encode", encode);
    TestSupport::PrintStage("send-queue wait", sendWait);
    TestSupport::PrintStage("send", send);
    // An empty result counts as failure, so a run that measured nothing does not exit with
    // success.
    return !total.empty();
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number becomes 0 in atoi and is raised to 1; the default of 10 applies
    // just when the argument is absent.
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const int cores = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
    // The X server has to be running before the pinning, as a child process started later would
    // inherit the restricted set of CPUs.
    TestSupport::SharedXvfb();
    TestSupport::pinToFirstCores(cores);
    std::printf("pinned to the first %d cores\n", cores);
    // Both results are stored before they are combined, so the second content is measured even if
    // the first fails.
    const bool still = Measure("Still picture, moving block, changing number", TestSupport::DrawStillWithBlock, seconds);
    const bool text = Measure("Scrolling text", TestSupport::DrawScrollingText, seconds);
    return still && text ? 0 : 1;
}
