#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Devices/DeviceRecord.h"

// The device-installation calls the driver tools make (SetupAPI and the Configuration
// Manager's node status), with Windows' flags and result codes. Every call returns 0 or a
// Win32 (or, for GetDevNodeStatus, a CONFIGRET) code in place of BOOL and GetLastError.
namespace Platform::Devices {

inline constexpr char kDefaultRegistryFolder[] = "/var/lib/PondrellScreen/devices";

// SetupDiGetClassDevsW flags.
inline constexpr std::uint32_t kDigcfPresent = 0x2;
// SetupDiCreateDeviceInfoW flags.
inline constexpr std::uint32_t kDicdGenerateId = 0x1;
// UpdateDriverForPlugAndPlayDevicesW flags.
inline constexpr std::uint32_t kInstallFlagForce = 0x1;
// SP_DEVINSTALL_PARAMS flags.
inline constexpr std::uint32_t kDiNeedRestart = 0x80;
inline constexpr std::uint32_t kDiNeedReboot = 0x100;

// SetupAPI's own error numbers.
inline constexpr std::uint32_t kErrorClassMismatch = 0xE0000203;
inline constexpr std::uint32_t kErrorDevinstAlreadyExists = 0xE0000207;
inline constexpr std::uint32_t kErrorNoSuchDevinst = 0xE000020B;
inline constexpr std::uint32_t kErrorInvalidClassInstaller = 0xE000020D;
inline constexpr std::uint32_t kErrorNoAssociatedClass = 0xE0000200;

// CONFIGRET values of the node-status call.
inline constexpr std::uint32_t kCrSuccess = 0x0;
inline constexpr std::uint32_t kCrNoSuchDevnode = 0xD;
inline constexpr std::uint32_t kCrRegistryError = 0x14;

enum class DeviceProperty : std::uint32_t { HardwareId = 0x1, Driver = 0x9 };

enum class InstallFunction : std::uint32_t { Remove = 0x5, PropertyChange = 0x12, RegisterDevice = 0x19 };

enum class StateChange : std::uint32_t { Enable = 1, Disable = 2 };
inline constexpr std::uint32_t kDicsFlagGlobal = 0x1;

struct PropertyChangeParams {
    StateChange stateChange = StateChange::Enable;
    std::uint32_t scope = kDicsFlagGlobal;
    std::uint32_t hwProfile = 0;
};

// One element of a device list (SP_DEVINFO_DATA); the instance ID doubles as its node.
struct DeviceInfoData {
    std::string instanceId;
};

// A device list (HDEVINFO); destroying it frees the list. Devices made with CreateDeviceInfo
// live only here until they are registered.
class DeviceInfoSet {
public:
    const std::string& ClassGuid() const { return classGuid_; }

private:
    friend class SimulatedSetupApi;
    struct Element {
        std::string instanceId;
        std::uint32_t readError = 0;  // a record that could not be read when listed
        bool registered = true;
        DeviceRecord pending;  // the device until it is registered
        std::optional<PropertyChangeParams> classInstallParams;
    };
    Element* Find(const DeviceInfoData& data);
    const Element* Find(const DeviceInfoData& data) const;

    std::string classGuid_;
    std::vector<Element> elements_;
};

// Bytes of a property in Windows' UTF-16 layout: each string and its NUL, and for a
// multi-string the closing NUL. {"Root\ZelVDD"} as a multi-string is 26 bytes.
std::size_t MultiStringBytes(const std::vector<std::string>& strings);
std::size_t StringBytes(const std::string& text);

class ISetupApi {
public:
    virtual ~ISetupApi() = default;

    // SetupDiGetClassDevsW(class, nullptr, nullptr, flags): every device of the class (here
    // every device is present, so the flag changes nothing).
    virtual std::uint32_t GetClassDevs(const std::string& classGuid, std::uint32_t flags,
                                       DeviceInfoSet& set) = 0;
    // SetupDiCreateDeviceInfoList(class, nullptr): an empty list.
    virtual std::uint32_t CreateDeviceInfoList(const std::string& classGuid, DeviceInfoSet& set) = 0;
    // SetupDiEnumDeviceInfo: 259 past the end; a device whose record cannot be read gives
    // that record's error.
    virtual std::uint32_t EnumDeviceInfo(const DeviceInfoSet& set, std::uint32_t index,
                                         DeviceInfoData& data) = 0;
    // SetupDiGetDeviceRegistryPropertyW with a buffer of bufferBytes: 13 when the device
    // has no such property, 122 when it does not fit. Driver gives one string.
    virtual std::uint32_t GetDeviceRegistryProperty(const DeviceInfoSet& set, const DeviceInfoData& data,
                                                    DeviceProperty property, std::size_t bufferBytes,
                                                    std::vector<std::string>& value) = 0;
    // SetupDiSetDeviceRegistryPropertyW; only the hardware IDs may be set.
    virtual std::uint32_t SetDeviceRegistryProperty(DeviceInfoSet& set, const DeviceInfoData& data,
                                                    DeviceProperty property,
                                                    const std::vector<std::string>& value) = 0;
    // SetupDiGetDeviceInstanceIdW with a buffer of bufferChars (NUL included): 122 when short.
    virtual std::uint32_t GetDeviceInstanceId(const DeviceInfoSet& set, const DeviceInfoData& data,
                                              std::size_t bufferChars, std::string& instanceId) = 0;
    // SetupDiCreateDeviceInfoW(set, name, class, nullptr, nullptr, flags): with
    // kDicdGenerateId the ID is "ROOT\<NAME>\NNNN", the lowest number free.
    virtual std::uint32_t CreateDeviceInfo(DeviceInfoSet& set, const std::string& deviceName,
                                           const std::string& classGuid, std::uint32_t flags,
                                           DeviceInfoData& data) = 0;
    // SetupDiSetClassInstallParamsW with SP_PROPCHANGE_PARAMS.
    virtual std::uint32_t SetClassInstallParams(DeviceInfoSet& set, const DeviceInfoData& data,
                                                const PropertyChangeParams& params) = 0;
    // SetupDiCallClassInstaller.
    virtual std::uint32_t CallClassInstaller(InstallFunction function, DeviceInfoSet& set,
                                             const DeviceInfoData& data) = 0;
    // SetupDiGetDeviceInstallParamsW: the Flags member.
    virtual std::uint32_t GetDeviceInstallParams(const DeviceInfoSet& set, const DeviceInfoData& data,
                                                 std::uint32_t& flags) = 0;
    // CM_Get_DevNode_Status: a CONFIGRET.
    virtual std::uint32_t GetDevNodeStatus(const DeviceInfoData& data, std::uint32_t& status,
                                           std::uint32_t& problem) = 0;
    // UpdateDriverForPlugAndPlayDevicesW(nullptr, hardwareId, infPath, flags, &reboot).
    virtual std::uint32_t UpdateDriverForPlugAndPlayDevices(const std::string& hardwareId,
                                                            const std::string& infPath, std::uint32_t flags,
                                                            bool& rebootRequired) = 0;
};

}  // namespace Platform::Devices
