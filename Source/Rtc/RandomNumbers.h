#pragma once

#include <cstdint>

namespace rtc {

// Non-deterministic numbers from the kernel (getrandom(2)) for SSRCs and the random
// starts of sequence numbers and timestamps (RFC 3550 section 5.1). Throws
// std::system_error when the kernel refuses.
uint32_t RandomU32();
uint16_t RandomU16();
// Never 0: an SSRC of 0 is what receivers treat as "unknown".
uint32_t RandomNonZeroU32();

}  // namespace rtc
