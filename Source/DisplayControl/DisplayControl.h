#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "Common/DisplayMode.h"

namespace DisplayControl {

// Switches the virtual display driver on for one display mode, through a session with the
// display helper, and off again. Results are Win32 codes, or an RPC status code when the
// channel to the helper fails (Common/RpcStatus.h); 0 on success.
class IDisplayControl {
public:
    virtual ~IDisplayControl() = default;
    // 87 for an invalid mode; with a session held, 0 for its mode and 170 for another one.
    virtual std::uint32_t Enable(const DisplayMode& mode) = 0;
    // 0 when no session is held.
    virtual std::uint32_t Disable() = 0;
};

inline constexpr std::chrono::milliseconds kCallTimeout{30000};

// The helper's endpoint, which must be served by root.
std::unique_ptr<IDisplayControl> CreateClient();
// `endpoint`: a name in the helper's socket folder, or an absolute socket path. Without
// requireLocalSystemServer the server must run as this process's effective user.
std::unique_ptr<IDisplayControl> CreateClient(const std::string& endpoint, bool requireLocalSystemServer,
                                              std::chrono::milliseconds callTimeout = kCallTimeout);

}  // namespace DisplayControl
