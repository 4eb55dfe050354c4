#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Devices/DeviceStore.h"
#include "Platform/Devices/SimulatedSetupApi.h"

namespace TestSupport {

// Device records and knobs in memory, for unit tests of code above ISetupApi.
class MemoryDeviceStore : public Platform::Devices::IDeviceStore {
public:
    std::uint32_t Transact(const std::function<std::uint32_t()>& body) override;
    std::uint32_t List(std::vector<Platform::Devices::StoredDevice>& devices) override;
    std::uint32_t Load(const std::string& instanceId, Platform::Devices::DeviceRecord& record) override;
    std::uint32_t Save(const Platform::Devices::DeviceRecord& record) override;
    std::uint32_t Remove(const std::string& instanceId) override;
    std::uint32_t LoadKnobs(Platform::Devices::SimulationKnobs& knobs) override;
    std::uint32_t SaveKnobs(const Platform::Devices::SimulationKnobs& knobs) override;

    // A record that reads as broken with this code (5, 13, ...); 0 mends it.
    void SetReadError(const std::string& instanceId, std::uint32_t error);

private:
    std::recursive_mutex transaction_;
    std::mutex mutex_;
    std::map<std::string, Platform::Devices::DeviceRecord> records_;
    std::map<std::string, std::uint32_t> readErrors_;
    Platform::Devices::SimulationKnobs knobs_;
};

struct NodeStatus {
    std::uint32_t result = 0;  // a CONFIGRET
    std::uint32_t status = 0;
    std::uint32_t problem = 0;
};

// The simulated device-installation calls over a MemoryDeviceStore, with a log of the calls
// made, scripted node statuses, one-shot call failures and, when asked, a driver that starts
// an enabled device at once.
class FakeSetupApi : public Platform::Devices::ISetupApi {
public:
    FakeSetupApi();

    MemoryDeviceStore& Store() { return *store_; }
    // Adds or replaces a registered device.
    void AddDevice(const Platform::Devices::DeviceRecord& record);
    Platform::Devices::DeviceRecord Device(const std::string& instanceId);
    void SetKnobs(const Platform::Devices::SimulationKnobs& knobs);

    // The next GetDevNodeStatus calls for the device return these, in order; then the record's.
    void ScriptStatus(const std::string& instanceId, std::vector<NodeStatus> statuses);
    // The next call of that name ("GetClassDevs", "CallClassInstaller", ...) fails with code.
    void FailNext(const std::string& call, std::uint32_t code);
    // Whether an enable that leaves a device with a driver and no problem sets DN_STARTED (as
    // the simulated registry does unless the "never start" knob is on); off, the device's
    // driver never starts it.
    void SetDriverStartsDevices(bool starts) { driverStarts_ = starts; }

    // "Name" or "Name(instance ID)" of every call so far.
    std::vector<std::string> Calls();
    std::size_t CountCalls(const std::string& name);

    std::uint32_t GetClassDevs(const std::string& classGuid, std::uint32_t flags,
                               Platform::Devices::DeviceInfoSet& set) override;
    std::uint32_t CreateDeviceInfoList(const std::string& classGuid,
                                       Platform::Devices::DeviceInfoSet& set) override;
    std::uint32_t EnumDeviceInfo(const Platform::Devices::DeviceInfoSet& set, std::uint32_t index,
                                 Platform::Devices::DeviceInfoData& data) override;
    std::uint32_t GetDeviceRegistryProperty(const Platform::Devices::DeviceInfoSet& set,
                                            const Platform::Devices::DeviceInfoData& data,
                                            Platform::Devices::DeviceProperty property,
                                            std::size_t bufferBytes,
                                            std::vector<std::string>& value) override;
    std::uint32_t SetDeviceRegistryProperty(Platform::Devices::DeviceInfoSet& set,
                                            const Platform::Devices::DeviceInfoData& data,
                                            Platform::Devices::DeviceProperty property,
                                            const std::vector<std::string>& value) override;
    std::uint32_t GetDeviceInstanceId(const Platform::Devices::DeviceInfoSet& set,
                                      const Platform::Devices::DeviceInfoData& data, std::size_t bufferChars,
                                      std::string& instanceId) override;
    std::uint32_t CreateDeviceInfo(Platform::Devices::DeviceInfoSet& set, const std::string& deviceName,
                                   const std::string& classGuid, std::uint32_t flags,
                                   Platform::Devices::DeviceInfoData& data) override;
    std::uint32_t SetClassInstallParams(Platform::Devices::DeviceInfoSet& set,
                                        const Platform::Devices::DeviceInfoData& data,
                                        const Platform::Devices::PropertyChangeParams& params) override;
    std::uint32_t CallClassInstaller(Platform::Devices::InstallFunction function,
                                     Platform::Devices::DeviceInfoSet& set,
                                     const Platform::Devices::DeviceInfoData& data) override;
    std::uint32_t GetDeviceInstallParams(const Platform::Devices::DeviceInfoSet& set,
                                         const Platform::Devices::DeviceInfoData& data,
                                         std::uint32_t& flags) override;
    std::uint32_t GetDevNodeStatus(const Platform::Devices::DeviceInfoData& data, std::uint32_t& status,
                                   std::uint32_t& problem) override;
    std::uint32_t UpdateDriverForPlugAndPlayDevices(const std::string& hardwareId, const std::string& infPath,
                                                    std::uint32_t flags, bool& rebootRequired) override;

private:
    // Logs the call; the scripted failure for it, or 0.
    std::uint32_t Enter(const std::string& name, const std::string& instanceId = {});

    std::shared_ptr<MemoryDeviceStore> store_;
    Platform::Devices::SimulatedSetupApi api_;
    std::mutex mutex_;
    std::vector<std::string> calls_;
    std::map<std::string, std::uint32_t> failures_;
    std::map<std::string, std::deque<NodeStatus>> scripted_;
    bool driverStarts_ = false;
};

}  // namespace TestSupport
