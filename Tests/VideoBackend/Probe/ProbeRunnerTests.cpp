// Tests of the six-format probe pass over a given cache and probes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "VideoBackend/Color/NativeSize.h"
#include "VideoBackend/Probe/ProbeRunner.h"

// The six-format pass with scripted per-format probes: order, cache, log lines, the
// encode size fall-back and cancellation.
namespace VideoBackend::windows::video {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;

// Runs the six-format pass with scripted probes in place of real codecs, so order, caching, size
// fall-back and cancellation can be checked exactly. The fixture records each probe call and log
// line, and a test sets a hook to make a format fail, return another size or request a stop. Cache
// and records outlive a single run within a test, which is how a second pass can meet the first
// one's entries. A last test leaves the fixture aside and runs two passes in parallel on one
// cache.
struct Call {
    std::string format;  // codec:chroma
    std::uint32_t width;
    std::uint32_t height;
};

// Gives "h265:444", the same codec and chroma part that the cache keys contain.
std::string name(const VideoFormat& format) {
    return format.codec + ":" + chromaName(format.chroma);
}

class ProbeRunner : public testing::Test {
protected:
    // Both probes record the call before running the hook, so a call that throws is counted too.
    // Without a hook a probe succeeds. The hooks are read at call time through this, so a test may
    // set them at any point before the run.
    ProbeOperations operations() {
        return ProbeOperations{[this](const VideoFormat& format, std::uint64_t size, std::stop_token) {
                                   calls.push_back({name(format), nativeWidth(size), nativeHeight(size)});
                                   if (encodeHook) {
                                       encodeHook(format, size);
                                   }
                               },
                               [this](const VideoFormat& format, std::stop_token) -> std::uint64_t {
                                   // A decode probe is given no size and reports the one it found,
                                   // hence 0x0 in the record.
                                   calls.push_back({name(format), 0, 0});
                                   if (decodeHook) {
                                       return decodeHook(format);
                                   }
                                   return packNativeSize(3840, 2160);
                               }};
    }

    // Lines and calls pile up over several runs; a test that looks at one run by index clears them
    // first.
    std::vector<ProbeResult> run(bool encode, std::uint64_t size, std::stop_token stop = {}) {
        return runHardwareProbes(
            encode, size, [this](const std::string& line) { lines.push_back(line); }, stop, cache,
            operations());
    }

    // The cache reads this value each time it asks for the time, so adding to it ages the entries.
    // It is declared before the cache so that it is initialised first.
    std::chrono::steady_clock::time_point now{std::chrono::hours(2)};
    ProbeCache cache{[this] { return now; }};
    std::vector<Call> calls;
    std::vector<std::string> lines;
    std::function<void(const VideoFormat&, std::uint64_t)> encodeHook;
    std::function<std::uint64_t(const VideoFormat&)> decodeHook;
};

TEST_F(ProbeRunner, SixFormatsInOrderWithTheirProfiles) {
    // The size passed for decoding is 0; the 3840x2160 expected below comes from the probe's
    // return value.
    const auto results = run(false, 0);
    std::vector<std::string> seen;
    for (const ProbeResult& result : results) {
        seen.push_back(name(result.format) + ":" + result.format.profile);
        EXPECT_TRUE(result.supported);
        EXPECT_EQ(result.width, 3840u);
        EXPECT_EQ(result.height, 2160u);
    }
    EXPECT_THAT(seen, ElementsAre("h265:444:main444", "h264:444:high444", "h265:422:main42210",
                                  "h264:422:high422", "h265:420:main", "h264:420:main"));
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0],
              "Hardware format probe: direction=decode codec=h265 profile=main444 chroma=444 bitDepth=8 "
              "resolution=3840x2160 supported=yes verification=bitstream-low-delay-no-reorder "
              "backend=hardware-required");
}

