#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Devices/SetupApi.h"

// Short sequences of device-installation calls that tests use to set up and switch devices.
namespace TestSupport {

// Creates and registers a Display-class device with these hardware IDs, taking the next
// generated number when another process registered the chosen one meanwhile; its instance
// ID, or empty on failure.
std::string RegisterDevice(Platform::Devices::ISetupApi& api, const std::vector<std::string>& hardwareIds);

// A property change of the device to enabled or disabled; 0 or the failing call's code.
std::uint32_t SwitchDevice(Platform::Devices::ISetupApi& api, const std::string& instanceId,
                           Platform::Devices::StateChange change);

// Instance IDs of the Display class list, and the code that ended the enumeration.
std::vector<std::string> EnumerateDevices(Platform::Devices::ISetupApi& api, std::uint32_t& end);

}  // namespace TestSupport
