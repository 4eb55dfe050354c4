// PondrellDriverInstaller: "--check", or the INF file to install the virtual display
// driver's device from. Its result is its exit code and the "result=" line.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Common/ExitCode.h"
#include "DriverInstaller/Installer.h"
#include "Platform/Devices/FileDeviceStore.h"
#include "Platform/Devices/SimulatedSetupApi.h"

int main(int argc, char** argv) {
    using namespace Platform::Devices;
    SimulatedSetupApi api(std::make_shared<FileDeviceStore>(kDefaultRegistryFolder));
    const std::vector<std::string> args(argv + 1, argv + argc);
    return Tools::ReportExit(DriverInstaller::Run(
        api, args, [](std::chrono::milliseconds interval) { std::this_thread::sleep_for(interval); }));
}
