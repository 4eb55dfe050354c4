// The 90 kHz RTP timestamps of sent pictures, strictly increasing.
#include "RtpTimestamps.h"

namespace Share {

uint32_t RtpTimestamps::Next(std::chrono::steady_clock::duration sinceStart) {
    const double seconds = std::chrono::duration<double>(sinceStart).count();
    const double ticks = seconds > 0.0 ? seconds * kClockRate : 0.0;
    uint32_t timestamp = static_cast<uint32_t>(static_cast<uint64_t>(ticks) + mOffset);
    if (mLast && static_cast<int32_t>(timestamp - *mLast) <= 0) timestamp = *mLast + 1;
    mLast = timestamp;
    return timestamp;
}

}  // namespace Share
