#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "Clock/EngineClock.h"

namespace TestSupport {

// A steady clock that moves only when the test advances it. Sleepers wake when their
// deadline is reached (or their stop flag is set, checked every few real milliseconds).
class ManualEngineClock final : public ShareScreen::EngineClock {
public:
    // Starts an hour after the epoch, so no time stamp is 0.
    ManualEngineClock();

    TimePoint Now() override;
    void SleepFor(std::chrono::milliseconds duration, const std::atomic<bool>& stop) override;

    void Advance(std::chrono::milliseconds duration);
    // Waits until at least `count` threads sleep and none of them is due, so every pass
    // made due by Advance has run; false after the real time-out.
    bool WaitForSleepers(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    TimePoint now_;
    std::vector<TimePoint> deadlines_;
};

}  // namespace TestSupport
