#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Common/DeviceSwitch.h"
#include "Platform/Devices/SetupApi.h"

namespace DriverInstaller {

// The installer's run on its arguments (program name left out): "--check", or the driver
// package (DriverPackage.h) to install the virtual display driver's device from. The Win32
// result: 0 installed and switched off; 3010 the same but a restart is needed; 183 already
// installed; 1168 "--check" found no installed device; 2 no such package file; 87 not
// exactly one argument; a package that installs no "Virtual Display Driver" for Root\ZelVDD
// gives the code of CheckDriverPackage before any device is made; else the code of the
// failing call. A failed install leaves no device of its own behind.
std::uint32_t Run(Platform::Devices::ISetupApi& api, const std::vector<std::string>& args,
                  const PollSleep& sleep);

}  // namespace DriverInstaller
