/*
 * Builds a version 4 UUID string from 16 random bytes, overwriting the version and variant bits
 * before writing the bytes out as hex.
 */
#include "Platform/Crypt/Uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

namespace Platform::Crypt {

std::string NewUuidV4() {
    std::uint8_t bytes[16];
    ssize_t got = -1;
    // A signal can interrupt the call before it returns bytes, so EINTR means try again.
    do {
        got = ::getrandom(bytes, sizeof bytes, 0);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof bytes)) return {};

    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Hyphens go before bytes 4, 6, 8 and 10, giving groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(kHex[bytes[i] >> 4]);
        text.push_back(kHex[bytes[i] & 0x0F]);
    }
    return text;
}

}  // namespace Platform::Crypt
