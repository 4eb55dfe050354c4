// The thread behind the sweeps of unused connections.
#include "Network/PeriodicSweep.h"

namespace Network {

namespace {
// Runs a pass on a background thread, timed by the caller's clock, while the waits between looks
// at that clock use real time. Stop sets a flag under the mutex, wakes the thread and joins it.
constexpr std::chrono::seconds kInterval{1};
constexpr std::chrono::milliseconds kClockPoll{250};
}  // namespace

void PeriodicSweep::Start(std::function<TimePoint()> now, std::function<void()> pass) {
    {
        std::lock_guard lock(mutex_);
        stop_ = false;
    }
    // A running thread must be stopped first: assigning over a joinable std::thread terminates the
    // process.
    thread_ = std::thread([this, now = std::move(now), pass = std::move(pass)] {
        TimePoint next = now() + kInterval;
        std::unique_lock lock(mutex_);
        while (!wake_.wait_for(lock, kClockPoll, [this] { return stop_; })) {
            lock.unlock();
            if (now() >= next) {
                pass();
                // Counted from the pass's end, so a slow pass causes no catch-up runs.
                next = now() + kInterval;
            }
            lock.lock();
        }
    });
}

void PeriodicSweep::Stop() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

}  // namespace Network
