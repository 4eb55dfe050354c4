#pragma once

#include <cstdint>

// Clock offset between two peers from request/response exchanges, in the manner of NTP:
// t0 request leaves here, t1 peer receives it, t2 peer answers, t3 answer arrives here; t0/t3
// on the local monotonic clock, t1/t2 on the peer's, all in microseconds. No locks: one owner.
namespace ShareScreen {

struct TimeSyncSample {
    std::int64_t offsetUs = 0;      // peer clock minus local clock
    std::uint64_t roundTripUs = 0;  // network time of the exchange, peer processing excluded
};

// Fills `out` in every case ({0, 0} on false). False when a timestamp is above 2^63 - 1, the
// answer arrived before the request left, the peer answered before it received, or the peer
// held the request longer than the whole exchange took.
bool ComputeTimeSyncSample(std::uint64_t t0, std::uint64_t t1, std::uint64_t t2, std::uint64_t t3,
                           TimeSyncSample& out);

// Keeps the sample with the smallest round trip out of up to maxSamples accepted ones; its
// offset is the estimate. On equal round trips the earlier sample stays.
class TimeSyncSampleSet {
public:
    // maxSamples 0 makes a set that never accepts a sample and is never complete.
    explicit TimeSyncSampleSet(std::uint64_t maxSamples) : maxSamples_(maxSamples) {}

    void Reset();
    // False, with the set unchanged, when maxSamples is 0 or the set is complete.
    bool Add(const TimeSyncSample& sample);
    bool IsComplete() const { return maxSamples_ != 0 && count_ >= maxSamples_; }
    std::uint64_t Count() const { return count_; }
    // Copies the best sample; false and {0, 0} while there is none.
    bool Best(TimeSyncSample& out) const;

private:
    std::uint64_t maxSamples_;
    std::uint64_t count_ = 0;
    bool hasBest_ = false;
    TimeSyncSample best_;
};

}  // namespace ShareScreen
