// Device records in memory for tests of the device-installation code.
#include "FakeSetupApi.h"

#include <algorithm>

#include "Platform/Errors/Win32Errors.h"

namespace TestSupport {

using namespace Platform::Devices;

// Runs the body under transaction_, a different mutex from the mutex_ that Load, Save and the rest
// take, so the body can call those without deadlock. As transaction_ is recursive, a body may also
// start a nested Transact on the same thread. Only other Transact callers are held off; a plain
// Save from another thread can still land in between. Nothing is rolled back: what the body wrote
// before it returned an error stays written.
std::uint32_t MemoryDeviceStore::Transact(const std::function<std::uint32_t()>& body) {
    std::lock_guard lock(transaction_);
    return body();
}

// Succeeds even when some records are broken: such a device is still listed, with its error code
// and an empty record, so callers must check readError per entry. Entries come in instance ID
// order, the order of the map. An ID that has a read error but no record is not listed, although
// Load reports the error for it.
std::uint32_t MemoryDeviceStore::List(std::vector<StoredDevice>& devices) {
    std::lock_guard lock(mutex_);
    devices.clear();
    for (const auto& [id, record] : records_) {
        StoredDevice device{id, 0, record};
        if (const auto error = readErrors_.find(id); error != readErrors_.end()) {
            device.readError = error->second;
            device.record = {};
        }
        devices.push_back(std::move(device));
    }
    return 0;
}

std::uint32_t MemoryDeviceStore::Load(const std::string& instanceId, DeviceRecord& record) {
    std::lock_guard lock(mutex_);
    // The read error is looked up before the record, so it wins even for an ID that was never
    // saved. On either failure the caller's record is left untouched.
    if (const auto error = readErrors_.find(instanceId); error != readErrors_.end()) return error->second;
    const auto found = records_.find(instanceId);
    if (found == records_.end()) return Platform::Errors::kErrorFileNotFound;
    record = found->second;
    return 0;
}

// Inserts or replaces by the record's own instanceId. A read error set for that ID is not cleared,
// so the saved record still reads as broken until SetReadError is called with 0.
std::uint32_t MemoryDeviceStore::Save(const DeviceRecord& record) {
    std::lock_guard lock(mutex_);
    records_[record.instanceId] = record;
    return 0;
}

// Leaves any read error for the ID in place, so a device saved again under the same ID is still
// unreadable.
std::uint32_t MemoryDeviceStore::Remove(const std::string& instanceId) {
    std::lock_guard lock(mutex_);
    return records_.erase(instanceId) == 1 ? 0 : Platform::Errors::kErrorFileNotFound;
}

std::uint32_t MemoryDeviceStore::LoadKnobs(SimulationKnobs& knobs) {
    std::lock_guard lock(mutex_);
    knobs = knobs_;
    return 0;
}

std::uint32_t MemoryDeviceStore::SaveKnobs(const SimulationKnobs& knobs) {
    std::lock_guard lock(mutex_);
    knobs_ = knobs;
    return 0;
}

void MemoryDeviceStore::SetReadError(const std::string& instanceId, std::uint32_t error) {
    std::lock_guard lock(mutex_);
    if (error == 0) {
        readErrors_.erase(instanceId);
    } else {
        readErrors_[instanceId] = error;
    }
}

// store_ is declared before api_ and so is built first; swapping the two members would hand api_ a
// pointer that is not yet constructed.
FakeSetupApi::FakeSetupApi() : store_(std::make_shared<MemoryDeviceStore>()), api_(store_) {}

// Goes straight to the store, so test setup neither appears in the call log nor uses up a scripted
// failure.
void FakeSetupApi::AddDevice(const DeviceRecord& record) {
    store_->Save(record);
}

// Drops the error from Load: an unknown or broken device comes back as a default-constructed
// record.
DeviceRecord FakeSetupApi::Device(const std::string& instanceId) {
    DeviceRecord record;
    store_->Load(instanceId, record);
    return record;
}

void FakeSetupApi::SetKnobs(const SimulationKnobs& knobs) {
    store_->SaveKnobs(knobs);
}

// Replaces what is left of an earlier script instead of adding to it. An empty list ends the
// scripting for the device.
void FakeSetupApi::ScriptStatus(const std::string& instanceId, std::vector<NodeStatus> statuses) {
    std::lock_guard lock(mutex_);
    scripted_[instanceId] = std::deque<NodeStatus>(statuses.begin(), statuses.end());
}

// Holds one pending code per call name, so a second FailNext before the call overwrites the first.
// The key is the bare name: the failure hits whichever device is asked about next.
void FakeSetupApi::FailNext(const std::string& call, std::uint32_t code) {
    std::lock_guard lock(mutex_);
    failures_[call] = code;
}

std::vector<std::string> FakeSetupApi::Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::size_t FakeSetupApi::CountCalls(const std::string& name) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const std::string& call) {
        // The opening parenthesis belongs to the prefix so that longer names don't match: counting
        // "CreateDeviceInfo" skips "CreateDeviceInfoList". The equality test also lets a full
        // entry, "Name(instance ID)", be counted for one device.
        return call == name || call.rfind(name + "(", 0) == 0;
    }));
}

