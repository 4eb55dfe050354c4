// The bound on a kind of log line: the first few pass, then one a minute with the count left out.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Logging/LineLimit.h"

namespace {

using Logging::LineLimit;
using namespace std::chrono_literals;

TEST(LineLimit, TheFirstFewPassThenOneAnIntervalCarryingHowManyWereLeftOut) {
    LineLimit limit(3, 60s);
    const LineLimit::Clock::time_point start{};
    // One line a second for 200 s.
    std::vector<std::string> passed;
    for (int i = 0; i <= 200; ++i) {
        if (auto line = limit.Pass("ignored n=" + std::to_string(i) + "\r\n", start + std::chrono::seconds(i))) {
            passed.push_back(*line);
        }
    }
    EXPECT_EQ(passed, (std::vector<std::string>{"ignored n=0\r\n", "ignored n=1\r\n", "ignored n=2\r\n",
                                                "ignored n=60 leftOut=57\r\n", "ignored n=120 leftOut=59\r\n",
                                                "ignored n=180 leftOut=59\r\n"}));
    // Quiet for three minutes: the first few pass again, the count of the flood's tail with the first.
    EXPECT_EQ(limit.Pass("ignored n=a", start + 380s), std::optional<std::string>("ignored n=a leftOut=20"));
    EXPECT_EQ(limit.Pass("ignored n=b", start + 380s), std::optional<std::string>("ignored n=b"));
    EXPECT_EQ(limit.Pass("ignored n=c", start + 380s), std::optional<std::string>("ignored n=c"));
    EXPECT_FALSE(limit.Pass("ignored n=d", start + 381s));
}

TEST(LineLimit, AFloodFromManyThreadsPassesOnlyTheBurst) {
    LineLimit limit;
    std::atomic<int> passed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                if (limit.Pass("x")) ++passed;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(passed.load(), static_cast<int>(LineLimit::kDefaultBurst));
}

// Each kind has a bound of its own: a flood of one kind leaves another's first lines alone.
TEST(LineLimits, EachKindPassesItsOwnBurst) {
    Logging::LineLimits limits(2, 60s);
    std::vector<std::string> passed;
    for (int i = 0; i < 5; ++i) {
        for (const char* kind : {"closed", "peer closed"}) {
            if (auto line = limits.Pass(kind, std::string(kind) + " n=" + std::to_string(i))) passed.push_back(*line);
        }
    }
    EXPECT_EQ(passed, (std::vector<std::string>{"closed n=0", "peer closed n=0", "closed n=1", "peer closed n=1"}));
    EXPECT_EQ(limits.Pass("error", "error n=0"), std::optional<std::string>("error n=0"));
}

}  // namespace
