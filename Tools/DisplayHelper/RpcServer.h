#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "Common/VddRpcDevice.h"

namespace DisplayHelper {

struct RpcServerOptions {
    // How often the supervision loop looks at the current session.
    std::chrono::milliseconds supervisionInterval{500};
    // Where the uid rule for callers comes from.
    std::string loginDefsPath = "/etc/login.defs";
};

// Serves DisplayControlRpc on `endpoint` (a name in the helper's socket folder, or an
// absolute socket path) to the client at expectedClientPath until stopFd (an eventfd)
// becomes readable; writes 1 to readyFd (when >= 0) once it serves. At most 8 connections
// are served at once; later ones wait. Returns 0 after a clean stop, the last failed
// switch-off at shutdown, or the set-up's error.
std::uint32_t RunRpcServer(int stopFd, int readyFd, const std::string& endpoint, const std::string& expectedClientPath,
                           IVddRpcDevice& device, const RpcServerOptions& options = {});

}  // namespace DisplayHelper
