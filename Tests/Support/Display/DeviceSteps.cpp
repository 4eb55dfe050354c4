// Short device-installation sequences for tests.
#include "DeviceSteps.h"

namespace TestSupport {

using namespace Platform::Devices;

std::string RegisterDevice(ISetupApi& api, const std::vector<std::string>& hardwareIds) {
    DeviceInfoSet set;
    DeviceInfoData data;
    if (api.CreateDeviceInfoList(kDisplayClassGuid, set) != 0) return {};
    // Only a clash at registration repeats the loop, with a newly created element in data; other
    // failures end it with an empty ID.
    for (;;) {
        if (api.CreateDeviceInfo(set, "Display", kDisplayClassGuid, kDicdGenerateId, data) != 0 ||
            api.SetDeviceRegistryProperty(set, data, DeviceProperty::HardwareId, hardwareIds) != 0) {
            return {};
        }
        const std::uint32_t registered = api.CallClassInstaller(InstallFunction::RegisterDevice, set, data);
        if (registered == 0) return data.instanceId;
        if (registered != kErrorDevinstAlreadyExists) return {};
    }
}

std::uint32_t SwitchDevice(ISetupApi& api, const std::string& instanceId, StateChange change) {
    DeviceInfoSet set;
    DeviceInfoData data;
    if (const auto error = api.GetClassDevs(kDisplayClassGuid, kDigcfPresent, set)) return error;
    // The walk stops at the first non-zero code; without a match the result is
    // kErrorNoSuchDevinst.
    for (std::uint32_t index = 0; api.EnumDeviceInfo(set, index, data) == 0; ++index) {
        if (data.instanceId != instanceId) continue;
        PropertyChangeParams params;
        params.stateChange = change;
        // The parameters must be set first: the installer call below names only the function and
        // the device, not the wanted state.
        if (const auto error = api.SetClassInstallParams(set, data, params)) return error;
        return api.CallClassInstaller(InstallFunction::PropertyChange, set, data);
    }
    return kErrorNoSuchDevinst;
}

std::vector<std::string> EnumerateDevices(ISetupApi& api, std::uint32_t& end) {
    DeviceInfoSet set;
    end = api.GetClassDevs(kDisplayClassGuid, kDigcfPresent, set);
    std::vector<std::string> ids;
    // A failed GetClassDevs leaves its code in end and skips the loop. With two devices, indexes 0
    // and 1 add IDs and index 2 yields the code that ends it.
    for (std::uint32_t index = 0; end == 0; ++index) {
        DeviceInfoData data;
        end = api.EnumDeviceInfo(set, index, data);
        if (end == 0) ids.push_back(data.instanceId);
    }
    return ids;
}

}  // namespace TestSupport
