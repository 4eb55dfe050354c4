#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Platform/Devices/DeviceRecord.h"

namespace Platform::Devices {

struct StoredDevice {
    std::string instanceId;
    std::uint32_t readError = 0;  // 0, or why the record could not be read (5, 13, ...)
    DeviceRecord record;
};

// Where the simulated registry keeps its records and knobs. Every call returns 0 or a
// Win32 code.
class IDeviceStore {
public:
    virtual ~IDeviceStore() = default;

    // Runs body while holding the store's writer lock (shared by every process on the
    // store), so a read-modify-write sequence sees no other writer; the lock's error or
    // the body's result.
    virtual std::uint32_t Transact(const std::function<std::uint32_t()>& body) = 0;

    // Every record, ordered by instance ID.
    virtual std::uint32_t List(std::vector<StoredDevice>& devices) = 0;
    // 2 when there is no such record.
    virtual std::uint32_t Load(const std::string& instanceId, DeviceRecord& record) = 0;
    virtual std::uint32_t Save(const DeviceRecord& record) = 0;
    // 2 when there is no such record.
    virtual std::uint32_t Remove(const std::string& instanceId) = 0;
    // No knob file reads as all knobs off.
    virtual std::uint32_t LoadKnobs(SimulationKnobs& knobs) = 0;
    virtual std::uint32_t SaveKnobs(const SimulationKnobs& knobs) = 0;
};

}  // namespace Platform::Devices
