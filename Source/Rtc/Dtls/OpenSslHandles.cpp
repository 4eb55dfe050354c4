// Owning handles for the OpenSSL objects and the OpenSSL error text.
#include "OpenSslHandles.h"

#include <openssl/err.h>

#include <mutex>
#include <stdexcept>

namespace rtc {

// Runs OpenSSL's one-time set-up and turns its queued errors into message text.
void InitOpenSsl()
{
    static std::once_flag once;
    static bool initialised = false;
    std::call_once(once, [] {
        initialised = OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_SSL_STRINGS |
                                           OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                                       nullptr) == 1;
    });
    // The static keeps the outcome, so after a failed set-up the later calls throw as well.
    if (!initialised) {
        throw std::runtime_error("OpenSSL initialisation failed");
    }
}

std::string TakeOpenSslError(const std::string& fallback)
{
    // ERR_get_error removes only the oldest entry; clearing the rest stops a later failure from
    // reporting a stale cause.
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
