#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "Common/RpcStatus.h"

// Moves whole DisplayControlRpc frames over a connected stream socket, blocking or not.
// Each call waits with poll until its deadline and never raises SIGPIPE.
namespace DisplayControlRpc {

using Deadline = std::chrono::steady_clock::time_point;

IoResult WriteFrame(int fd, std::span<const std::uint8_t> frame, Deadline deadline);

// Reads one frame and leaves its body in `body`. The length field is checked against the
// frame cap before anything more is read: a longer frame is Malformed and its bytes stay
// unread.
IoResult ReadFrame(int fd, std::vector<std::uint8_t>& body, Deadline deadline);

}  // namespace DisplayControlRpc