TEST_F(ProbeRunner, SecondPassWithinThirtySecondsComesFromTheCache) {
    // H.265 fails and H.264 succeeds, so the second pass shows that both failures and successes
    // are cached.
    decodeHook = [](const VideoFormat& format) -> std::uint64_t {
        if (format.codec == "h265") {
            throw std::runtime_error("no HEVC here");
        }
        return packNativeSize(1280, 720);
    };
    const auto first = run(false, packNativeSize(640, 480));
    // Decoding has no size search: one call per format, six in all.
    ASSERT_EQ(calls.size(), 6u);
    now += 29s;
    lines.clear();
    const auto second = run(false, packNativeSize(640, 480));
    EXPECT_EQ(calls.size(), 6u) << "no format is probed again";
    ASSERT_EQ(second.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(second[i].format, first[i].format);
        EXPECT_EQ(second[i].supported, first[i].supported);
        EXPECT_EQ(second[i].reason, first[i].reason);
        EXPECT_EQ(second[i].width, first[i].width);
        EXPECT_THAT(lines[i], HasSubstr(" cached=yes"));
    }
    EXPECT_THAT(lines[0], testing::EndsWith("backend=hardware-required cached=yes reason=no HEVC here"));
    // Index 5 is H.264 4:2:0. Its line shows the size the probe returned, not the 640x480 passed
    // in.
    EXPECT_THAT(lines[5], HasSubstr("resolution=1280x720 supported=yes"));

    // Now exactly 30 s after the first pass. Entries are already expired at that age, and reading
    // them at 29 s has not extended their life.
    now += 1s;
    lines.clear();
    run(false, 0);
    EXPECT_EQ(calls.size(), 12u) << "30 s later every format is probed again";
    EXPECT_THAT(lines[0], testing::Not(HasSubstr("cached")));
}

TEST_F(ProbeRunner, EncodeFallsBackToASmallerSizeUnderTheRequestedKey) {
    // Widths up to 1280 pass, so the 320x240 pre-check succeeds, 1920x1080 fails and 1280x720 is
    // the first real size to work.
    encodeHook = [](const VideoFormat&, std::uint64_t size) {
        if (nativeWidth(size) > 1280) {
            throw std::runtime_error("too wide");
        }
    };
    const auto results = run(true, packNativeSize(1920, 1080));
    const ProbeResult& hevc420 = results[4];
    EXPECT_EQ(name(hevc420.format), "h265:420");
    EXPECT_TRUE(hevc420.supported);
    EXPECT_EQ(hevc420.width, 1280u);
    EXPECT_EQ(hevc420.height, 720u);
    // The "too wide" of the first attempt must not linger in a result that succeeded in the end.
    EXPECT_TRUE(hevc420.reason.empty());
    const auto stored = cache.lookup("enc:h265:420:1920x1080");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->width, 1280u);
    EXPECT_THAT(lines[4], HasSubstr("direction=encode codec=h265 profile=main chroma=420 bitDepth=8 "
                                    "resolution=1280x720 supported=yes"));

    // 4:4:4 and 4:2:2 run the 320x240 pre-check first; 4:2:0 goes straight to the sizes.
    std::vector<std::string> hevc444;
    std::vector<std::string> hevc420Sizes;
    for (const Call& call : calls) {
        const std::string size = std::to_string(call.width) + "x" + std::to_string(call.height);
        if (call.format == "h265:444") {
            hevc444.push_back(size);
        } else if (call.format == "h265:420") {
            hevc420Sizes.push_back(size);
        }
    }
    EXPECT_THAT(hevc444, ElementsAre("320x240", "1920x1080", "1280x720"));
    EXPECT_THAT(hevc420Sizes, ElementsAre("1920x1080", "1280x720"));
}

TEST_F(ProbeRunner, EncodeFailuresBecomeReasons) {
    // The two texts tell the stages apart: 4:4:4 and 4:2:2 fail in the pre-check, while 4:2:0,
    // which has none, fails at each size it tries.
    encodeHook = [](const VideoFormat& format, std::uint64_t size) {
        if (format.chroma != ChromaFormat::Chroma420 && nativeWidth(size) == 320) {
            throw std::runtime_error("no full chroma");
        }
        throw std::runtime_error("failed at " + std::to_string(nativeWidth(size)));
    };
    const auto results = run(true, packNativeSize(3840, 2160));
    EXPECT_EQ(results[0].reason, "no full chroma") << "a failed pre-check ends the format";
    EXPECT_EQ(results[4].reason, "failed at 1280") << "the last size's text is the outcome";
    EXPECT_FALSE(results[4].supported);
    EXPECT_EQ(results[4].width, 3840u) << "an unsupported result keeps the requested size";
    EXPECT_THAT(lines[4], testing::EndsWith("resolution=3840x2160 supported=no "
                                            "verification=bitstream-low-delay-no-reorder "
                                            "backend=hardware-required reason=failed at 1280"));

    // Another size means another cache key, so the failures stored above do not answer this run.
    // The hook would have said "failed at 1"; the different text shows that the size was refused
    // before any probe call.
    const auto refused = run(true, packNativeSize(1, 1));
    EXPECT_EQ(refused[4].reason, "Invalid encoder probe source size");
}

