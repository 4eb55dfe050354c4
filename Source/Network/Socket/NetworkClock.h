#pragma once

#include <chrono>
#include <memory>

namespace Network {

// The time the network layer's deadlines are measured on; tests give a clock they move by hand.
class NetworkClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~NetworkClock() = default;
    virtual TimePoint Now() = 0;
};

// std::chrono::steady_clock.
std::shared_ptr<NetworkClock> MakeSteadyNetworkClock();

}  // namespace Network
