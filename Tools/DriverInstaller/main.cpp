// PondrellDriverInstaller: "--check", or the driver package to create the virtual display
// driver's device from; "--help" prints the usage. Its result is its exit code, the
// "result=" line and the line that says what the result means.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Common/ExitCode.h"
#include "DriverInstaller/Installer.h"
#include "DriverInstaller/ResultText.h"
#include "Platform/Devices/FileDeviceStore.h"
#include "Platform/Devices/SimulatedSetupApi.h"

namespace {

// The installer's own folder, where the shipped driver package lies beside it.
std::string ProgramFolder() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string(".") : self.parent_path().string();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace Platform::Devices;
    const std::vector<std::string> args(argv + 1, argv + argc);
    const std::string folder = ProgramFolder();
    if (args == std::vector<std::string>{"--help"}) {
        std::fputs(DriverInstaller::InstallerUsage(folder).c_str(), stdout);
        std::fflush(stdout);
        return Tools::ReportExit(0);
    }
    SimulatedSetupApi api(std::make_shared<FileDeviceStore>(kDefaultRegistryFolder));
    const std::uint32_t result = DriverInstaller::Run(
        api, args, [](std::chrono::milliseconds interval) { std::this_thread::sleep_for(interval); });
    return Tools::ReportExit(result, DriverInstaller::ExplainInstallerResult(result, args, folder));
}
