// PondrellDisplayService: run by systemd (or by hand as root) without arguments;
// "--install", "--stop" and "--uninstall" manage its unit; "--help" prints the usage.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "Common/DeviceSwitch.h"
#include "Common/ExitCode.h"
#include "DisplayService/ManageService.h"
#include "DisplayService/ResultText.h"
#include "DisplayService/ServiceMain.h"
#include "DisplayService/SystemdServiceManager.h"
#include "Platform/Errors/Win32Errors.h"

namespace {

constexpr char kHelperName[] = "PondrellDisplayHelper";

// The program's own real path; 0 or the failure's code.
std::uint32_t GetModulePath(std::filesystem::path& path) {
    std::error_code error;
    // The link names the running executable whatever argv[0] says, and its target is the file
    // itself even when the program was started through a symbolic link.
    path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? static_cast<std::uint32_t>(Platform::Errors::Win32FromErrno(error.value())) : 0;
}

std::uint32_t RunService(const std::filesystem::path& program) {
    DisplayService::LaunchLoopSettings settings;
    // The helper is expected in the program's own folder: /opt/a/service gives
    // /opt/a/PondrellDisplayHelper.
    settings.helperPath = (program.parent_path() / kHelperName).string();
    // The call's result and the ID it may fill in are dropped, so the settings' user learns
    // nothing of a failed switch-off from this callback.
    settings.switchDeviceOff = [] {
        std::string instanceId;
        SetDeviceEnabled(false, instanceId);
    };
    DisplayService::SdNotifier notifier;
    return DisplayService::ServiceMain(settings, notifier);
}

// Reached only with "--install", "--stop" or "--uninstall", since main has dealt with the other
// cases. The bus is not opened by constructing the manager but by its first operation.
std::uint32_t Manage(const std::string& option, const std::filesystem::path& program) {
    DisplayService::SystemdServiceManager manager;
    DisplayService::ManageOptions options;
    options.programPath = program.string();
    options.installPrefix = PONDRELL_INSTALL_PREFIX;
    options.sleep = [](std::chrono::milliseconds interval) { std::this_thread::sleep_for(interval); };
    return DisplayService::ManageService(option, manager, options);
}

int Report(const std::string& option, std::uint32_t result, const std::filesystem::path& program) {
    return Tools::ReportExit(
        result, DisplayService::ExplainServiceResult(option, result, program.string(), PONDRELL_INSTALL_PREFIX));
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before anything else because a new thread inherits its creator's signal mask; threads
    // already running would not pick up a later change.
    DisplayService::BlockStopSignals();
    const std::string option = argc == 2 ? argv[1] : "";
    // argc is tested along with the text, so an explicit empty argument is refused here and not
    // taken for a start without arguments.
    if (argc > 2 || (argc == 2 && option != "--install" && option != "--stop" && option != "--uninstall" &&
                     option != "--help")) {
        return Tools::ReportExit(Platform::Errors::kErrorInvalidParameter, DisplayService::WrongArgumentsText());
    }
    // Answered before the program's path is read, so the usage can be printed even where /proc is
    // not available.
    if (option == "--help") {
        std::fputs(DisplayService::ServiceUsage().c_str(), stdout);
        std::fflush(stdout);
        return Tools::ReportExit(0);
    }
    std::filesystem::path program;
    if (const std::uint32_t error = GetModulePath(program); error != 0) {
        return Tools::ReportExit(error, "the program cannot read its own path: " + Tools::Win32ErrorText(error));
    }
    // After the check above, an empty option can only mean that no argument was given. Both
    // branches yield a Win32 code, which Report turns into the exit status and its explanation.
    const std::uint32_t result = option.empty() ? RunService(program) : Manage(option, program);
    return Report(option, result, program);
}
