/*
 * Translates errno values and getaddrinfo results into Windows socket error numbers, and turns
 * such a number back into the system's message text. Both directions scan the same constant tables
 * from the top, so the order of entries matters where a code occurs twice. The functions keep no
 * state of their own, but LastError and the EAI_SYSTEM case read errno when called, so they must
 * run before another library call can overwrite it.
 */
#include "Platform/Net/ErrorCodes.h"

#include <netdb.h>

#include <cerrno>
#include <cstring>

namespace Platform::Net {

namespace {

struct ErrnoEntry {
    int errnoValue;
    int code;
};

// Where several errno values share one code, the first entry is the one whose
// message ErrorText shows.
constexpr ErrnoEntry kErrnoTable[] = {
    {EINTR, kWsaEintr},
    {EBADF, kWsaEbadf},
    {EACCES, kWsaEacces},
    {EPERM, kWsaEacces},
    {EFAULT, kWsaEfault},
    {EINVAL, kWsaEinval},
    {EMFILE, kWsaEmfile},
    {EAGAIN, kWsaEwouldblock},
    {EINPROGRESS, kWsaEinprogress},
    {EALREADY, kWsaEalready},
    {ENOTSOCK, kWsaEnotsock},
    {EDESTADDRREQ, 10039},
    {EMSGSIZE, kWsaEmsgsize},
    {EPROTOTYPE, 10041},
    {ENOPROTOOPT, 10042},
    {EPROTONOSUPPORT, 10043},
    {ESOCKTNOSUPPORT, kWsaEsocktnosupport},
    {EOPNOTSUPP, 10045},
    {EPFNOSUPPORT, 10046},
    {EAFNOSUPPORT, kWsaEafnosupport},
    {EADDRINUSE, kWsaEaddrinuse},
    {EADDRNOTAVAIL, kWsaEaddrnotavail},
    {ENETDOWN, 10050},
    {ENETUNREACH, kWsaEnetunreach},
    {ENETRESET, 10052},
    {ECONNABORTED, kWsaEconnaborted},
    {ECONNRESET, kWsaEconnreset},
    {ENOBUFS, kWsaEnobufs},
    {ENOMEM, kWsaEnobufs},
    {EISCONN, 10056},
    {ENOTCONN, kWsaEnotconn},
    {ESHUTDOWN, kWsaEshutdown},
    {EPIPE, kWsaEshutdown},
    {ETOOMANYREFS, 10059},
    {ETIMEDOUT, kWsaEtimedout},
    {ECONNREFUSED, kWsaEconnrefused},
    {ELOOP, 10062},
    {ENAMETOOLONG, 10063},
    {EHOSTDOWN, 10064},
    {EHOSTUNREACH, kWsaEhostunreach},
    {ENOTEMPTY, 10066},
    {EUSERS, 10068},
    {EDQUOT, 10069},
    {ESTALE, 10070},
    {EREMOTE, 10071},
};

struct ResolverEntry {
    int eaiValue;
    int code;
};

// Two entries share kWsaNoData; the reverse lookup in ErrorText stops at the first, so that code
// shows the text of EAI_NODATA.
constexpr ResolverEntry kResolverTable[] = {
    {EAI_NONAME, kWsaHostNotFound},
    {EAI_AGAIN, kWsaTryAgain},
    {EAI_FAIL, kWsaNoRecovery},
    {EAI_NODATA, kWsaNoData},
    {EAI_ADDRFAMILY, kWsaNoData},
    {EAI_SERVICE, kWsaTypeNotFound},
    {EAI_MEMORY, kWsaNotEnoughMemory},
    {EAI_FAMILY, kWsaEafnosupport},
    {EAI_SOCKTYPE, kWsaEsocktnosupport},
    {EAI_BADFLAGS, kWsaEinval},
};

// Codes that only the resolver produces; their text comes from gai_strerror.
bool ResolverOnly(int code) {
    // The table also yields kWsaEafnosupport, kWsaEsocktnosupport and kWsaEinval, but those have
    // errno entries too and get their text from there.
    return code == kWsaHostNotFound || code == kWsaTryAgain || code == kWsaNoRecovery ||
           code == kWsaNoData || code == kWsaTypeNotFound || code == kWsaNotEnoughMemory;
}

std::string StrError(int errnoValue) {
    char buffer[256] = {};
    // GNU strerror_r: the result may or may not point into the buffer.
    const char* text = ::strerror_r(errnoValue, buffer, sizeof buffer);
    // glibc answers an unknown number with "Unknown error N"; comparing its first 13 characters
    // turns that into an empty string.
    if (text == nullptr || std::strncmp(text, "Unknown error", 13) == 0) {
        return {};
    }
    return text;
}

}  // namespace

int FromErrno(int errnoValue) {
    for (const auto& entry : kErrnoTable) {
        if (entry.errnoValue == errnoValue) {
            return entry.code;
        }
    }
    return errnoValue;
}

int LastError() { return FromErrno(errno); }

int FromResolverError(int eaiValue) {
    if (eaiValue == EAI_SYSTEM) {
        return LastError();
    }
    for (const auto& entry : kResolverTable) {
        if (entry.eaiValue == eaiValue) {
            return entry.code;
        }
    }
    // Anything unlisted ends here, including 0, so pass only failed results: a success would come
    // back as 11003.
    return kWsaNoRecovery;
}

std::string ErrorText(int code) {
    if (ResolverOnly(code)) {
        for (const auto& entry : kResolverTable) {
            if (entry.code == code) {
                return ::gai_strerror(entry.eaiValue);
            }
        }
    }
    for (const auto& entry : kErrnoTable) {
        if (entry.code == code) {
            return StrError(entry.errnoValue);
        }
    }
    // A code in neither table is taken as an errno that FromErrno passed through: ENOENT stays 2
    // and still finds its message, while 10067 gives an empty string.
    return StrError(code);
}

}  // namespace Platform::Net
