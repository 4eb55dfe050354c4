// The display service's program with a stand-in device switch, for process tests; never
// installed. It prints "switch-off" for every switch-off of the device.
#include <cstdio>
#include <filesystem>

#include "Common/ExitCode.h"
#include "DisplayService/ServiceMain.h"

int main() {
    DisplayService::BlockStopSignals();
    DisplayService::LaunchLoopSettings settings;
    settings.helperPath =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "PondrellDisplayHelper").string();
    settings.switchDeviceOff = [] {
        std::printf("switch-off\n");
        std::fflush(stdout);
    };
    DisplayService::SdNotifier notifier;
    return Tools::ReportExit(DisplayService::ServiceMain(settings, notifier));
}
