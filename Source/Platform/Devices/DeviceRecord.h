#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace Platform::Devices {

inline constexpr char kDisplayClassGuid[] = "{4d36e968-e325-11ce-bfc1-08002be10318}";

// Device node status bits and problem codes, with the Configuration Manager's numbers.
inline constexpr std::uint32_t kDnStarted = 0x8;
inline constexpr std::uint32_t kDnHasProblem = 0x400;
inline constexpr std::uint32_t kCmProbFailedInstall = 28;  // no driver installed
inline constexpr std::uint32_t kCmProbDisabled = 22;

// What the registry keeps of one device.
struct DeviceRecord {
    std::string instanceId;
    std::string classGuid;
    std::vector<std::string> hardwareIds;
    std::string driverKey;  // empty until a driver is installed
    std::string infPath;
    std::uint32_t status = 0;
    std::uint32_t problem = 0;
    bool needsReboot = false;
    // Counts the enables, so a driver that looks only now and then still sees a disable and
    // enable in between (and rereads its settings then).
    std::uint32_t enableCount = 0;

    bool operator==(const DeviceRecord&) const = default;
};

// Test knobs kept beside the records.
struct DeviceKnobs {
    std::uint32_t failPropertyChange = 0;  // a class-installer property change fails with this code
    bool neverStart = false;               // the driver never starts: DN_STARTED stays off

    bool operator==(const DeviceKnobs&) const = default;
};

struct SimulationKnobs {
    bool nextInstallNeedsReboot = false;
    std::uint32_t nextInstallFailCode = 0;
    std::map<std::string, DeviceKnobs> devices;  // by instance ID

    bool operator==(const SimulationKnobs&) const = default;
};

// Throw std::runtime_error on text that is not a complete record or knob file.
std::string WriteRecord(const DeviceRecord& record);
DeviceRecord ParseRecord(std::string_view text);
std::string WriteKnobs(const SimulationKnobs& knobs);
SimulationKnobs ParseKnobs(std::string_view text);

// Hardware IDs and class GUIDs compare without regard to ASCII case.
bool EqualNoCase(std::string_view a, std::string_view b);
bool HasHardwareId(const DeviceRecord& record, std::string_view hardwareId);

}  // namespace Platform::Devices
