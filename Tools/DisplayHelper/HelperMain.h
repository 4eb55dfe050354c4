#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Common/VddRpcDevice.h"

namespace DisplayHelper {

using DeviceFactory = std::function<std::unique_ptr<IVddRpcDevice>()>;

// True when the helper runs as root, the LocalSystem of this platform.
bool IsLocalSystem();

// The usage that --help prints, several lines.
std::string HelperUsage();

// The helper's run from its command line (the stop eventfd, then the ready eventfd) to its
// exit code; the device is made once the command line and the helper's folder passed their
// checks. Writes the "result=" line and the line saying what it means as it returns;
// "--help" prints the usage.
int HelperMain(int argc, const char* const* argv, const DeviceFactory& makeDevice);

}  // namespace DisplayHelper
