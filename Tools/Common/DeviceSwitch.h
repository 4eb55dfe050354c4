#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Platform/Devices/SetupApi.h"

// Waits between two looks at a device's status; tests pass one that returns at once.
using PollSleep = std::function<void(std::chrono::milliseconds)>;

// True when one of the IDs is the virtual display driver's, "Root\ZelVDD" or "ZelVDD" in any case.
bool IsVirtualDisplay(const std::vector<std::string>& hardwareIds);

// Switches the virtual display driver's device (hardware ID "Root\ZelVDD" or "ZelVDD") on or
// off and waits up to 50 x 100 ms until it is started or disabled. instanceId picks the device
// when not empty and receives the ID of the device taken otherwise; only that one device is
// ever switched. 0; 21 when it did not get there or its status cannot be read; 1168 when no
// such device is present; 3010 when a restart is needed to finish; or the failing call's code.
std::uint32_t SetDeviceEnabled(Platform::Devices::ISetupApi& api, bool enable, std::string& instanceId,
                               const PollSleep& sleep);

// The same on the machine's device registry, with real waits.
std::uint32_t SetDeviceEnabled(bool enable, std::string& instanceId);
