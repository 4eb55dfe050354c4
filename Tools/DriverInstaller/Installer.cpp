// The driver installer's run: find the device, check the driver package, create the device.
#include "DriverInstaller/Installer.h"

#include "DriverInstaller/DriverPackage.h"
#include "Platform/Errors/Win32Errors.h"

namespace DriverInstaller {
namespace {

using namespace Platform::Devices;
namespace Errors = Platform::Errors;

constexpr auto kErrorInvalidParameter = static_cast<std::uint32_t>(Errors::kErrorInvalidParameter);
constexpr auto kErrorNoMoreItems = static_cast<std::uint32_t>(Errors::kErrorNoMoreItems);
constexpr std::uint32_t kErrorAlreadyExists = 183;
constexpr std::uint32_t kErrorNotFound = 1168;
constexpr std::uint32_t kErrorSuccessRebootRequired = 3010;
constexpr std::size_t kHardwareIdBufferBytes = 8192;
constexpr std::size_t kDriverKeyBufferBytes = 2048;
constexpr const char* kHardwareId = kVirtualDisplayHardwareId;

// 183 when a Display-class device with the driver's hardware ID has a driver; else the code
// that ended the enumeration, 259 when every device was looked at.
std::uint32_t FindInstalledDevice(ISetupApi& api) {
    DeviceInfoSet set;
    if (const std::uint32_t error = api.GetClassDevs(kDisplayClassGuid, 0, set)) return error;
    for (std::uint32_t index = 0;; ++index) {
        DeviceInfoData data;
        if (const std::uint32_t listed = api.EnumDeviceInfo(set, index, data)) return listed;
        std::vector<std::string> hardwareIds;
        if (api.GetDeviceRegistryProperty(set, data, DeviceProperty::HardwareId, kHardwareIdBufferBytes,
                                          hardwareIds) != 0 ||
            !IsVirtualDisplay(hardwareIds)) {
            continue;
        }
        std::vector<std::string> driverKey;
        if (api.GetDeviceRegistryProperty(set, data, DeviceProperty::Driver, kDriverKeyBufferBytes, driverKey) ==
                0 &&
            !driverKey.empty() && !driverKey.front().empty()) {
            return kErrorAlreadyExists;
        }
    }
}

// Creates and registers the device, then records the driver for it; on a failed driver
// install the device is removed again. instanceId receives the new device's ID.
std::uint32_t CreateDevice(ISetupApi& api, const std::string& infPath, std::string& instanceId,
                           bool& rebootRequired) {
    DeviceInfoSet set;
    if (const std::uint32_t error = api.CreateDeviceInfoList(kDisplayClassGuid, set)) return error;
    DeviceInfoData data;
    if (const std::uint32_t error = api.CreateDeviceInfo(set, "Display", kDisplayClassGuid, kDicdGenerateId, data))
        return error;
    if (const std::uint32_t error = api.SetDeviceRegistryProperty(set, data, DeviceProperty::HardwareId, {kHardwareId}))
        return error;
    if (const std::uint32_t error = api.CallClassInstaller(InstallFunction::RegisterDevice, set, data)) return error;
    instanceId = data.instanceId;
    if (const std::uint32_t error =
            api.UpdateDriverForPlugAndPlayDevices(kHardwareId, infPath, kInstallFlagForce, rebootRequired)) {
        api.CallClassInstaller(InstallFunction::Remove, set, data);
        return error;
    }
    return 0;
}

}  // namespace

std::uint32_t Run(ISetupApi& api, const std::vector<std::string>& args, const PollSleep& sleep) {
    if (args.size() != 1) return kErrorInvalidParameter;
    const bool checkOnly = args.front() == "--check";

    if (const std::uint32_t found = FindInstalledDevice(api); found != kErrorNoMoreItems) return found;
    if (checkOnly) return kErrorNotFound;

    const std::string& infPath = args.front();
    // Before the device is made, so a package that installs some other driver leaves nothing.
    if (const std::uint32_t error = CheckDriverPackage(infPath, kHardwareId, kVirtualDisplayDriverName)) return error;

    std::string instanceId;
    bool rebootRequired = false;
    if (const std::uint32_t error = CreateDevice(api, infPath, instanceId, rebootRequired)) return error;
    // The new device by its own ID: an empty ID would take the first match, which may be a
    // driverless device left by an earlier failed run, and leave the new one switched on.
    if (const std::uint32_t error = SetDeviceEnabled(api, false, instanceId, sleep)) return error;
    return rebootRequired ? kErrorSuccessRebootRequired : 0;
}

}  // namespace DriverInstaller
