#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "Common/VddRpcDevice.h"

namespace DisplayHelper {

struct RpcServerOptions {
    // How often the supervision loop looks at the current session.
    std::chrono::milliseconds supervisionInterval{500};
    // Where the uid rule for callers comes from.
    std::string loginDefsPath = "/etc/login.defs";
    // How long a connection that holds no session may stay silent before it is closed: the
    // client's call time-out, after which it would have given up on any answer.
    std::chrono::milliseconds idleTimeout{30000};
    // Starts the thread that serves one connection; throws std::system_error when it cannot.
    std::function<std::thread(std::function<void()>)> startThread = [](std::function<void()> body) {
        return std::thread(std::move(body));
    };
};

// Serves DisplayControlRpc on `endpoint` (a name in the helper's socket folder, or an
// absolute socket path) to the client at expectedClientPath until stopFd (an eventfd)
// becomes readable; writes 1 to readyFd (when >= 0) once it serves. The caller is checked
// at accept: one refused is answered 5 at its hello and never holds a serving place. At most
// 8 connections are served at once, each on a thread of its own; one user holds at most 4
// of them, and the last free one only when it holds none. Later ones wait while all 8 are
// served; one beyond its user's share is answered 1723. A connection whose thread cannot
// start is answered 1721. Returns 0 after a clean stop, the last failed switch-off at
// shutdown, or the set-up's error.
std::uint32_t RunRpcServer(int stopFd, int readyFd, const std::string& endpoint, const std::string& expectedClientPath,
                           IVddRpcDevice& device, const RpcServerOptions& options = {});

}  // namespace DisplayHelper
