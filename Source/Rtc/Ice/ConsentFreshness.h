#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace rtc {

// When to send the consent checks of RFC 7675 on a connected pair, and when consent has
// expired. A check is a new STUN transaction every interval, randomised to 0.8 .. 1.2 of
// it; each check is sent again after 500 ms, 1 s and 2 s (doubling) while no answer came
// and the next check is not yet due. Consent holds while any check was answered within
// the timeout (30 s), counted from the start when none was answered yet, so single lost
// checks or answers do not matter. Not thread-safe.
class ConsentFreshness {
public:
    using Clock = std::chrono::steady_clock;

    struct Settings {
        std::chrono::milliseconds interval{5000};
        std::chrono::milliseconds timeout{30000};
        std::chrono::milliseconds initialRetransmit{500};
    };

    enum class Action {
        None,
        SendNewCheck,  // a new transaction
        ResendCheck,   // the current transaction again
        Expired,       // reported once; nothing follows
    };

    // random gives a value in [0, 1) for spreading the interval; empty means 0.5.
    ConsentFreshness(Settings settings, Clock::time_point start, std::function<double()> random = {});

    // What is due at now; call again at nextWake() at the latest.
    Action poll(Clock::time_point now);
    // A check was answered.
    void answered(Clock::time_point now);
    Clock::time_point nextWake() const;
    bool expired() const { return mExpired; }
    Clock::time_point lastAnswer() const { return mLastAnswer; }

private:
    Clock::duration nextInterval();

    const Settings mSettings;
    const std::function<double()> mRandom;
    Clock::time_point mLastAnswer;  // or the start
    Clock::time_point mNextCheck;
    std::optional<Clock::time_point> mNextResend;
    Clock::duration mResendWait{};
    bool mCurrentAnswered = true;
    bool mExpired = false;
};

}  // namespace rtc
