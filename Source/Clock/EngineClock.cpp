// The steady engine clock and the conversion of its time points to epoch counts.
#include "EngineClock.h"

#include <thread>

namespace ShareScreen {

namespace {
class SteadyEngineClock final : public EngineClock {
public:
    TimePoint Now() override { return std::chrono::steady_clock::now(); }
    // The flag is left unnamed because this sleep cannot be cut short; a caller waits out the full
    // duration.
    void SleepFor(std::chrono::milliseconds duration, const std::atomic<bool>&) override {
        std::this_thread::sleep_for(duration);
    }
};

template <typename Unit>
std::uint64_t Since(EngineClock::TimePoint time) {
    // The cast drops the fraction: 1999 microseconds give 1 millisecond.
    const auto count = std::chrono::duration_cast<Unit>(time.time_since_epoch()).count();
    // A time before the epoch becomes 0; cast to unsigned, it would turn into a huge count.
    return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}
}  // namespace

// Separate clocks still agree, as they all read the same steady_clock.
std::shared_ptr<EngineClock> MakeSteadyEngineClock() { return std::make_shared<SteadyEngineClock>(); }

std::uint64_t MillisecondsSinceEpoch(EngineClock::TimePoint time) { return Since<std::chrono::milliseconds>(time); }
std::uint64_t MicrosecondsSinceEpoch(EngineClock::TimePoint time) { return Since<std::chrono::microseconds>(time); }

}  // namespace ShareScreen
