// The steady clock behind the network layer's deadlines.
#include "NetworkClock.h"

namespace Network {

namespace {

class SteadyNetworkClock final : public NetworkClock {
public:
    TimePoint Now() override { return std::chrono::steady_clock::now(); }
};

}  // namespace

std::shared_ptr<NetworkClock> MakeSteadyNetworkClock() { return std::make_shared<SteadyNetworkClock>(); }

}  // namespace Network
