#pragma once

#include <cstdint>

namespace DisplayControlRpc {

// Every DisplayControlRpc procedure returns a Win32 code, and the client reports a failure
// of the transport itself as one RPC status code in the same value. The transport failures,
// one code each:
//
//   situation                                  code
//   no socket, connection refused              1722 RPC_S_SERVER_UNAVAILABLE
//   peer closed during a call                  1726 RPC_S_CALL_FAILED
//   call time-out                              1818 RPC_S_CALL_CANCELLED (a timed-out call
//                                                   is cancelled by the run time)
//   malformed reply or request                 1728 RPC_S_PROTOCOL_ERROR
//   interface or version refused               1717 RPC_S_UNKNOWN_IF
//   unknown procedure number                   1745 RPC_S_PROCNUM_OUT_OF_RANGE
//   server (or caller) uid refused                5 ERROR_ACCESS_DENIED
//   the caller's user holds its share of the   1723 RPC_S_SERVER_TOO_BUSY
//   server's connections
//
// and, for the server's set-up, 1720 RPC_S_CANT_CREATE_ENDPOINT when its socket cannot be
// made and 1721 RPC_S_OUT_OF_RESOURCES when a serving thread cannot start.
namespace Status {
inline constexpr std::uint32_t kSuccess = 0;
inline constexpr std::uint32_t kAccessDenied = 5;
inline constexpr std::uint32_t kInvalidParameter = 87;
inline constexpr std::uint32_t kBusy = 170;
inline constexpr std::uint32_t kUnknownInterface = 1717;
inline constexpr std::uint32_t kCantCreateEndpoint = 1720;
inline constexpr std::uint32_t kOutOfResources = 1721;
inline constexpr std::uint32_t kServerUnavailable = 1722;
inline constexpr std::uint32_t kServerTooBusy = 1723;
inline constexpr std::uint32_t kCallFailed = 1726;
inline constexpr std::uint32_t kProtocolError = 1728;
inline constexpr std::uint32_t kProcnumOutOfRange = 1745;
inline constexpr std::uint32_t kCallCancelled = 1818;
}  // namespace Status

// How a frame transfer on the connection ended.
enum class IoResult {
    Ok,
    Closed,     // the peer closed or reset the connection
    TimedOut,   // the call's time-out passed first
    Malformed,  // a length outside the frame cap
    Failed,     // any other socket error
};

// The status code of a transfer that did not end Ok: Closed and Failed 1726, TimedOut
// 1818, Malformed 1728; 0 for Ok.
std::uint32_t StatusOf(IoResult result);

}  // namespace DisplayControlRpc
