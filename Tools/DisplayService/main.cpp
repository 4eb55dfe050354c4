// PondrellDisplayService: run by systemd without arguments; "--install", "--stop" and
// "--uninstall" manage its unit.
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "Common/DeviceSwitch.h"
#include "Common/ExitCode.h"
#include "DisplayService/ManageService.h"
#include "DisplayService/ServiceMain.h"
#include "DisplayService/SystemdServiceManager.h"
#include "Platform/Errors/Win32Errors.h"

namespace {

constexpr char kHelperName[] = "PondrellDisplayHelper";

// The program's own real path; 0 or the failure's code.
std::uint32_t GetModulePath(std::filesystem::path& path) {
    std::error_code error;
    path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? static_cast<std::uint32_t>(Platform::Errors::Win32FromErrno(error.value())) : 0;
}

std::uint32_t RunService(const std::filesystem::path& program) {
    DisplayService::LaunchLoopSettings settings;
    settings.helperPath = (program.parent_path() / kHelperName).string();
    settings.switchDeviceOff = [] {
        std::string instanceId;
        SetDeviceEnabled(false, instanceId);
    };
    DisplayService::SdNotifier notifier;
    return DisplayService::ServiceMain(settings, notifier);
}

std::uint32_t Manage(const std::string& option, const std::filesystem::path& program) {
    DisplayService::SystemdServiceManager manager;
    DisplayService::ManageOptions options;
    options.programPath = program.string();
    options.installPrefix = PONDRELL_INSTALL_PREFIX;
    options.sleep = [](std::chrono::milliseconds interval) { std::this_thread::sleep_for(interval); };
    return DisplayService::ManageService(option, manager, options);
}

}  // namespace

int main(int argc, char** argv) {
    DisplayService::BlockStopSignals();
    std::filesystem::path program;
    if (const std::uint32_t error = GetModulePath(program); error != 0) return Tools::ReportExit(error);
    if (argc == 1) return Tools::ReportExit(RunService(program));
    const std::string option = argv[1];
    if (argc == 2 && (option == "--install" || option == "--stop" || option == "--uninstall")) {
        return Tools::ReportExit(Manage(option, program));
    }
    return Tools::ReportExit(Platform::Errors::kErrorInvalidParameter);
}
