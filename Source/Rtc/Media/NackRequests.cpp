// Receiver side of generic NACK: the missing sequence numbers of one source and when to ask.
#include "NackRequests.h"

#include <algorithm>

namespace rtc {

// Keeps the highest sequence number seen and a queue of the missing ones before it. received()
// queues the numbers a jump skipped and strikes out late arrivals; due() collects the entries
// whose time has come and schedules their next turn. Time comes in as an argument, so nothing
// expires between calls.
NackRequests::NackRequests() : NackRequests(Limits{}) {}

NackRequests::NackRequests(Limits limits) : mLimits(limits) {}

void NackRequests::received(uint16_t sequence, Clock::time_point now) {
    if (!mHighest) {
        mHighest = sequence;
        return;
    }
    // Signed distance modulo 65536, so a wrap is a small step: from 65534 to 1 is 3 ahead, and
    // 65535 and 0 are queued.
    const auto ahead = static_cast<int16_t>(static_cast<uint16_t>(sequence - *mHighest));
    if (ahead == 0) return;
    if (ahead < 0) {
        if (-ahead > mLimits.maxGap) {
            reset();
            mHighest = sequence;
            return;
        }
        const auto found = std::find_if(mMissing.begin(), mMissing.end(), [sequence](const Missing& entry) {
            return entry.sequence == sequence;
        });
        if (found != mMissing.end()) mMissing.erase(found);
        return;
    }
    if (ahead > mLimits.maxGap) {
        reset();
        mHighest = sequence;
        return;
    }
    // Only the newest maxMissing numbers of a long gap are worth waiting for.
    const auto gap = static_cast<std::size_t>(ahead - 1);
    // With the default limits, a gap of 600 skips its first 88 numbers.
    const std::size_t skipped = gap > mLimits.maxMissing ? gap - mLimits.maxMissing : 0;
    for (std::size_t i = skipped; i < gap; ++i)
        mMissing.push_back(Missing{static_cast<uint16_t>(*mHighest + 1 + i), 0, now});
    while (mMissing.size() > mLimits.maxMissing) mMissing.pop_front();
    mHighest = sequence;
}

std::vector<uint16_t> NackRequests::due(Clock::time_point now) {
    std::vector<uint16_t> sequences;
    for (auto entry = mMissing.begin(); entry != mMissing.end();) {
        if (entry->next > now) {
            ++entry;
            continue;
        }
        // After its last request an entry stays one more retryInterval, still counted by
        // missing().
        if (entry->requests >= mLimits.maxRequests) {
            entry = mMissing.erase(entry);
            continue;
        }
        sequences.push_back(entry->sequence);
        ++entry->requests;
        entry->next = now + mLimits.retryInterval;
        ++entry;
    }
    return sequences;
}

void NackRequests::reset() {
    mHighest.reset();
    mMissing.clear();
}

}  // namespace rtc
