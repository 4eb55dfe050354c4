#include "DisplayHelper/HelperMain.h"

#include <unistd.h>

#include <filesystem>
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

// The folder of the helper's own executable; empty when it cannot be read.
std::string OwnFolder() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : self.parent_path().string();
}

}  // namespace

bool IsLocalSystem() { return ::geteuid() == 0; }

int HelperMain(int argc, const char* const* argv, const DeviceFactory& makeDevice) {
    if (argc != 3 || !IsLocalSystem()) {
        return Tools::ReportExit(kAccessDenied);
    }
    const auto stop = ParseEventHandle(argv[1]);
    const auto ready = ParseEventHandle(argv[2]);
    if (!stop || !ready) {
        return Tools::ReportExit(kInvalidHandle);
    }
    CloseInheritedDescriptors(*stop, *ready);
    // The client is trusted by where it lies: only a folder no one but root can change
    // makes that safe.
    const std::string folder = OwnFolder();
    if (folder.empty() || !IsRootOwnedAndLocked(folder)) {
        return Tools::ReportExit(kAccessDenied);
    }
    const std::unique_ptr<IVddRpcDevice> device = makeDevice();
    if (const int result = device->SetEnabled(false); result != 0 && result != kNotFound) {
        return Tools::ReportExit(static_cast<std::uint32_t>(result));
    }
    return Tools::ReportExit(RunRpcServer(*stop, *ready, DisplayControlRpc::kEndpointName,
                                          folder + "/" + kClientName, *device));
}

}  // namespace DisplayHelper
