#pragma once

#include <string>

// Socket error codes in the numbering the network code logs and compares
// ("wsaError=" fields): errno values are translated through one table into the
// Windows socket error numbers; an errno without an entry passes through unchanged.
namespace Platform::Net {

inline constexpr int kWsaNotEnoughMemory = 8;
inline constexpr int kWsaEintr = 10004;
inline constexpr int kWsaEbadf = 10009;
inline constexpr int kWsaEacces = 10013;
inline constexpr int kWsaEfault = 10014;
inline constexpr int kWsaEinval = 10022;
inline constexpr int kWsaEmfile = 10024;
inline constexpr int kWsaEwouldblock = 10035;
inline constexpr int kWsaEinprogress = 10036;
inline constexpr int kWsaEalready = 10037;
inline constexpr int kWsaEnotsock = 10038;
inline constexpr int kWsaEmsgsize = 10040;
inline constexpr int kWsaEsocktnosupport = 10044;
inline constexpr int kWsaEafnosupport = 10047;
inline constexpr int kWsaEaddrinuse = 10048;
inline constexpr int kWsaEaddrnotavail = 10049;
inline constexpr int kWsaEnetunreach = 10051;
inline constexpr int kWsaEconnaborted = 10053;
inline constexpr int kWsaEconnreset = 10054;
inline constexpr int kWsaEnobufs = 10055;
inline constexpr int kWsaEnotconn = 10057;
inline constexpr int kWsaEshutdown = 10058;
inline constexpr int kWsaEtimedout = 10060;
inline constexpr int kWsaEconnrefused = 10061;
inline constexpr int kWsaEhostunreach = 10065;
inline constexpr int kWsaTypeNotFound = 10109;
inline constexpr int kWsaHostNotFound = 11001;
inline constexpr int kWsaTryAgain = 11002;
inline constexpr int kWsaNoRecovery = 11003;
inline constexpr int kWsaNoData = 11004;

// The code for an errno value.
int FromErrno(int errnoValue);

// The code of the calling thread's errno.
int LastError();

// The code for a getaddrinfo/getnameinfo result (EAI_*); EAI_SYSTEM uses errno.
int FromResolverError(int eaiValue);

// The system's message for a code: gai_strerror for resolver codes, otherwise the
// strerror text of the errno behind the code. Empty when the system has no text.
std::string ErrorText(int code);

}  // namespace Platform::Net
