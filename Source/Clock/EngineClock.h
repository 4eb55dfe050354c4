#pragma once

#include <atomic>
#include <chrono>
#include <memory>

namespace ShareScreen {

// The one steady clock of the screen sharing engine: every deadline, sleep and time stamp
// of the engine and its negotiator is taken from it, so tests can run time by hand.
class EngineClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~EngineClock() = default;
    virtual TimePoint Now() = 0;
    // Returns once `duration` has passed. A clock may return earlier when `stop` is set;
    // the steady clock does not look at it.
    virtual void SleepFor(std::chrono::milliseconds duration, const std::atomic<bool>& stop) = 0;
};

// std::chrono::steady_clock with real sleeps.
std::shared_ptr<EngineClock> MakeSteadyEngineClock();

std::uint64_t MillisecondsSinceEpoch(EngineClock::TimePoint time);
std::uint64_t MicrosecondsSinceEpoch(EngineClock::TimePoint time);

}  // namespace ShareScreen
