// Random numbers from the kernel for SSRCs, sequence numbers and timestamps.
#include "Rtc/RandomNumbers.h"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <system_error>

namespace rtc {

namespace {
// Fills integers with bytes from getrandom, looping until the whole buffer is written. The public
// functions differ in width, and the non-zero one draws again until it gets something other than
// 0.
void FillRandom(void* buffer, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::size_t filled = 0;
    while (filled < size) {
        ssize_t got = ::getrandom(bytes + filled, size - filled, 0);
        if (got < 0) {
            // A signal interrupted the call before any bytes were copied, so the same range is
            // asked for again.
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        filled += static_cast<std::size_t>(got);
    }
}
}  // namespace

uint32_t RandomU32() {
    uint32_t value = 0;
    FillRandom(&value, sizeof value);
    return value;
}

uint16_t RandomU16() {
    uint16_t value = 0;
    FillRandom(&value, sizeof value);
    return value;
}

uint32_t RandomNonZeroU32() {
    uint32_t value = 0;
    while (value == 0) value = RandomU32();
    return value;
}

}  // namespace rtc
