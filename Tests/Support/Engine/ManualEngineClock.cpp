// An engine clock that moves only when the test moves it.
#include "Support/Engine/ManualEngineClock.h"

#include <algorithm>

namespace TestSupport {

namespace {
// How often a sleeper looks at its stop flag, which nothing notifies.
constexpr std::chrono::milliseconds kStopPoll{2};
}  // namespace

ManualEngineClock::ManualEngineClock() : now_(TimePoint{} + std::chrono::hours(1)) {}

ManualEngineClock::TimePoint ManualEngineClock::Now() {
    std::lock_guard lock(mutex_);
    return now_;
}

void ManualEngineClock::SleepFor(std::chrono::milliseconds duration, const std::atomic<bool>& stop) {
    std::unique_lock lock(mutex_);
    const TimePoint deadline = now_ + duration;
    deadlines_.push_back(deadline);
    changed_.notify_all();
    while (now_ < deadline && !stop.load()) changed_.wait_for(lock, kStopPoll);
    deadlines_.erase(std::find(deadlines_.begin(), deadlines_.end(), deadline));
    changed_.notify_all();
}

void ManualEngineClock::Advance(std::chrono::milliseconds duration) {
    std::lock_guard lock(mutex_);
    now_ += duration;
    changed_.notify_all();
}

bool ManualEngineClock::WaitForSleepers(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return deadlines_.size() >= count &&
               std::all_of(deadlines_.begin(), deadlines_.end(), [&](TimePoint d) { return d > now_; });
    });
}

}  // namespace TestSupport
