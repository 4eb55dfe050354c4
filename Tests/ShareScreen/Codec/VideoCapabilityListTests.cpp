/*
 * Checks how the records of encodable and decodable video formats are built from hardware probes,
 * and when a probe's answer is kept, shared or tried again. Probes go into a
 * ReceiverCapabilityCache, BuildVideoCapabilities asks that cache, and the tests read the
 * resulting record, the probes' call counts and the captured log. Decoding has a warm-up, Ensure,
 * with a fast probe that answers until the warm-up has results; encoding keeps one result list for
 * each size. Tests with threads hold a probe open to fix the order of events. The last test runs
 * the real probes under two acceleration policies.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Gpu/DeviceOptions.h"
#include "Platform/Media/Transforms/SystemTransforms.h"
#include "Platform/Media/Transforms/TransformRegistry.h"
#include "ShareScreen/Codec/VideoCapabilityList.h"
#include "ShareScreen/Codec/VideoLog.h"
#include "Support/LogCapture.h"
#include "VideoBackend/Probe/ProbeRunner.h"

// The real encode probes run libx265, which keeps some frame-filter buffers after
// x265_encoder_close; they are the library's, so LeakSanitizer is told to skip them.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer looks this function up by name and matches the text after "leak:" against the
    // modules and functions in a leak's stack, so leaks from other libraries are still reported.
    return "leak:libx265.so\n";
}

namespace ShareScreen {
namespace {

namespace Media = Platform::Media;
using VideoBackend::ChromaFormat;
using VideoBackend::ProbeResult;

ProbeResult Result(const std::string& codec, ChromaFormat chroma, bool supported, std::uint32_t width = 3840,
                   std::uint32_t height = 2160) {
    // An unsupported result carries a reason text and a supported one an empty text. The size is
    // filled in either way, so a test that looks at formats has to go by the supported flag.
    return {{codec, codec == "h265" ? "main" : "high", chroma}, width, height, supported, supported ? "" : "no"};
}

std::vector<std::string> Ids(const VideoCapabilities& capabilities) {
    // The probe's order is kept, so a comparison with a list of ids checks the order as well as
    // the content.
    std::vector<std::string> ids;
    for (const auto& format : capabilities.formats) {
        ids.push_back(format.capabilityId);
    }
    return ids;
}

// Scripted probes that count their calls.
struct FakeProbes {
    // Both lambdas hold this object's address, so a FakeProbes must stay in place and outlive the
    // cache that uses it. They read the fields when called, which lets a test change failure
    // between two calls on the same cache.
    VideoCapabilityProbes Probes() {
        return {[this](bool encode, std::uint64_t size, std::stop_token) {
                    // Counted before the throw below, so a probe that fails still shows up as a
                    // call.
                    ++(encode ? encodeCalls : decodeCalls);
                    lastSize = size;
                    if (!failure.empty()) {
                        throw std::runtime_error(failure);
                    }
                    return results;
                },
                [this](std::stop_token) {
                    ++fastCalls;
                    return fast;
                }};
    }

    // Three of the six are supported: 4:4:4 and 4:2:2 in H.265, and 4:2:0 in H.264. That is where
    // the expected count of 3 in the tests comes from.
    std::vector<ProbeResult> results{
        Result("h265", ChromaFormat::Chroma444, true),  Result("h264", ChromaFormat::Chroma444, false),
        Result("h265", ChromaFormat::Chroma422, true),  Result("h264", ChromaFormat::Chroma422, false),
        Result("h265", ChromaFormat::Chroma420, false), Result("h264", ChromaFormat::Chroma420, true),
    };
    // The size is smaller than the 3840x2160 of the full results, so a record's maxWidth tells
    // which of the two probes answered.
    ProbeResult fast = Result("h264", ChromaFormat::Chroma420, true, 1280, 720);
    std::string failure;
    // The counters are plain ints without a lock. Tests with threads read them only after the join
    // or get that ends the probing thread's work.
    int encodeCalls = 0;
    int decodeCalls = 0;
    int fastCalls = 0;
    std::uint64_t lastSize = 0;
};

VideoCapabilities Decode(ReceiverCapabilityCache& cache) {
    return BuildVideoCapabilities(cache, VideoCapabilityDirection::Decode, VideoNegotiationOperation::Mirror, 1920,
                                  1080, 1920, 1080, 1.0f, 7, true);
}

TEST(VideoCapabilityListTest, DecodeUsesTheFastProbeUntilTheCacheIsWarm) {
    FakeProbes fake;
    ReceiverCapabilityCache cache(fake.Probes());
    const auto before = Decode(cache);
    EXPECT_EQ(Ids(before), (std::vector<std::string>{"win-decode-h264-420"}));
    // 1280 is the fast probe's width; the full results would have given 3840.
    EXPECT_EQ(before.formats[0].maxWidth, 1280u);
    EXPECT_EQ(fake.fastCalls, 1);

    cache.Ensure();
    // The second call finds the cache warm and must not probe again, so decodeCalls stays at 1.
    cache.Ensure();
    EXPECT_EQ(fake.decodeCalls, 1);
    // A size travels as one number, height in the upper 32 bits and width in the lower. The decode
    // warm-up asks for 3840x2160 whatever size the later record is for.
    EXPECT_EQ(fake.lastSize, (std::uint64_t{2160} << 32) | 3840);
    const auto after = Decode(cache);
    // Still 1 after a second record: once the cache is warm the fast probe is left alone.
    EXPECT_EQ(fake.fastCalls, 1);
    // Supported results only, in the probe's order.
    EXPECT_EQ(Ids(after), (std::vector<std::string>{"win-decode-h265-444", "win-decode-h265-422",
                                                    "win-decode-h264-420"}));
    for (const auto& format : after.formats) {
        EXPECT_EQ(format.maxWidth, 3840u);
        EXPECT_EQ(format.maxHeight, 2160u);
        EXPECT_EQ(format.maxFps, 60u);
        // 3840 x 2160 x 60 pictures per second = 497,664,000.
        EXPECT_EQ(format.maxPixelsPerSecond, 497'664'000u);
        EXPECT_EQ(format.verification, "bitstream-and-I-P-frames");
        EXPECT_EQ(format.bitDepth, 8u);
        EXPECT_EQ(format.backend, "hardware");
    }
    EXPECT_EQ(after.formats[0].codec, ShareScreenCodec::H265);
    EXPECT_EQ(after.formats[0].chroma, "444");
    EXPECT_EQ(after.formats[0].profile, "main");
    EXPECT_EQ(after.formats[2].codec, ShareScreenCodec::H264);
}

TEST(VideoCapabilityListTest, EncodeProbesAtThePixelSize) {
    FakeProbes fake;
    ReceiverCapabilityCache cache(fake.Probes());
    // The logical size is passed as 0 x 0. The record then reports the pixel size in its place, as
    // the checks on logicalWidth and logicalHeight show.
    const auto encode = BuildVideoCapabilities(cache, VideoCapabilityDirection::Encode,
                                               VideoNegotiationOperation::Extend, 2560, 1440, 0, 0, 1.0f, 3, true);
    EXPECT_EQ(fake.lastSize, (std::uint64_t{1440} << 32) | 2560);
    EXPECT_EQ(Ids(encode), (std::vector<std::string>{"win-encode-h265-444", "win-encode-h265-422",
                                                     "win-encode-h264-420"}));
    EXPECT_EQ(encode.logicalWidth, 2560u);
    EXPECT_EQ(encode.logicalHeight, 1440u);
    EXPECT_EQ(fake.decodeCalls, 0);
}

VideoCapabilities Encode(ReceiverCapabilityCache& cache, std::uint32_t width, std::uint32_t height) {
    return BuildVideoCapabilities(cache, VideoCapabilityDirection::Encode, VideoNegotiationOperation::Mirror, width,
                                  height, width, height, 1.0f, 1, true);
}

TEST(VideoCapabilityListTest, EncodeResultsAreKeptPerSizeAndAFailureIsNot) {
    FakeProbes fake;
    ReceiverCapabilityCache cache(fake.Probes());
    TestSupport::LogCapture log;
    // The warm-up makes encode call 1, and the record for the same size below is served from it
    // without another.
    cache.WarmEncode(1920, 1080);
    EXPECT_EQ(log.Count("[Pondrell Screen][Video] sender capability cache ready resolution=1920x1080"), 1u);
    EXPECT_EQ(Ids(Encode(cache, 1920, 1080)).size(), 3u);
    EXPECT_EQ(fake.encodeCalls, 1);

    fake.failure = "encoder gone";
    // A new size means call 2, which throws. The record comes back without formats, while the
    // results for 1920x1080 stay usable.
    EXPECT_TRUE(Encode(cache, 2560, 1440).formats.empty());
    EXPECT_EQ(Ids(Encode(cache, 1920, 1080)).size(), 3u);
    EXPECT_EQ(fake.encodeCalls, 2);
    // Call 3 fails as well, because the earlier failure was not stored as an answer for this size.
    // After failure is cleared, call 4 succeeds, hence the total of 4.
    cache.WarmEncode(2560, 1440);
    EXPECT_EQ(log.Count("[Pondrell Screen][Video] sender capability warmup failed: encoder gone"), 1u);
    fake.failure.clear();
    EXPECT_EQ(Ids(Encode(cache, 2560, 1440)).size(), 3u);
    EXPECT_EQ(fake.encodeCalls, 4);
    EXPECT_EQ(fake.lastSize, (std::uint64_t{1440} << 32) | 2560);

    // An empty size is ignored: no probe runs and the count stays at 4.
    cache.WarmEncode(0, 0);
    EXPECT_EQ(fake.encodeCalls, 4);
}

// Holds the hardware formats probe once it was entered, until released.
class HeldFormatsProbe {
public:
    // Wraps the probe in place, so it has to be built before the cache is given the probes. The
    // old function is copied into inner before the assignment replaces it.
    explicit HeldFormatsProbe(VideoCapabilityProbes& probes) {
        probes.hardwareFormats = [this, inner = probes.hardwareFormats](bool encode, std::uint64_t size,
                                                                        std::stop_token stop) {
            // A promise can be set once, so a second entry would throw std::future_error. One
            // object therefore serves one run of the probe.
            entered_.set_value();
            released_.wait();
            return inner(encode, size, stop);
        };
    }
    // Can be called once, because get_future hands out its future a single time.
    void WaitEntered() { entered_.get_future().wait(); }
    void Release() { release_.set_value(); }

private:
    std::promise<void> entered_;
    std::promise<void> release_;
    // Must stay declared after release_, since members are initialised in declaration order and
    // this one takes its future from release_.
    std::shared_future<void> released_ = release_.get_future().share();
};

TEST(VideoCapabilityListTest, AShareThatComesDuringTheWarmUpWaitsForItsResults) {
    FakeProbes fake;
    VideoCapabilityProbes probes = fake.Probes();
    HeldFormatsProbe held(probes);
    ReceiverCapabilityCache cache(probes);
    std::thread warmUp([&cache] { cache.WarmEncode(1920, 1080); });
    // Makes sure the warm-up is already inside its probe before the share is started, so the share
    // cannot be the first to ask.
    held.WaitEntered();
    std::future<VideoCapabilities> share = std::async(std::launch::async, [&cache] { return Encode(cache, 1920, 1080); });
    // The share may reach the cache before or after this line. In both cases it must end with the
    // warm-up's three formats and a single encode call.
    held.Release();
    warmUp.join();
    EXPECT_EQ(Ids(share.get()).size(), 3u);
    EXPECT_EQ(fake.encodeCalls, 1);
}

// A share that waits for the warm-up's probe of its size gives up once stopped: its record
// has no formats, and the warm-up's results are still kept for later.
TEST(VideoCapabilityListTest, AShareWaitingForTheWarmUpGivesUpOnItsStop) {
    FakeProbes fake;
    VideoCapabilityProbes probes = fake.Probes();
    HeldFormatsProbe held(probes);
    ReceiverCapabilityCache cache(probes);
    TestSupport::LogCapture log;
    std::thread warmUp([&cache] { cache.WarmEncode(1920, 1080); });
    held.WaitEntered();
    std::stop_source stop;
    std::future<VideoCapabilities> share = std::async(std::launch::async, [&cache, &stop] {
        return BuildVideoCapabilities(cache, VideoCapabilityDirection::Encode, VideoNegotiationOperation::Mirror, 1920,
                                      1080, 1920, 1080, 1.0f, 1, true, stop.get_token());
    });
    stop.request_stop();
    // get returns while the probe is still held, which shows that the share left on its stop and
    // not because results arrived. Releasing the probe earlier would make this check meaningless.
    EXPECT_TRUE(share.get().formats.empty());
    EXPECT_EQ(log.Count("[Pondrell Screen][Video] hardware capability probe unavailable: Hardware probe cancelled"), 1u);
    held.Release();
    warmUp.join();
    // Served from what the warm-up stored after the release, so the probe is not entered a second
    // time.
    EXPECT_EQ(Ids(Encode(cache, 1920, 1080)).size(), 3u);
    EXPECT_EQ(fake.encodeCalls, 1);
}

// A decode warm-up that is stopped keeps nothing and counts as not done: the next one
// probes again. A caller that comes while one runs waits for it, and gives up on its stop.
TEST(VideoCapabilityListTest, AStoppedDecodeWarmUpKeepsNothingAndIsTriedAgain) {
    FakeProbes fake;
    std::promise<void> entered;
    VideoCapabilityProbes probes = fake.Probes();
    auto inner = probes.hardwareFormats;
    probes.hardwareFormats = [&, inner](bool encode, std::uint64_t size, std::stop_token stop) {
        // A default stop token can never be stopped, so the later Ensure() without an argument
        // goes straight to the scripted probe and is the only run that decodeCalls counts.
        if (!stop.stop_possible()) return inner(encode, size, stop);
        // The probe ends only through its stop, as a real one does between its steps.
        std::mutex mutex;
        std::condition_variable_any stopped;
        entered.set_value();
        std::unique_lock lock(mutex);
        // Nobody notifies this variable and the predicate is never true, so the wait ends only
        // when the stop is requested. The overload that takes a stop token exists only on
        // condition_variable_any.
        stopped.wait(lock, stop, [] { return false; });
        throw std::runtime_error("Hardware probe cancelled");
    };
    ReceiverCapabilityCache cache(probes);
    TestSupport::LogCapture log;
    std::stop_source first;
    std::thread warmUp([&cache, &first] { cache.Ensure(first.get_token()); });
    entered.get_future().wait();
    std::stop_source second;
    std::future<void> waiting = std::async(std::launch::async, [&cache, &second] { cache.Ensure(second.get_token()); });
    second.request_stop();
    // The second caller returns while the first is still inside its probe. The first is stopped
    // only afterwards, so this return can come only from the second caller's own stop.
    waiting.get();
    first.request_stop();
    warmUp.join();
    EXPECT_EQ(log.Count("receiver capability warmup failed: Hardware probe cancelled"), 1u);
    // With nothing kept, the record falls back on the fast probe.
    EXPECT_EQ(Ids(Decode(cache)), (std::vector<std::string>{"win-decode-h264-420"}));
    EXPECT_EQ(fake.fastCalls, 1);

    cache.Ensure();
    EXPECT_EQ(fake.decodeCalls, 1);
    EXPECT_EQ(Ids(Decode(cache)).size(), 3u);
    EXPECT_EQ(fake.fastCalls, 1);
}

TEST(VideoCapabilityListTest, AThrowingProbeGivesAFullRecordWithoutFormats) {
    FakeProbes fake;
    fake.failure = "probe exploded";
    ReceiverCapabilityCache cache(fake.Probes());
    TestSupport::LogCapture log;
    // The pixel size, the logical size and the scale all differ from each other here, so a mix-up
    // between these fields would show in the checks below.
    const auto record = BuildVideoCapabilities(cache, VideoCapabilityDirection::Encode,
                                               VideoNegotiationOperation::Mirror, 1920, 1080, 960, 540, 2.0f, 9, false);
    EXPECT_TRUE(record.formats.empty());
    EXPECT_EQ(record.requestId, 9u);
    EXPECT_EQ(record.capabilitiesRevision, 1u);
    EXPECT_EQ(record.direction, VideoCapabilityDirection::Encode);
    EXPECT_EQ(record.operation, VideoNegotiationOperation::Mirror);
    EXPECT_EQ(record.pixelWidth, 1920u);
    EXPECT_EQ(record.pixelHeight, 1080u);
    EXPECT_EQ(record.logicalWidth, 960u);
    EXPECT_EQ(record.logicalHeight, 540u);
    EXPECT_EQ(record.backingScale, 2.0f);
    EXPECT_FALSE(record.webrtcRtpV2);
    EXPECT_TRUE(record.tcpMediaV1);
    EXPECT_EQ(log.Count("[Pondrell Screen][Video] hardware capability probe unavailable: probe exploded"), 1u);
}

TEST(VideoCapabilityListTest, AFailedWarmUpIsNotTriedAgain) {
    FakeProbes fake;
    fake.failure = "decoder probe failed";
    ReceiverCapabilityCache cache(fake.Probes());
    TestSupport::LogCapture log;
    cache.Ensure();
    // Unlike a stopped warm-up, one that fails by itself counts as done, so this call does not
    // probe.
    cache.Ensure();
    EXPECT_EQ(fake.decodeCalls, 1);
    EXPECT_EQ(log.Count("receiver capability warmup failed: decoder probe failed"), 1u);
    EXPECT_EQ(log.Count("receiver capability cache ready"), 0u);
    fake.failure.clear();
    // The probe would succeed now, but the cache does not go back to it, and decode records keep
    // using the fast probe.
    EXPECT_EQ(Ids(Decode(cache)), (std::vector<std::string>{"win-decode-h264-420"}));
    EXPECT_EQ(fake.fastCalls, 1);
}

// The backend's real probes over a cache of this test's own, so that results of another
// platform in the same process are not reused.
VideoCapabilityProbes RealProbes(VideoBackend::windows::video::ProbeCache& probeCache) {
    namespace Video = VideoBackend::windows::video;
    // The encoder and decoder probes are handed over as functions. The first lambda copies them
    // but holds probeCache by reference, so that cache must outlive the ReceiverCapabilityCache
    // built on these probes.
    const Video::ProbeOperations operations{Video::probeEncoderFormat, Video::probeDecoderFormat};
    return {[&probeCache, operations](bool encode, std::uint64_t size, std::stop_token stop) {
                return Video::runHardwareProbes(encode, size, LogVideo, std::move(stop), probeCache, operations);
            },
            [](std::stop_token stop) { return Video::probeFastH264Decoder(LogVideo, std::move(stop)); }};
}

struct PlatformCase {
    const char* name;
    Media::AccelerationPolicy policy;
    std::vector<std::string> encodeIds;
};

TEST(VideoCapabilityListRealTest, EncodeFormatsOfEachPlatform) {
    const PlatformCase cases[] = {
        {"platform engines", Media::AccelerationPolicy::PlatformEngines,
         {"win-encode-h265-444", "win-encode-h265-422", "win-encode-h265-420", "win-encode-h264-420"}},
        {"GPU only", Media::AccelerationPolicy::GpuOnly, {}},
    };
    for (const PlatformCase& c : cases) {
        // The registry, the device options and both caches are made anew in each round, so nothing
        // found under one policy can answer for the next. The probe cache is declared before the
        // capability cache that refers to it and is therefore destroyed after it.
        Media::ScopedTransformRegistry registry(Media::MakeSystemTransformRegistry(c.policy));
        Platform::Gpu::ScopedDeviceOptions options(Platform::Gpu::DeviceOptions::forPolicy(c.policy));
        VideoBackend::windows::video::ProbeCache probeCache;
        ReceiverCapabilityCache cache(RealProbes(probeCache));
        const auto encode = BuildVideoCapabilities(cache, VideoCapabilityDirection::Encode,
                                                   VideoNegotiationOperation::Mirror, 1280, 720, 0, 0, 1.0f, 1, true);
        EXPECT_EQ(Ids(encode), c.encodeIds) << c.name;
        if (c.policy == Media::AccelerationPolicy::GpuOnly) {
            // The warm-up runs first, so the empty decode list is what the GPU-only policy gives
            // after a full probe and not just before one.
            cache.Ensure();
            EXPECT_TRUE(Decode(cache).formats.empty()) << c.name;
        }
    }
}

}  // namespace
}  // namespace ShareScreen
