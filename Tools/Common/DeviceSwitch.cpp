/*
 * Searches the present display-class devices for the virtual display driver's one, requests an
 * enable or disable and polls until the device reports that state. The search in the four-argument
 * SetDeviceEnabled stores the chosen device's ID in the caller's string and then hands over to
 * Switch, whose result is final: no second device is tried. A caller that keeps the string and
 * passes it again is therefore held to the same device.
 */
#include "Common/DeviceSwitch.h"

#include <memory>
#include <string_view>
#include <thread>

#include "Platform/Devices/FileDeviceStore.h"
#include "Platform/Devices/SimulatedSetupApi.h"

namespace {

using namespace Platform::Devices;

constexpr std::uint32_t kErrorNotReady = 21;
constexpr std::uint32_t kErrorNotFound = 1168;
constexpr std::uint32_t kErrorSuccessRebootRequired = 3010;
constexpr std::uint32_t kErrorNoMoreItems = 259;
constexpr std::size_t kHardwareIdBufferBytes = 8192;
constexpr std::size_t kInstanceIdBufferChars = 4096;
constexpr int kPolls = 50;
constexpr std::chrono::milliseconds kPollInterval{100};

// A device stopped by some other problem is neither started nor disabled, so it satisfies neither
// request.
bool InWantedState(bool enable, std::uint32_t status, std::uint32_t problem) {
    const bool disabled = (status & kDnHasProblem) != 0 && problem == kCmProbDisabled;
    return enable ? !disabled && (status & kDnStarted) != 0 : disabled;
}

// Switches the device taken and waits for it; the search's result.
std::uint32_t Switch(ISetupApi& api, DeviceInfoSet& set, const DeviceInfoData& data, bool enable,
                     const PollSleep& sleep) {
    std::uint32_t status = 0;
    std::uint32_t problem = 0;
    if (api.GetDevNodeStatus(data, status, problem) != kCrSuccess) return kErrorNotReady;
    // A device already in the wanted state gets no property change at all, which makes repeated
    // calls cheap.
    if (InWantedState(enable, status, problem)) return 0;

    PropertyChangeParams params;
    params.stateChange = enable ? StateChange::Enable : StateChange::Disable;
    params.scope = kDicsFlagGlobal;
    params.hwProfile = 0;
    if (const std::uint32_t error = api.SetClassInstallParams(set, data, params)) return error;
    if (const std::uint32_t error = api.CallClassInstaller(InstallFunction::PropertyChange, set, data)) {
        return error;
    }
    for (int poll = 0; poll < kPolls; ++poll) {
        // A failed status read here just costs one poll, while the same failure before the change
        // ends the call with 21.
        if (api.GetDevNodeStatus(data, status, problem) == kCrSuccess && InWantedState(enable, status, problem)) {
            return 0;
        }
        sleep(kPollInterval);
    }
    // The restart flags count only once all polls, about 5 seconds of waiting, have run out; a
    // device that gets there in time yields 0 even with a flag set.
    std::uint32_t flags = 0;
    if (api.GetDeviceInstallParams(set, data, flags) == 0 && (flags & (kDiNeedReboot | kDiNeedRestart)) != 0) {
        return kErrorSuccessRebootRequired;
    }
    return kErrorNotReady;
}

}  // namespace

bool IsVirtualDisplay(const std::vector<std::string>& hardwareIds) {
    for (const std::string& id : hardwareIds) {
        if (EqualNoCase(id, "Root\\ZelVDD") || EqualNoCase(id, "ZelVDD")) return true;
    }
    return false;
}

std::uint32_t SetDeviceEnabled(ISetupApi& api, bool enable, std::string& instanceId, const PollSleep& sleep) {
    DeviceInfoSet set;
    if (const std::uint32_t error = api.GetClassDevs(kDisplayClassGuid, kDigcfPresent, set)) return error;
    for (std::uint32_t index = 0;; ++index) {
        DeviceInfoData data;
        const std::uint32_t listed = api.EnumDeviceInfo(set, index, data);
        // Running off the end of the list is the normal "no match" outcome, so 259 becomes 1168;
        // other listing errors pass through.
        if (listed == kErrorNoMoreItems) return kErrorNotFound;
        if (listed != 0) return listed;

        std::vector<std::string> hardwareIds;
        if (api.GetDeviceRegistryProperty(set, data, DeviceProperty::HardwareId, kHardwareIdBufferBytes,
                                          hardwareIds) != 0 ||
            !IsVirtualDisplay(hardwareIds)) {
            // A device whose IDs cannot be read is skipped, so it cannot hide a later match.
            continue;
        }
        std::string id;
        if (api.GetDeviceInstanceId(set, data, kInstanceIdBufferChars, id) != 0 ||
            (!instanceId.empty() && instanceId != id)) {
            continue;
        }
        // Stored before the switch, so the caller keeps the device's ID even when switching fails.
        instanceId = id;
        return Switch(api, set, data, enable, sleep);
    }
}

std::uint32_t SetDeviceEnabled(bool enable, std::string& instanceId) {
    SimulatedSetupApi api(std::make_shared<FileDeviceStore>(kDefaultRegistryFolder));
    return SetDeviceEnabled(api, enable, instanceId,
                            [](std::chrono::milliseconds interval) { std::this_thread::sleep_for(interval); });
}
