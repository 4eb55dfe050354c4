// When consent checks go out, when they are sent again, and when consent expires.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "Rtc/Ice/ConsentFreshness.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;
using Action = ConsentFreshness::Action;
using Clock = ConsentFreshness::Clock;

// A fixed instant, so no test reads the real clock; the offsets in runs and cases count from here.
const Clock::time_point kStart{std::chrono::seconds(1000)};

// Runs the schedule from kStart to `until`, waking exactly when it asks to; `answer` says
// whether the check sent at a time is answered at once.
struct Schedule {
    // Holds each action other than None with its offset from kStart, in the order polled.
    std::vector<std::pair<Clock::duration, Action>> actions;
    std::optional<Clock::duration> expiredAt;
};

Schedule Simulate(ConsentFreshness& consent, Clock::duration until,
                  const std::function<bool(Clock::duration)>& answer) {
    Schedule run;
    Clock::time_point now = kStart;
    while (now - kStart <= until) {
        const Action action = consent.poll(now);
        if (action != Action::None) run.actions.emplace_back(now - kStart, action);
        if (action == Action::Expired) {
            run.expiredAt = now - kStart;
            break;
        }
        // The answer lands 1 ms after the send and before nextWake is asked, so the next wake
        // already takes it into account. `answer` stands last in the condition so that it runs
        // once per check sent, which a case that counts its calls relies on.
        if ((action == Action::SendNewCheck || action == Action::ResendCheck) && answer(now - kStart))
            consent.answered(now + 1ms);
        const auto wake = consent.nextWake();
        // A wake time that is not later than now would hold the loop at the same instant, so time
        // moves on by 1 ms instead.
        now = wake > now ? wake : now + 1ms;
    }
    return run;
}

TEST(ConsentFreshness, AnsweredChecksGoEveryFourToSixSecondsWithoutResends) {
    for (const double random : {0.0, 0.5, 0.999}) {
        SCOPED_TRACE(random);
        ConsentFreshness consent({}, kStart, [random] { return random; });
        const Schedule run = Simulate(consent, 120s, [](Clock::duration) { return true; });
        EXPECT_FALSE(run.expiredAt);
        // With gaps of up to 6 s about 20 checks fit into 120 s; this keeps the loop below from
        // passing on an empty or short run.
        ASSERT_GT(run.actions.size(), 15u);
        for (std::size_t i = 1; i < run.actions.size(); ++i) {
            EXPECT_EQ(run.actions[i].second, Action::SendNewCheck);
            const auto gap = run.actions[i].first - run.actions[i - 1].first;
            EXPECT_GE(gap, 4000ms);
            EXPECT_LE(gap, 6000ms);
        }
    }
}

TEST(ConsentFreshness, AnUnansweredCheckIsSentAgainAfterHalfASecondOneAndTwoSeconds) {
    ConsentFreshness consent({}, kStart);
    const Schedule run = Simulate(consent, 4900ms, [](Clock::duration) { return false; });
    // The waits double, 500, 1000 and 2000 ms, which add up to the offsets 500, 1500 and 3500 ms.
    const std::vector<std::pair<Clock::duration, Action>> expected = {{0ms, Action::SendNewCheck},
                                                                      {500ms, Action::ResendCheck},
                                                                      {1500ms, Action::ResendCheck},
                                                                      {3500ms, Action::ResendCheck}};
    EXPECT_EQ(run.actions, expected);
}

struct ExpiryCase {
    const char* name;
    std::function<bool(Clock::duration)> answer;  // by the time a check is sent
    // Empty means that consent must outlast the whole run.
    std::optional<std::pair<Clock::duration, Clock::duration>> expiresWithin;
};

TEST(ConsentFreshness, ExpiresOnlyAfterThirtySecondsWithoutAnyAnswer) {
    // In the second case n is 1 for the check at 0 ms, which is lost, and 2 for its resend at 500
    // ms, which is answered.
    const ExpiryCase cases[] = {
        {"every check lost for 25 s, then answered", [](Clock::duration t) { return t >= 25s; },
         std::nullopt},
        {"every second check lost", [n = 0](Clock::duration) mutable { return ++n % 2 == 0; }, std::nullopt},
        {"never answered", [](Clock::duration) { return false; }, std::pair{30s, 30s}},
        // The last answer comes with a check sent before 10 s: 30 s after it, not sooner.
        {"answered until 10 s, then silence", [](Clock::duration t) { return t < 10s; }, std::pair{30s, 40s}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConsentFreshness consent({}, kStart);
        const Schedule run = Simulate(consent, 60s, c.answer);
        ASSERT_EQ(run.expiredAt.has_value(), c.expiresWithin.has_value());
        if (!run.expiredAt) continue;
        EXPECT_GE(*run.expiredAt, c.expiresWithin->first);
        EXPECT_LE(*run.expiredAt, c.expiresWithin->second);
    }
    // Nothing was polled before 30 s, so the timeout counts from construction and expiry wins over
    // the first check. A late answer does not bring consent back.
    ConsentFreshness consent({}, kStart);
    EXPECT_EQ(consent.poll(kStart + 30s), Action::Expired);
    EXPECT_EQ(consent.poll(kStart + 31s), Action::None) << "reported once";
    consent.answered(kStart + 32s);
    EXPECT_TRUE(consent.expired());
}

}  // namespace
}  // namespace rtc
