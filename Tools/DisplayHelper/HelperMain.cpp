// The display helper's run from its command line to its exit code and last lines.
#include "DisplayHelper/HelperMain.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "Common/DisplayControlRpc.h"
#include "Common/ExitCode.h"
#include "DisplayHelper/CallerCheck.h"
#include "DisplayHelper/EventHandles.h"
#include "DisplayHelper/RpcServer.h"

namespace DisplayHelper {
namespace {

constexpr std::uint32_t kAccessDenied = 5;
constexpr std::uint32_t kInvalidHandle = 6;
// Switching off a device that is not installed leaves nothing to do.
constexpr int kNotFound = 1168;
constexpr char kClientName[] = "PondrellScreen";
constexpr char kStartedByService[] = "the display service starts the helper: start the service instead";

// The folder of the helper's own executable; empty when it cannot be read.
std::string OwnFolder() {
    // With the error code a failed read is reported instead of thrown; it becomes an empty string,
    // which HelperMain refuses.
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : self.parent_path().string();
}

}  // namespace

bool IsLocalSystem() { return ::geteuid() == 0; }

std::string HelperUsage() {
    return std::string("usage: PondrellDisplayHelper <stop eventfd> <ready eventfd>\n"
                       "Serves the display-control interface to the PondrellScreen beside it and switches the "
                       "virtual display device for it; runs as root, started by the display service.\n");
}

// Runs as a chain of gates, each with its own exit line: arguments, root, eventfds, folder, device
// off, then the server. The ready eventfd is signalled only inside RunRpcServer, so a run refused
// at a gate never signals it.
int HelperMain(int argc, const char* const* argv, const DeviceFactory& makeDevice) {
    // Answered before the root check, so any user can read the usage.
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(HelperUsage().c_str(), stdout);
        std::fflush(stdout);
        return Tools::ReportExit(0);
    }
    if (argc != 3) {
        return Tools::ReportExit(kAccessDenied, std::string("expects two eventfds; ") + kStartedByService);
    }
    if (!IsLocalSystem()) {
        return Tools::ReportExit(kAccessDenied, "refused: the display helper runs as root only; start the display "
                                                "service as root, which starts the helper");
    }
    const auto stop = ParseEventHandle(argv[1]);
    const auto ready = ParseEventHandle(argv[2]);
    if (!stop || !ready) {
        return Tools::ReportExit(kInvalidHandle, std::string("an argument is not an open eventfd of this process; ") +
                                                     kStartedByService);
    }
    // Has to come before the device is made: a descriptor opened earlier would be closed here too.
    CloseInheritedDescriptors(*stop, *ready);
    // The client is trusted by where it lies: only a folder no one but root can change
    // makes that safe.
    const std::string folder = OwnFolder();
    // An empty folder must be refused as well, since the client path built below would become
    // /PondrellScreen.
    if (folder.empty() || !IsRootOwnedAndLocked(folder)) {
        return Tools::ReportExit(kAccessDenied, "refused: the helper's folder " + folder +
                                                    " must be owned by root and writable by no one else; install "
                                                    "the programs as root with cmake --install");
    }
    const std::unique_ptr<IVddRpcDevice> device = makeDevice();
    // Starts from a known state: a device still on from an earlier run would have no session here
    // to switch it off. 1168 passes; any other non-zero result ends the run before a client can
    // connect.
    if (const int result = device->SetEnabled(false); result != 0 && result != kNotFound) {
        const auto code = static_cast<std::uint32_t>(result);
        return Tools::ReportExit(code, "the virtual display device could not be switched off: " +
                                           Tools::Win32ErrorText(code));
    }
    // Blocks until the stop eventfd fires. The device is lent by reference and owned by this
    // function, so it outlives the session table that uses it. Non-zero is either a set-up error,
    // such as 1720 when the socket cannot be made, or the last failed switch-off.
    const std::uint32_t result =
        RunRpcServer(*stop, *ready, DisplayControlRpc::kEndpointName, folder + "/" + kClientName, *device);
    return Tools::ReportExit(result, result == 0 ? "stopped"
                                                 : "stopped after the display-control server or the last device "
                                                   "switch-off failed: " + Tools::Win32ErrorText(result));
}

}  // namespace DisplayHelper
