// The clock offset between two peers from timed request/response exchanges.
#include "TimeSync.h"

#include <limits>

namespace ShareScreen {

namespace {

constexpr std::uint64_t kLargestTimestamp = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// (a + b) / 2 rounded toward zero without overflow: a sum of opposite signs cannot overflow;
// otherwise halve each first and add the halves of the remainders (which share the sign).
std::int64_t HalfSum(std::int64_t a, std::int64_t b) {
    if ((a < 0) != (b < 0)) return (a + b) / 2;
    return a / 2 + b / 2 + (a % 2 + b % 2) / 2;
}

}  // namespace

bool ComputeTimeSyncSample(std::uint64_t t0, std::uint64_t t1, std::uint64_t t2, std::uint64_t t3,
                           TimeSyncSample& out) {
    out = TimeSyncSample{};
    if (t0 > kLargestTimestamp || t1 > kLargestTimestamp || t2 > kLargestTimestamp || t3 > kLargestTimestamp) {
        return false;
    }
    if (t3 < t0 || t2 < t1 || t2 - t1 > t3 - t0) return false;
    // Every timestamp fits in a signed 64-bit value, so both differences do too.
    const std::int64_t a = static_cast<std::int64_t>(t1) - static_cast<std::int64_t>(t0);
    const std::int64_t b = static_cast<std::int64_t>(t2) - static_cast<std::int64_t>(t3);
    out.offsetUs = HalfSum(a, b);
    out.roundTripUs = (t3 - t0) - (t2 - t1);
    return true;
}

void TimeSyncSampleSet::Reset() {
    count_ = 0;
    hasBest_ = false;
    best_ = TimeSyncSample{};
}

bool TimeSyncSampleSet::Add(const TimeSyncSample& sample) {
    if (maxSamples_ == 0 || IsComplete()) return false;
    ++count_;
    if (!hasBest_ || sample.roundTripUs < best_.roundTripUs) {
        best_ = sample;
        hasBest_ = true;
    }
    return true;
}

bool TimeSyncSampleSet::Best(TimeSyncSample& out) const {
    out = hasBest_ ? best_ : TimeSyncSample{};
    return hasBest_;
}

}  // namespace ShareScreen
