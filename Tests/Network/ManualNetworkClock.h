#pragma once

#include "Network/Socket/NetworkClock.h"

#include <chrono>
#include <mutex>

namespace Network::Testing {

// A clock that moves only when a test advances it.
class ManualNetworkClock final : public NetworkClock {
public:
    TimePoint Now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void Advance(std::chrono::milliseconds step) {
        std::lock_guard lock(mutex_);
        now_ += step;
    }

private:
    std::mutex mutex_;
    TimePoint now_{std::chrono::hours(1)};
};

}  // namespace Network::Testing