TEST_F(ProbeRunner, StopBetweenFormatsThrowsAndCachesNothingMore) {
    std::stop_source source;
    // H.264 4:4:4 is second in order, and its probe still returns a good size after requesting the
    // stop. The pass must drop that result: two calls, but one cache entry and one line.
    decodeHook = [&](const VideoFormat& format) -> std::uint64_t {
        if (name(format) == "h264:444") {
            source.request_stop();
        }
        return packNativeSize(3840, 2160);
    };
    try {
        run(false, 0, source.get_token());
        FAIL() << "no cancellation";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Hardware probe cancelled");
    }
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_EQ(cache.size(), 1u) << "the format probed while the stop came is not stored";
    // The size passed was 0, yet the key says 3840x2160: decode entries are not filed under the
    // caller's size.
    EXPECT_TRUE(cache.lookup("dec:h265:444:3840x2160"));
    EXPECT_EQ(lines.size(), 1u);

    calls.clear();
    std::stop_source stopped;
    // This token is stopped before the pass begins, so the exception has to come ahead of the
    // first call.
    stopped.request_stop();
    EXPECT_THROW(run(false, 0, stopped.get_token()), std::runtime_error);
    EXPECT_TRUE(calls.empty()) << "a stop requested before the first format probes nothing";
}

TEST_F(ProbeRunner, AFailureDuringAStopEndsTheSizeSearch) {
    std::stop_source source;
    // The pre-check of H.265 4:4:4 passes; its first real size then requests the stop and throws.
    // Without the stop, such a failure would lead on to a smaller size, as in the fall-back test.
    encodeHook = [&](const VideoFormat&, std::uint64_t size) {
        if (nativeWidth(size) == 320) {
            return;
        }
        source.request_stop();
        throw std::runtime_error("cancelled inside");
    };
    EXPECT_THROW(run(true, packNativeSize(3840, 2160), source.get_token()), std::runtime_error);
    ASSERT_EQ(calls.size(), 2u) << "pre-check and the first size; no smaller size, no other format";
    EXPECT_EQ(calls[1].width, 3840u);
    // A failure caused by cancellation says nothing about the hardware, so it must not be stored
    // as an answer for later passes.
    EXPECT_EQ(cache.size(), 0u);
}

// The cache lock is not held while probing: two passes on one cache probe the same
// format at the same time, and both finish with six results.
TEST(ProbeRunnerThreads, TwoPassesProbeTheSameFormatAtOnce) {
    // Shared by both threads. The mutex below guards only the test's own counter and flag, not the
    // cache.
    ProbeCache cache;
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    bool met = false;
    const ProbeOperations meeting{
        nullptr, [&](const VideoFormat& format, std::stop_token) -> std::uint64_t {
            if (format.codec == "h265" && format.chroma == ChromaFormat::Chroma444) {
                std::unique_lock lock(mutex);
                // The first thread to arrive waits and thereby releases the mutex; the second
                // raises the count to 2, wakes it and finds its own condition already true. Only
                // the first format meets like this, the others return at once.
                ++inside;
                changed.notify_all();
                // Bounded, so a lock held while probing fails the test
                // instead of hanging it.
                if (changed.wait_for(lock, std::chrono::seconds(10), [&] { return inside == 2; })) {
                    met = true;
                }
            }
            return packNativeSize(3840, 2160);
        }};
    std::vector<ProbeResult> first;
    std::vector<ProbeResult> second;
    // Each thread writes a result vector of its own, and both are read only after the join.
    std::thread other([&] { second = runHardwareProbes(false, 0, {}, {}, cache, meeting); });
    first = runHardwareProbes(false, 0, {}, {}, cache, meeting);
    other.join();
    EXPECT_TRUE(met);
    EXPECT_EQ(first.size(), 6u);
    EXPECT_EQ(second.size(), 6u);
    // Both passes store under the same six keys, so the second to finish adds no entries.
    EXPECT_EQ(cache.size(), 6u);
}

}  // namespace
}  // namespace VideoBackend::windows::video
