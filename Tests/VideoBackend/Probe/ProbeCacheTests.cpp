// Tests of the probe outcome cache.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "VideoBackend/Probe/ProbeCache.h"

namespace VideoBackend::windows::video {
namespace {

using namespace std::chrono_literals;

// Exercises ProbeCache with a clock that moves only when a test changes now, so the age limit can
// be checked to the millisecond without waiting. The cache reads the time through a closure on
// this object, which must therefore outlive the cache.
struct ManualClock {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    ProbeCache::Clock function() {
        return [this] { return now; };
    }
};

// An empty reason makes a supported result, any other text a failed one that carries it.
ProbeResult resultFor(const std::string& reason) {
    return ProbeResult{{"h265", "main", ChromaFormat::Chroma420}, 1920, 1080, reason.empty(), reason};
}

TEST(ProbeCache, EntryIsFreshForThirtySeconds) {
    ManualClock clock;
    ProbeCache cache(clock.function());
    EXPECT_FALSE(cache.lookup("enc:h265:420:1920x1080"));
    cache.store("enc:h265:420:1920x1080", resultFor("no encoder"));
    // At 29999 ms the entry is still fresh; the one millisecond added further down makes 30000 and
    // ends it.
    clock.now += 29999ms;
    const auto hit = cache.lookup("enc:h265:420:1920x1080");
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->reason, "no encoder") << "failures are cached like successes";
    EXPECT_FALSE(cache.lookup("enc:h265:420:1280x720"));
    clock.now += 1ms;
    EXPECT_FALSE(cache.lookup("enc:h265:420:1920x1080")) << "stale at exactly 30 s";

    cache.store("enc:h265:420:1920x1080", resultFor(""));
    const auto replaced = cache.lookup("enc:h265:420:1920x1080");
    ASSERT_TRUE(replaced);
    EXPECT_TRUE(replaced->supported);
    EXPECT_EQ(cache.size(), 1u);
}

TEST(ProbeCache, EmptiesWhenAStoreFindsMoreThanNinetySixEntries) {
    ManualClock clock;
    ProbeCache cache(clock.function());
    // The last round finds 96 entries, which is not more than 96, so it is stored as the 97th.
    for (int i = 0; i < 97; ++i) {
        cache.store("enc:h264:420:" + std::to_string(i) + "x2", resultFor(""));
    }
    EXPECT_EQ(cache.size(), 97u) << "96 entries still take one more";
    // The key is already present, yet the count is checked before the store. The 97 entries are
    // dropped and only the new one remains, so key 1x2 is gone as well.
    cache.store("enc:h264:420:0x2", resultFor("again"));
    EXPECT_EQ(cache.size(), 1u) << "even a replacement empties a full cache first";
    EXPECT_EQ(cache.lookup("enc:h264:420:0x2")->reason, "again");
    EXPECT_FALSE(cache.lookup("enc:h264:420:1x2"));
}

}  // namespace
}  // namespace VideoBackend::windows::video
