#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Common/DeviceSwitch.h"
#include "Common/DriverSettings.h"
#include "Common/VddRpcDevice.h"
#include "Platform/Devices/SetupApi.h"
#include "Platform/EventLog/EventSink.h"

// The display helper's device: the virtual display driver's device on the machine's registry,
// found once and then always the same one, with one journal entry per operation.
class Driver final : public IVddRpcDevice {
public:
    struct Parts {
        std::shared_ptr<Platform::Devices::ISetupApi> api;
        PollSleep sleep;
        std::shared_ptr<Platform::EventLog::IEventSink> events;
        std::function<std::unique_ptr<IVddModeSettings>()> makeSettings;
    };

    // The machine's registry, the driver's settings file and the journal.
    Driver();
    explicit Driver(Parts parts);

    int SetEnabled(bool enable) override;
    // Makes sure the driver's settings file lists the mode; after a change the device is
    // switched off, so that the enable that follows makes the driver read the file again.
    int PrepareMode(const DisplayControl::DisplayMode& mode) override;

    const std::string& InstanceId() const { return instanceId_; }

private:
    void Report(std::uint32_t result, const std::string& text);

    Parts parts_;
    std::string instanceId_;
};
