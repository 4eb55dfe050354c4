// The bound on a kind of log line: the first few pass, then one a minute with the count left out.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Logging/LineLimit.h"
#include "Logging/LineScope.h"
#include "Logging/Logger.h"
#include "Support/LogCapture.h"

namespace {

using Logging::LineLimit;
using namespace std::chrono_literals;

// A logger whose day file has room for `lines` more limited lines; records what was asked.
class RoomLogger final : public Logging::ILogger {
public:
    explicit RoomLogger(int lines = 1 << 30) : lines_(lines) {}
    void Log(const std::string& /*message*/) override {}
    bool Flush() override { return true; }
    std::vector<std::filesystem::path> ListLogFiles() override { return {}; }
    bool TakeLimitedRoom(std::size_t bytes) override {
        std::lock_guard lock(mutex_);
        asked_.push_back(bytes);
        if (lines_ == 0) return false;
        --lines_;
        return true;
    }
    void SetRoom(int lines) {
        std::lock_guard lock(mutex_);
        lines_ = lines;
    }
    std::vector<std::size_t> Asked() {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    std::mutex mutex_;
    int lines_;
    std::vector<std::size_t> asked_;
};

TEST(LineLimit, TheFirstFewPassThenOneAnIntervalCarryingHowManyWereLeftOut) {
    RoomLogger logger;
    LineLimit limit(3, 60s, &logger);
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
    RoomLogger logger;
    LineLimit limit(LineLimit::kDefaultBurst, LineLimit::kDefaultInterval, &logger);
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
    EXPECT_EQ(logger.Asked().size(), LineLimit::kDefaultBurst) << "only lines the rate lets pass ask for room";
}

// A line the rate lets pass but the day file has no room for is left out and counted with the
// rest; the first line that gets room again carries the count. The room asked for is the line
// as logged, count included, without its CR LF.
TEST(LineLimit, ALineWithoutRoomInTheDayFileIsLeftOutAndCounted) {
    RoomLogger logger(2);
    LineLimit limit(3, 60s, &logger);
    const LineLimit::Clock::time_point start{};
    EXPECT_EQ(limit.Pass("a\r\n", start), std::optional<std::string>("a\r\n"));
    EXPECT_EQ(limit.Pass("b\r\n", start), std::optional<std::string>("b\r\n"));
    EXPECT_FALSE(limit.Pass("c\r\n", start)) << "no room";
    EXPECT_FALSE(limit.Pass("d\r\n", start)) << "over the rate";
    EXPECT_FALSE(limit.Pass("e\r\n", start + 60s)) << "the rate's next line, still no room";
    logger.SetRoom(1);
    EXPECT_FALSE(limit.Pass("f\r\n", start + 61s)) << "a line without room keeps what it took of the rate";
    EXPECT_EQ(limit.Pass("g\r\n", start + 120s), std::optional<std::string>("g leftOut=4\r\n"));
    EXPECT_EQ(logger.Asked(), (std::vector<std::size_t>{1, 1, 1, std::string("e leftOut=2").size(),
                                                        std::string("g leftOut=4").size()}));
}

// Each kind has a bound of its own: a flood of one kind leaves another's first lines alone.
TEST(LineLimits, EachKindPassesItsOwnBurst) {
    RoomLogger logger;
    Logging::LineLimits limits(2, 60s, &logger);
    std::vector<std::string> passed;
    for (int i = 0; i < 5; ++i) {
        for (const char* kind : {"closed", "peer closed"}) {
            if (auto line = limits.Pass(kind, std::string(kind) + " n=" + std::to_string(i))) passed.push_back(*line);
        }
    }
    EXPECT_EQ(passed, (std::vector<std::string>{"closed n=0", "peer closed n=0", "closed n=1", "peer closed n=1"}));
    EXPECT_EQ(limits.Pass("error", "error n=0"), std::optional<std::string>("error n=0"));
}

// Kinds beyond the most a LineLimits keeps share one bound: kinds made from lines cannot grow it.
TEST(LineLimits, KindsBeyondTheMostShareOneBound) {
    RoomLogger logger;
    Logging::LineLimits limits(1, 60s, &logger);
    for (std::size_t i = 0; i < Logging::LineLimits::kMaxKinds; ++i) {
        const std::string kind = "kind " + std::to_string(i);
        ASSERT_TRUE(limits.Pass(kind, kind)) << kind;
    }
    EXPECT_TRUE(limits.Pass("one more", "one more"));
    EXPECT_FALSE(limits.Pass("and another", "and another")) << "the kinds beyond the most share one line";
    EXPECT_FALSE(limits.Pass("kind 0", "kind 0")) << "a kept kind keeps its own bound";
}

TEST(LineKind, IsTheLineUpToItsFirstValue) {
    const std::pair<const char*, const char*> cases[] = {
        {"[Pondrell Screen][ShareScreen] StopReceiver enter receiving=NO\r\n",
         "[Pondrell Screen][ShareScreen] StopReceiver enter receiving"},
        {"[Pondrell Screen][ShareScreen] FrameSize ignored: invalid command fields\r\n",
         "[Pondrell Screen][ShareScreen] FrameSize ignored: invalid command fields"},
        {"[Pondrell Screen][ShareScreen] command ignored: malformed payload bytes=7",
         "[Pondrell Screen][ShareScreen] command ignored: malformed payload bytes"},
        {"decoded 60 pictures", "decoded "},
        {"", ""},
    };
    for (const auto& [line, kind] : cases) EXPECT_EQ(Logging::LineKind(line), kind) << line;
    EXPECT_EQ(Logging::LineKind(std::string(500, 'x')).size(), Logging::kMaxLineKind);
}

// While a scope lives on a thread, that thread's lines pass the scope's bounds by kind and those
// left out go to the scope's hand-off; another thread's lines, and the thread's lines once the
// scope ended, are written as they are. An inner scope stands in for the outer one.
TEST(LineScope, BoundsTheLinesOfItsThreadOnly) {
    TestSupport::LogCapture log;
    RoomLogger room;
    const auto bounds = std::make_shared<Logging::LineLimits>(2, 60s, &room);
    const auto inner = std::make_shared<Logging::LineLimits>(0, 60s, &room);
    std::vector<std::string> leftOut;
    {
        Logging::LineScope scope(bounds, [&](const std::string& line) {
            leftOut.push_back(line);
            Logging::Log("[Test] hand-off writes n=1\r\n");  // not bounded again
        });
        for (int i = 0; i < 4; ++i) Logging::Log("[Test] scoped n=" + std::to_string(i) + "\r\n");
        std::thread([] { for (int i = 0; i < 4; ++i) Logging::Log("[Test] other thread n=1\r\n"); }).join();
        {
            Logging::LineScope none(inner, {});
            Logging::Log("[Test] inner n=1\r\n");
        }
        Logging::Log("[Test] after the inner n=1\r\n");
    }
    Logging::Log("[Test] scoped n=9\r\n");
    EXPECT_EQ(log.Count("[Test] scoped n="), 3u) << "two in the scope, one after it";
    EXPECT_EQ(leftOut, (std::vector<std::string>{"[Test] scoped n=2\r\n", "[Test] scoped n=3\r\n"}));
    EXPECT_EQ(log.Count("[Test] hand-off writes"), 2u);
    EXPECT_EQ(log.Count("[Test] other thread"), 4u);
    EXPECT_EQ(log.Count("[Test] inner"), 0u);
    EXPECT_EQ(log.Count("[Test] after the inner"), 1u);
}

// Work that another thread does on for a scope (a thread it started, work it queued) carries the
// scope there: that thread's lines pass the same bounds, with the same hand-off, also once the
// scope it came from has ended; an empty carried scope changes nothing on the thread it opens on.
TEST(LineScope, CarriedToAnotherThreadBoundsItsLinesAlike) {
    TestSupport::LogCapture log;
    RoomLogger room;
    std::mutex mutex;
    std::vector<std::string> leftOut;
    Logging::LineScope::Carried carried;
    EXPECT_FALSE(Logging::LineScope::Current()) << "no scope on this thread yet";
    {
        Logging::LineScope scope(std::make_shared<Logging::LineLimits>(2, 60s, &room), [&](const std::string& line) {
            std::lock_guard lock(mutex);
            leftOut.push_back(line);
        });
        carried = Logging::LineScope::Current();
        ASSERT_TRUE(carried);
        Logging::Log("[Test] carried n=0\r\n");
    }
    std::thread([&carried] {
        const Logging::LineScope scope(carried);
        for (int i = 1; i < 4; ++i) Logging::Log("[Test] carried n=" + std::to_string(i) + "\r\n");
        const Logging::LineScope none(Logging::LineScope::Carried{});
        Logging::Log("[Test] carried n=4\r\n");
    }).join();
    Logging::Log("[Test] carried n=5\r\n");
    EXPECT_EQ(log.Count("[Test] carried n="), 3u) << "two of the bounds' and one after every scope";
    EXPECT_EQ(leftOut, (std::vector<std::string>{"[Test] carried n=2\r\n", "[Test] carried n=3\r\n",
                                                 "[Test] carried n=4\r\n"}));
}

}  // namespace