std::uint32_t FakeSetupApi::Enter(const std::string& name, const std::string& instanceId) {
    std::lock_guard lock(mutex_);
    // Logged before the failure is looked up, so calls that were made to fail are counted too.
    calls_.push_back(instanceId.empty() ? name : name + "(" + instanceId + ")");
    const auto failure = failures_.find(name);
    if (failure == failures_.end()) return 0;
    // Copied out first, because erasing the entry invalidates the iterator. The erase is what
    // makes the failure one-shot.
    const std::uint32_t code = failure->second;
    failures_.erase(failure);
    return code;
}

std::uint32_t FakeSetupApi::GetClassDevs(const std::string& classGuid, std::uint32_t flags,
                                         DeviceInfoSet& set) {
    // As in the other forwarding calls, a scripted failure returns before api_ is reached, so the
    // simulated registry and the output arguments stay as they were. Enter has released mutex_ by
    // the time api_ runs.
    if (const auto code = Enter("GetClassDevs")) return code;
    return api_.GetClassDevs(classGuid, flags, set);
}

std::uint32_t FakeSetupApi::CreateDeviceInfoList(const std::string& classGuid, DeviceInfoSet& set) {
    if (const auto code = Enter("CreateDeviceInfoList")) return code;
    return api_.CreateDeviceInfoList(classGuid, set);
}

std::uint32_t FakeSetupApi::EnumDeviceInfo(const DeviceInfoSet& set, std::uint32_t index,
                                           DeviceInfoData& data) {
    // Each index asked for is a log entry of its own, so a walk over a set adds one entry per
    // step.
    if (const auto code = Enter("EnumDeviceInfo")) return code;
    return api_.EnumDeviceInfo(set, index, data);
}

std::uint32_t FakeSetupApi::GetDeviceRegistryProperty(const DeviceInfoSet& set, const DeviceInfoData& data,
                                                      DeviceProperty property, std::size_t bufferBytes,
                                                      std::vector<std::string>& value) {
    if (const auto code = Enter("GetDeviceRegistryProperty", data.instanceId)) return code;
    return api_.GetDeviceRegistryProperty(set, data, property, bufferBytes, value);
}

std::uint32_t FakeSetupApi::SetDeviceRegistryProperty(DeviceInfoSet& set, const DeviceInfoData& data,
                                                      DeviceProperty property,
                                                      const std::vector<std::string>& value) {
    if (const auto code = Enter("SetDeviceRegistryProperty", data.instanceId)) return code;
    return api_.SetDeviceRegistryProperty(set, data, property, value);
}

