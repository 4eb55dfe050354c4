/*
 * Carries out the helper's two device operations, switching the device and preparing a display
 * mode, and reports each result to the event sink. The device's ID is remembered between calls,
 * and a changed settings file leads straight into a disable.
 */
#include "Common/Driver.h"

#include <thread>

#include "Platform/Devices/FileDeviceStore.h"
#include "Platform/Devices/SimulatedSetupApi.h"

namespace {

constexpr char kEventSource[] = "PondrellScreenDisplay";

// The initializers follow the order of the fields in Parts, so the two must be changed together.
Driver::Parts MachineParts() {
    return Driver::Parts{
        std::make_shared<Platform::Devices::SimulatedSetupApi>(
            std::make_shared<Platform::Devices::FileDeviceStore>(Platform::Devices::kDefaultRegistryFolder)),
        [](std::chrono::milliseconds interval) { std::this_thread::sleep_for(interval); },
        std::make_shared<Platform::EventLog::JournalEventSink>(kEventSource),
        MakeDriverSettings,
    };
}

}  // namespace

Driver::Driver() : Driver(MachineParts()) {}

Driver::Driver(Parts parts) : parts_(std::move(parts)) {}

// Any code but 0 is logged as a warning, including 3010, where only a restart is outstanding.
void Driver::Report(std::uint32_t result, const std::string& text) {
    parts_.events->Report(result == 0 ? Platform::EventLog::EventType::Information
                                      : Platform::EventLog::EventType::Warning,
                          text);
}

int Driver::SetEnabled(bool enable) {
    // instanceId_ is empty until a search succeeds; from then on it limits each later search to
    // that device.
    const std::uint32_t result = SetDeviceEnabled(*parts_.api, enable, instanceId_, parts_.sleep);
    Report(result, std::string("Virtual Display ") + (enable ? "Enable" : "Disable") +
                       " result=" + std::to_string(result) + " instance=" + instanceId_);
    return static_cast<int>(result);
}

int Driver::PrepareMode(const DisplayControl::DisplayMode& mode) {
    bool changed = false;
    const int result = parts_.makeSettings()->Apply(mode, &changed);
    const auto code = static_cast<std::uint32_t>(result);
    // The unsigned casts show a negative side as a huge number: -1 is logged as 4294967295.
    Report(code, "Virtual Display prepare mode=" + std::to_string(static_cast<std::uint32_t>(mode.width)) + "x" +
                     std::to_string(static_cast<std::uint32_t>(mode.height)) +
                     " refreshRate=" + std::to_string(static_cast<std::uint32_t>(mode.refreshRate)) +
                     " settingsChanged=" + (changed ? "YES" : "NO") + " result=" + std::to_string(code));
    // With an unchanged file the device is left as it is. After a change the disable's result
    // becomes this call's result, and the journal gets a second entry.
    if (result == 0 && changed) return SetEnabled(false);
    return result;
}
