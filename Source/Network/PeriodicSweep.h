#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace Network {

// A thread that runs a pass once a second on a clock that tests may move by hand: it looks at
// the clock four times a second, so a moved clock is seen within a quarter second, and Stop
// ends it within that time too.
class PeriodicSweep {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    PeriodicSweep() = default;
    PeriodicSweep(const PeriodicSweep&) = delete;
    PeriodicSweep& operator=(const PeriodicSweep&) = delete;
    ~PeriodicSweep() { Stop(); }

    // `now` and `pass` run on the sweep's thread, without the sweep's lock.
    void Start(std::function<TimePoint()> now, std::function<void()> pass);
    // Joins the thread; a later Start begins again.
    void Stop();

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;  // under mutex_
    std::thread thread_;
};

}  // namespace Network
