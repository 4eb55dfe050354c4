#pragma once

#include <memory>

#include "Platform/Devices/DeviceStore.h"
#include "Platform/Devices/SetupApi.h"

namespace Platform::Devices {

// The device-installation calls over a store of device records, behaving as the PnP manager
// would for a root-enumerated device: disabling sets DN_HAS_PROBLEM with problem 22 and
// clears DN_STARTED at once, enabling clears the problem and starts the device (DN_STARTED)
// when a driver is installed and the device's "never start" knob is off.
// A registered device without a driver carries problem 28 until a driver is installed.
class SimulatedSetupApi : public ISetupApi {
public:
    explicit SimulatedSetupApi(std::shared_ptr<IDeviceStore> store);

    std::uint32_t GetClassDevs(const std::string& classGuid, std::uint32_t flags,
                               DeviceInfoSet& set) override;
    std::uint32_t CreateDeviceInfoList(const std::string& classGuid, DeviceInfoSet& set) override;
    std::uint32_t EnumDeviceInfo(const DeviceInfoSet& set, std::uint32_t index,
                                 DeviceInfoData& data) override;
    std::uint32_t GetDeviceRegistryProperty(const DeviceInfoSet& set, const DeviceInfoData& data,
                                            DeviceProperty property, std::size_t bufferBytes,
                                            std::vector<std::string>& value) override;
    std::uint32_t SetDeviceRegistryProperty(DeviceInfoSet& set, const DeviceInfoData& data,
                                            DeviceProperty property,
                                            const std::vector<std::string>& value) override;
    std::uint32_t GetDeviceInstanceId(const DeviceInfoSet& set, const DeviceInfoData& data,
                                      std::size_t bufferChars, std::string& instanceId) override;
    std::uint32_t CreateDeviceInfo(DeviceInfoSet& set, const std::string& deviceName,
                                   const std::string& classGuid, std::uint32_t flags,
                                   DeviceInfoData& data) override;
    std::uint32_t SetClassInstallParams(DeviceInfoSet& set, const DeviceInfoData& data,
                                        const PropertyChangeParams& params) override;
    std::uint32_t CallClassInstaller(InstallFunction function, DeviceInfoSet& set,
                                     const DeviceInfoData& data) override;
    std::uint32_t GetDeviceInstallParams(const DeviceInfoSet& set, const DeviceInfoData& data,
                                         std::uint32_t& flags) override;
    std::uint32_t GetDevNodeStatus(const DeviceInfoData& data, std::uint32_t& status,
                                   std::uint32_t& problem) override;
    std::uint32_t UpdateDriverForPlugAndPlayDevices(const std::string& hardwareId, const std::string& infPath,
                                                    std::uint32_t flags, bool& rebootRequired) override;

private:
    // The device as it stands now: the pending record of an unregistered one, else the store's.
    std::uint32_t Current(const DeviceInfoSet& set, const DeviceInfoData& data, DeviceRecord& record);
    std::uint32_t Register(DeviceInfoSet& set, const DeviceInfoData& data);
    std::uint32_t Remove(DeviceInfoSet& set, const DeviceInfoData& data);
    std::uint32_t ChangeState(DeviceInfoSet& set, const DeviceInfoData& data);

    std::shared_ptr<IDeviceStore> store_;
};

}  // namespace Platform::Devices
