// When the receiver asks for missing RTP packets, how often, and where it stops.
#include <gtest/gtest.h>

#include "Rtc/Media/NackRequests.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;
using Sequences = std::vector<uint16_t>;

// Drives the request list with hand-made times counted from a fixed start, so no test waits on a
// real clock. A test reports arrivals with received(), which notes the gaps, and then calls due(),
// which returns the numbers to ask for at that moment and counts them as asked. Small limits bring
// the caps within reach of a few packets.
const NackRequests::Clock::time_point kStart{std::chrono::seconds(50)};

NackRequests::Limits SmallLimits() {
    NackRequests::Limits limits;
    limits.maxMissing = 8;
    limits.maxRequests = 3;
    limits.retryInterval = 40ms;
    limits.maxGap = 100;
    return limits;
}

TEST(NackRequests, AsksAtOnceThenAgainEveryIntervalUntilTheLimit) {
    NackRequests requests(SmallLimits());
    requests.received(100, kStart);
    requests.received(103, kStart);
    EXPECT_EQ(requests.due(kStart), (Sequences{101, 102}));
    EXPECT_TRUE(requests.due(kStart + 39ms).empty());
    requests.received(102, kStart + 39ms);  // a resend arrives
    EXPECT_EQ(requests.due(kStart + 40ms), Sequences{101});
    // This is the third request for 101, after those at 0 and 40 ms, so it uses up maxRequests.
    EXPECT_EQ(requests.due(kStart + 80ms), Sequences{101});
    EXPECT_TRUE(requests.due(kStart + 120ms).empty()) << "asked three times: given up";
    EXPECT_EQ(requests.missing(), 0u);
}

struct GapCase {
    const char* name;
    Sequences arrivals;
    Sequences asked;
};

TEST(NackRequests, GapsTable) {
    // In the last row 1 to 19 are missing, but maxMissing keeps the newest eight, 12 to 19. In the
    // row before, 12 to 300 is a step of 288, above maxGap, so nothing between them is asked for.
    const GapCase cases[] = {
        {"in order: nothing", {1, 2, 3}, {}},
        {"across the wrap", {65534, 1}, {65535, 0}},
        {"late and duplicate packets ask nothing more", {10, 12, 11, 11, 9}, {11}},
        {"a jump beyond the largest gap starts afresh", {10, 12, 300, 302}, {11, 301}},
        {"a long gap asks for its newest numbers only", {0, 20}, {12, 13, 14, 15, 16, 17, 18, 19}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NackRequests requests(SmallLimits());
        Sequences asked;
        auto now = kStart;
        for (const uint16_t sequence : c.arrivals) {
            requests.received(sequence, now);
            for (const uint16_t s : requests.due(now)) asked.push_back(s);
            // Five arrivals span 4 ms, well under the retry interval, so no number is collected
            // twice.
            now += 1ms;
        }
        EXPECT_EQ(asked, c.asked);
    }
}

TEST(NackRequests, ResetForgetsTheSource) {
    NackRequests requests(SmallLimits());
    requests.received(1, kStart);
    requests.received(5, kStart);
    requests.reset();
    EXPECT_TRUE(requests.due(kStart + 1s).empty());
    // After the reset 40000 counts as a first packet and opens no gap.
    requests.received(40000, kStart);
    requests.received(40001, kStart);
    EXPECT_TRUE(requests.due(kStart).empty());
}

}  // namespace
}  // namespace rtc
