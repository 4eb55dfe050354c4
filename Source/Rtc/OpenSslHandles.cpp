/*
 * Turns the oldest queued OpenSSL error into text behind the caller's fallback, and empties the
 * thread's error queue.
 */
#include "Rtc/OpenSslHandles.h"

#include <openssl/err.h>

namespace rtc {

std::string TakeOpenSslError(const std::string& fallback)
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return fallback;
    }
    char text[256] = {};
    ERR_error_string_n(code, text, sizeof(text));
    return fallback + ": " + text;
}

}  // namespace rtc
