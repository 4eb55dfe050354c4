#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "DisplayControl/DisplayControl.h"
#include "Platform/Devices/SetupApi.h"
#include "DeviceSteps.h"
#include "FakeVddRig.h"

namespace TestSupport {

// The helper's two jobs for the driver, done in the test's process: the settings file names
// the mode (with `extraResolutions` of the file's own form before it), and the device is
// switched on; switched off again when the session ends.
class RegistryDisplayControl : public DisplayControl::IDisplayControl {
public:
    RegistryDisplayControl(Platform::Devices::ISetupApi& api, std::string instanceId, std::filesystem::path settings,
                           std::string extraResolutions = "")
        : api_(api),
          instanceId_(std::move(instanceId)),
          settings_(std::move(settings)),
          extraResolutions_(std::move(extraResolutions)) {}

    std::uint32_t Enable(const DisplayControl::DisplayMode& mode) override {
        WriteReadableFile(settings_, "<?xml version=\"1.0\"?>\n<vdd_settings><resolutions>" + extraResolutions_ +
                                         "<resolution><width>" + std::to_string(mode.width) + "</width><height>" +
                                         std::to_string(mode.height) +
                                         "</height><refresh_rate>60</refresh_rate></resolution></resolutions>"
                                         "<global><g_refresh_rate>60</g_refresh_rate></global></vdd_settings>\n");
        const std::uint32_t result = SwitchDevice(api_, instanceId_, Platform::Devices::StateChange::Enable);
        enabled_ = result == 0;
        return result;
    }
    std::uint32_t Disable() override {
        if (!enabled_) {
            return 0;
        }
        enabled_ = false;
        return SwitchDevice(api_, instanceId_, Platform::Devices::StateChange::Disable);
    }

private:
    Platform::Devices::ISetupApi& api_;
    std::string instanceId_;
    std::filesystem::path settings_;
    std::string extraResolutions_;
    bool enabled_ = false;
};

}  // namespace TestSupport