std::uint32_t FakeSetupApi::GetDeviceInstanceId(const DeviceInfoSet& set, const DeviceInfoData& data,
                                                std::size_t bufferChars, std::string& instanceId) {
    if (const auto code = Enter("GetDeviceInstanceId", data.instanceId)) return code;
    return api_.GetDeviceInstanceId(set, data, bufferChars, instanceId);
}

std::uint32_t FakeSetupApi::CreateDeviceInfo(DeviceInfoSet& set, const std::string& deviceName,
                                             const std::string& classGuid, std::uint32_t flags,
                                             DeviceInfoData& data) {
    // No instance ID is logged here, since data is an output that the call has yet to fill.
    if (const auto code = Enter("CreateDeviceInfo")) return code;
    return api_.CreateDeviceInfo(set, deviceName, classGuid, flags, data);
}

std::uint32_t FakeSetupApi::SetClassInstallParams(DeviceInfoSet& set, const DeviceInfoData& data,
                                                  const PropertyChangeParams& params) {
    if (const auto code = Enter("SetClassInstallParams", data.instanceId)) return code;
    return api_.SetClassInstallParams(set, data, params);
}

std::uint32_t FakeSetupApi::CallClassInstaller(InstallFunction function, DeviceInfoSet& set,
                                               const DeviceInfoData& data) {
    if (const auto code = Enter("CallClassInstaller", data.instanceId)) return code;
    // The real change runs first, because the started flag can only be taken back once the
    // registry has set it.
    const std::uint32_t result = api_.CallClassInstaller(function, set, data);
    // The simulated registry starts an enabled device with a driver at once; a driver that
    // never starts is played by taking that back.
    if (result != 0 || function != InstallFunction::PropertyChange || driverStarts_) return result;
    DeviceRecord record;
    // Best effort: if the record can't be loaded, the installer's own result is still returned.
    // Only the started bit is cleared and the other status bits are kept; with the bit already
    // clear, nothing is saved.
    if (store_->Load(data.instanceId, record) == 0 && (record.status & kDnStarted) != 0) {
        record.status &= ~kDnStarted;
        store_->Save(record);
    }
    return result;
}

std::uint32_t FakeSetupApi::GetDeviceInstallParams(const DeviceInfoSet& set, const DeviceInfoData& data,
                                                   std::uint32_t& flags) {
    if (const auto code = Enter("GetDeviceInstallParams", data.instanceId)) return code;
    return api_.GetDeviceInstallParams(set, data, flags);
}

std::uint32_t FakeSetupApi::GetDevNodeStatus(const DeviceInfoData& data, std::uint32_t& status,
                                             std::uint32_t& problem) {
    // A failure from FailNext returns here without using up a scripted status.
    if (const auto code = Enter("GetDevNodeStatus", data.instanceId)) return code;
    {
        // Enter has already let go of mutex_, which is not recursive, so it can be taken again.
        // The block ends the lock before api_ is called. With two statuses scripted, the first two
        // calls return them and the third falls through to the stored record.
        std::lock_guard lock(mutex_);
        auto scripted = scripted_.find(data.instanceId);
        if (scripted != scripted_.end() && !scripted->second.empty()) {
            const NodeStatus next = scripted->second.front();
            scripted->second.pop_front();
            // Status and problem are filled in even when the scripted result is an error.
            status = next.status;
            problem = next.problem;
            return next.result;
        }
    }
    return api_.GetDevNodeStatus(data, status, problem);
}

std::uint32_t FakeSetupApi::UpdateDriverForPlugAndPlayDevices(const std::string& hardwareId,
                                                              const std::string& infPath, std::uint32_t flags,
                                                              bool& rebootRequired) {
    if (const auto code = Enter("UpdateDriverForPlugAndPlayDevices")) {
        // Gives the caller's flag a definite value on a scripted failure, as api_ is not there to
        // set it.
        rebootRequired = false;
        return code;
    }
    return api_.UpdateDriverForPlugAndPlayDevices(hardwareId, infPath, flags, rebootRequired);
}

}  // namespace TestSupport
