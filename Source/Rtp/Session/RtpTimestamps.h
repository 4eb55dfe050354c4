#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace Share {

// RTP timestamps of sent pictures on the 90 kHz video clock, from the time since the
// session started plus a random offset. Each timestamp is strictly newer than the one
// before (32-bit serial order): two pictures sent within one tick would otherwise share
// a timestamp, and the receiver would merge them or drop the second.
class RtpTimestamps {
public:
    static constexpr double kClockRate = 90000.0;

    explicit RtpTimestamps(uint32_t offset) : mOffset(offset) {}

    uint32_t Next(std::chrono::steady_clock::duration sinceStart);

private:
    const uint32_t mOffset;
    std::optional<uint32_t> mLast;
};

}  // namespace Share
