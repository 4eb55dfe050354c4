/*
 * Checks how errno values and resolver errors translate to WSA numbers and how those numbers turn
 * back into text. The text for a translated code has to equal what strerror or gai_strerror gives
 * for the source value.
 */
#include "Platform/Net/ErrorCodes.h"

#include <netdb.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace Platform::Net {
namespace {

struct ErrnoCase {
    int errnoValue;
    int code;
};

TEST(ErrorCodes, ErrnoValuesTranslateAndKeepTheirMessage) {
    const ErrnoCase cases[] = {
        {EINTR, kWsaEintr},         {EINVAL, kWsaEinval},           {EAGAIN, kWsaEwouldblock},
        {EINPROGRESS, kWsaEinprogress}, {ENOTSOCK, kWsaEnotsock},   {EADDRINUSE, kWsaEaddrinuse},
        {ETIMEDOUT, kWsaEtimedout}, {ECONNREFUSED, kWsaEconnrefused}, {ECONNRESET, kWsaEconnreset},
        {EACCES, kWsaEacces},       {EHOSTUNREACH, kWsaEhostunreach}, {ENOTCONN, kWsaEnotconn},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.errnoValue);
        EXPECT_EQ(FromErrno(c.errnoValue), c.code);
        EXPECT_EQ(ErrorText(c.code), std::strerror(c.errnoValue));
    }
    EXPECT_EQ(FromErrno(0), 0);
}

// EPROTO comes back as the same number, and ErrorText then falls back to the system's message for
// it.
TEST(ErrorCodes, ErrnoWithoutEntryPassesThrough) {
    EXPECT_EQ(FromErrno(EPROTO), EPROTO);
    EXPECT_EQ(ErrorText(EPROTO), std::strerror(EPROTO));
}

TEST(ErrorCodes, LastErrorReadsErrno) {
    // Set directly before the call, since a library call in between could overwrite errno.
    errno = EADDRNOTAVAIL;
    EXPECT_EQ(LastError(), kWsaEaddrnotavail);
}

TEST(ErrorCodes, ResolverCodesCarryTheResolverMessage) {
    EXPECT_EQ(FromResolverError(EAI_NONAME), kWsaHostNotFound);
    EXPECT_EQ(ErrorText(kWsaHostNotFound), gai_strerror(EAI_NONAME));
    EXPECT_EQ(ErrorText(FromResolverError(EAI_SERVICE)), gai_strerror(EAI_SERVICE));
    // EAI_SYSTEM means the real cause is in errno, so the result is the translation of ECONNRESET.
    errno = ECONNRESET;
    EXPECT_EQ(FromResolverError(EAI_SYSTEM), kWsaEconnreset);
}

TEST(ErrorCodes, UnknownCodeHasNoText) { EXPECT_EQ(ErrorText(987654), ""); }

}  // namespace
}  // namespace Platform::Net
