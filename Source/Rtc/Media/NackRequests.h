#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace rtc {

// Receiver side of generic NACK (RFC 4585 6.2.1) for one RTP source: which sequence
// numbers are missing and when to ask for them. A gap is asked for as soon as a later
// packet shows it, then again every retryInterval while the packet stays missing, at most
// maxRequests times in all; a packet that arrives (late or resent) is not asked for
// again. Everything is bounded: at most maxMissing numbers are waited for (the oldest go
// first), and a jump of more than maxGap numbers starts afresh instead of asking for the
// whole jump. Not thread-safe.
class NackRequests {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        std::size_t maxMissing = 512;
        // Six requests 25 ms apart: a lossy link (10 % each way) still recovers nearly all
        // packets within the picture assembly's idle limit (150 ms).
        unsigned maxRequests = 6;
        std::chrono::milliseconds retryInterval{25};
        uint16_t maxGap = 1000;
    };

    NackRequests();
    explicit NackRequests(Limits limits);

    // One packet of the source arrived.
    void received(uint16_t sequence, Clock::time_point now);
    // The sequence numbers to ask for now, oldest first; each counts as asked.
    std::vector<uint16_t> due(Clock::time_point now);
    std::size_t missing() const { return mMissing.size(); }
    // Forgets the source (a new one starts).
    void reset();

private:
    struct Missing {
        uint16_t sequence = 0;
        unsigned requests = 0;
        Clock::time_point next;
    };

    const Limits mLimits;
    std::optional<uint16_t> mHighest;
    std::deque<Missing> mMissing;  // oldest first
};

}  // namespace rtc
