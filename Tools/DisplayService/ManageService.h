#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace DisplayService {

enum class ServiceRunState { Stopped, StartPending, StopPending, Running };

// The service manager as ManageService needs it; systemd in the program, a fake in tests.
// Results are Win32 codes: 1060 for an unknown service, 1056 for a start of a running one,
// 1062 for a stop of one not running, 1061 for a stop it does not take now.
class IServiceManager {
public:
    virtual ~IServiceManager() = default;
    // 0 when the service is installed, else 1060 or another error.
    virtual std::uint32_t Open() = 0;
    // Creates or reconfigures the service to run programPath.
    virtual std::uint32_t Install(const std::string& programPath) = 0;
    virtual std::uint32_t Start() = 0;
    virtual std::uint32_t Stop() = 0;
    virtual std::uint32_t Delete() = 0;
    // The state and, once stopped, the service's own exit code.
    virtual std::uint32_t Query(ServiceRunState& state, std::uint32_t& exitCode) = 0;
};

struct ManageOptions {
    std::string programPath;    // the running program's real path
    std::string installPrefix;  // the "Program Files" of this system
    std::function<void(std::chrono::milliseconds)> sleep;
};

// "--install", "--stop" or "--uninstall", each with its steps and result codes (5 outside the
// install prefix, 1460 when the wanted state does not come within 100 polls of 250 ms, 1062
// for a service that stopped without a code of its own).
std::uint32_t ManageService(const std::string& option, IServiceManager& manager, const ManageOptions& options);

// Up to 100 rounds of 250 ms: 0 once stopped, 1460 when it never is.
std::uint32_t StopServiceAndWait(IServiceManager& manager, const ManageOptions& options);

// True when path lies under prefix + "/" and every folder from the prefix down to it is
// root-owned and not writable by group or others.
bool IsUnderInstallPrefix(const std::string& path, const std::string& prefix);

}  // namespace DisplayService
