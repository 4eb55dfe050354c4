/*
 * Answers device-installation calls by reading and editing records in a device store, without
 * touching real hardware. A device list holds little more than instance IDs: the record of a
 * registered device is loaded afresh when a call needs it, while a device made by CreateDeviceInfo
 * lives in its list element until CallClassInstaller registers it. A property change needs
 * SetClassInstallParams first, because the requested state is read back from the element. Steps
 * that read the store and then write it run inside one Transact call, so that the check and the
 * write belong together. Registration, enabling and driver installation share ApplyEnabledState,
 * which derives the status from the driver key and the knobs.
 */
#include "Platform/Devices/SimulatedSetupApi.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>

#include "Platform/Errors/Win32Errors.h"
#include "Platform/Text/Utf.h"

namespace Platform::Devices {

namespace {

using namespace Platform::Errors;

constexpr std::uint32_t kSuccess = 0;

// Changes ASCII letters only and leaves the bytes of other UTF-8 characters alone. The sets of
// taken IDs and driver keys hold this form, so lookups in them ignore case.
std::string Upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// Pads to at least four digits, so 7 gives "0007". A number above 9999 would come out longer,
// which is why the callers stop there.
std::string FourDigits(unsigned number) {
    char text[16];
    std::snprintf(text, sizeof text, "%04u", number);
    return text;
}

// Enabling loads the installed driver, which starts the device at once unless its knob holds
// it back; the display it drives then appears in the user's session. Without a driver the
// device keeps the failed-install problem.
void ApplyEnabledState(DeviceRecord& record, const SimulationKnobs& knobs) {
    // An empty driver key is what marks a device as having no driver. This path returns before the
    // enable count is touched.
    if (record.driverKey.empty()) {
        record.status = (record.status | kDnHasProblem) & ~kDnStarted;
        record.problem = kCmProbFailedInstall;
        return;
    }
    const auto knob = knobs.devices.find(record.instanceId);
    const bool neverStart = knob != knobs.devices.end() && knob->second.neverStart;
    // A held-back device ends with neither bit set: it reports no problem, yet is not started.
    // Other status bits are kept in both cases.
    record.status = neverStart ? record.status & ~(kDnHasProblem | kDnStarted)
                               : (record.status & ~kDnHasProblem) | kDnStarted;
    record.problem = 0;
    // Counts every enable with a driver present, including one held back by the knob and one on a
    // device that was already running.
    ++record.enableCount;
}

}  // namespace

// Compares the ID exactly, case included. The pointer leads into the vector, so adding or erasing
// an element can leave it dangling.
DeviceInfoSet::Element* DeviceInfoSet::Find(const DeviceInfoData& data) {
    for (auto& element : elements_) {
        if (element.instanceId == data.instanceId) return &element;
    }
    return nullptr;
}

// Casting const away is sound here because the other overload only searches and modifies nothing.
const DeviceInfoSet::Element* DeviceInfoSet::Find(const DeviceInfoData& data) const {
    return const_cast<DeviceInfoSet*>(this)->Find(data);
}

// Counts the converted units plus the NUL at two bytes each: "Root\ZelVDD" has 11 characters,
// giving (11 + 1) * 2 = 24 bytes.
std::size_t StringBytes(const std::string& text) {
    return (Platform::Text::Utf8ToWide(text).size() + 1) * 2;
}

std::size_t MultiStringBytes(const std::vector<std::string>& strings) {
    // Starts with the closing NUL, so an empty list still takes 2 bytes and a single 24-byte
    // string takes 26.
    std::size_t bytes = 2;
    for (const auto& s : strings) bytes += StringBytes(s);
    return bytes;
}

SimulatedSetupApi::SimulatedSetupApi(std::shared_ptr<IDeviceStore> store) : store_(std::move(store)) {}

std::uint32_t SimulatedSetupApi::GetClassDevs(const std::string& classGuid, std::uint32_t /*flags*/,
                                              DeviceInfoSet& set) {
    // The old contents go before the store is read, so a failed listing leaves an empty set that
    // carries the class.
    set = DeviceInfoSet();
    set.classGuid_ = classGuid;
    std::vector<StoredDevice> devices;
    if (const std::uint32_t error = store_->List(devices); error != kSuccess) return error;
    for (auto& device : devices) {
        // A record that cannot be read cannot be classed: it stays in every list, and
        // reaching it fails the enumeration rather than hiding the device.
        if (device.readError == kSuccess && !EqualNoCase(device.record.classGuid, classGuid)) continue;
        DeviceInfoSet::Element element;
        element.instanceId = device.instanceId;
        element.readError = device.readError;
        set.elements_.push_back(std::move(element));
    }
    return kSuccess;
}

std::uint32_t SimulatedSetupApi::CreateDeviceInfoList(const std::string& classGuid, DeviceInfoSet& set) {
    set = DeviceInfoSet();
    set.classGuid_ = classGuid;
    return kSuccess;
}

std::uint32_t SimulatedSetupApi::EnumDeviceInfo(const DeviceInfoSet& set, std::uint32_t index,
                                                DeviceInfoData& data) {
    if (index >= set.elements_.size()) return kErrorNoMoreItems;
    const auto& element = set.elements_[index];
    // The unreadable element keeps its index and data is left unchanged, so a caller can tell this
    // from the end of the list and go on to the next index.
    if (element.readError != kSuccess) return element.readError;
    data.instanceId = element.instanceId;
    return kSuccess;
}

std::uint32_t SimulatedSetupApi::Current(const DeviceInfoSet& set, const DeviceInfoData& data,
                                         DeviceRecord& record) {
    const auto* element = set.Find(data);
    if (element == nullptr) return kErrorInvalidParameter;
    if (!element->registered) {
        record = element->pending;
        return kSuccess;
    }
    // Loading on each call shows changes made since the list was built. A record that has vanished
    // by then is reported as a missing device, not a missing file.
    const std::uint32_t error = store_->Load(element->instanceId, record);
    return error == kErrorFileNotFound ? kErrorNoSuchDevinst : error;
}

std::uint32_t SimulatedSetupApi::GetDeviceRegistryProperty(const DeviceInfoSet& set,
                                                           const DeviceInfoData& data,
                                                           DeviceProperty property, std::size_t bufferBytes,
                                                           std::vector<std::string>& value) {
    value.clear();
    DeviceRecord record;
    if (const std::uint32_t error = Current(set, data, record); error != kSuccess) return error;
    // The result is held here until the size check passes, so every error return leaves value
    // empty.
    std::vector<std::string> found;
    std::size_t bytes = 0;
    switch (property) {
        case DeviceProperty::HardwareId:
            if (record.hardwareIds.empty()) return kErrorInvalidData;
            found = record.hardwareIds;
            bytes = MultiStringBytes(found);
            break;
        case DeviceProperty::Driver:
            if (record.driverKey.empty()) return kErrorInvalidData;
            found = {record.driverKey};
            bytes = StringBytes(record.driverKey);
            break;
        default:
            return kErrorInvalidParameter;
    }
    // An exact fit is accepted: 26 bytes of hardware IDs succeed with a 26-byte buffer and fail
    // with 25.
    if (bytes > bufferBytes) return kErrorInsufficientBuffer;
    value = std::move(found);
    return kSuccess;
}

std::uint32_t SimulatedSetupApi::SetDeviceRegistryProperty(DeviceInfoSet& set, const DeviceInfoData& data,
                                                           DeviceProperty property,
                                                           const std::vector<std::string>& value) {
    auto* element = set.Find(data);
    if (element == nullptr || property != DeviceProperty::HardwareId) return kErrorInvalidParameter;
    // Before registration the IDs change only in this list element; Register later writes them to
    // the store with the rest of the pending record.
    if (!element->registered) {
        element->pending.hardwareIds = value;
        return kSuccess;
    }
    // Save takes the whole record, so it is loaded inside the same transaction to carry over the
    // current values of the other fields.
    return store_->Transact([&]() -> std::uint32_t {
        DeviceRecord record;
        if (const std::uint32_t error = store_->Load(element->instanceId, record); error != kSuccess) {
            return error == kErrorFileNotFound ? kErrorNoSuchDevinst : error;
        }
        record.hardwareIds = value;
        return store_->Save(record);
    });
}

std::uint32_t SimulatedSetupApi::GetDeviceInstanceId(const DeviceInfoSet& set, const DeviceInfoData& data,
                                                     std::size_t bufferChars, std::string& instanceId) {
    instanceId.clear();
    const auto* element = set.Find(data);
    if (element == nullptr) return kErrorInvalidParameter;
    // The NUL needs room too: "ROOT\DISPLAY\0000" has 17 characters and needs a buffer of 18.
    if (Platform::Text::Utf8ToWide(element->instanceId).size() + 1 > bufferChars)
        return kErrorInsufficientBuffer;
    instanceId = element->instanceId;
    return kSuccess;
}

std::uint32_t SimulatedSetupApi::CreateDeviceInfo(DeviceInfoSet& set, const std::string& deviceName,
                                                  const std::string& classGuid, std::uint32_t flags,
                                                  DeviceInfoData& data) {
    if (deviceName.empty()) return kErrorInvalidParameter;
    // A list created without a class accepts devices of any class; otherwise the classes must
    // match, ignoring case.
    if (!set.classGuid_.empty() && !EqualNoCase(set.classGuid_, classGuid)) return kErrorClassMismatch;

    std::vector<StoredDevice> devices;
    if (const std::uint32_t error = store_->List(devices); error != kSuccess) return error;
    std::set<std::string> taken;
    // Unreadable records count as well, since their IDs are still in use.
    for (const auto& device : devices) taken.insert(Upper(device.instanceId));
    // Unregistered devices are not in the store yet, so without this line two devices created in
    // one list could get the same number.
    for (const auto& element : set.elements_) taken.insert(Upper(element.instanceId));

    std::string instanceId;
    if ((flags & kDicdGenerateId) != 0) {
        // The name becomes the middle part of the generated ID, so a backslash would add an extra
        // level.
        if (deviceName.find('\\') != std::string::npos) return kErrorInvalidParameter;
        const std::string prefix = "ROOT\\" + Upper(deviceName) + "\\";
        // Takes the first gap: with 0000 and 0002 in use, the new device gets 0001. The loop ends
        // once an ID is set, and an ID still empty afterwards means all 10000 numbers are in use.
        for (unsigned number = 0; number <= 9999 && instanceId.empty(); ++number) {
            if (taken.count(prefix + FourDigits(number)) == 0) instanceId = prefix + FourDigits(number);
        }
        if (instanceId.empty()) return kErrorDevinstAlreadyExists;
    } else {
        // A complete ID needs at least one backslash. The file store writes '\' as '#' in file
        // names, so an ID containing '#' could share a file with another one.
        if (deviceName.find('\\') == std::string::npos || deviceName.find('#') != std::string::npos) {
            return kErrorInvalidParameter;
        }
        // The duplicate check ignores case, but the ID is stored as the caller spelled it.
        if (taken.count(Upper(deviceName)) != 0) return kErrorDevinstAlreadyExists;
        instanceId = deviceName;
    }

    DeviceInfoSet::Element element;
    element.instanceId = instanceId;
    // Nothing is written to the store here, so the ID is not reserved against other processes;
    // Register checks it again.
    element.registered = false;
    element.pending.instanceId = instanceId;
    element.pending.classGuid = classGuid;
    set.elements_.push_back(std::move(element));
    data.instanceId = instanceId;
    return kSuccess;
}

std::uint32_t SimulatedSetupApi::SetClassInstallParams(DeviceInfoSet& set, const DeviceInfoData& data,
                                                       const PropertyChangeParams& params) {
    auto* element = set.Find(data);
    if (element == nullptr) return kErrorInvalidParameter;
    // An enum class variable can hold a value outside its enumerators through a cast, so the range
    // is checked before the value is stored.
    if (params.stateChange != StateChange::Enable && params.stateChange != StateChange::Disable) {
        return kErrorInvalidParameter;
    }
    // Replaces earlier parameters. They stay on the element after a property change, so a second
    // call applies the same change again.
    element->classInstallParams = params;
    return kSuccess;
}

std::uint32_t SimulatedSetupApi::CallClassInstaller(InstallFunction function, DeviceInfoSet& set,
                                                    const DeviceInfoData& data) {
    // Register, Remove and ChangeState use the result of Find without a null check and rely on
    // this test.
    if (set.Find(data) == nullptr) return kErrorInvalidParameter;
    switch (function) {
        case InstallFunction::RegisterDevice:
            return Register(set, data);
        case InstallFunction::Remove:
            return Remove(set, data);
        case InstallFunction::PropertyChange:
            return ChangeState(set, data);
    }
    return kErrorInvalidParameter;
}

std::uint32_t SimulatedSetupApi::Register(DeviceInfoSet& set, const DeviceInfoData& data) {
    auto* element = set.Find(data);
    if (element->registered) return kErrorDevinstAlreadyExists;
    return store_->Transact([&]() -> std::uint32_t {
        DeviceRecord existing;
        const std::uint32_t error = store_->Load(element->instanceId, existing);
        // Another process may have registered the same generated ID since it was chosen.
        if (error != kErrorFileNotFound) return error == kSuccess ? kErrorDevinstAlreadyExists : error;
        DeviceRecord record = element->pending;
        // A pending record has no driver key, as CreateDeviceInfo and SetDeviceRegistryProperty do
        // not set one. The new device therefore gets the failed-install problem, and empty knobs
        // are enough.
        ApplyEnabledState(record, {});
        if (const std::uint32_t saved = store_->Save(record); saved != kSuccess) return saved;
        // The element changes only after Save has succeeded; if saving fails it stays pending and
        // can be registered again.
        element->registered = true;
        element->pending = {};
        return kSuccess;
    });
}

std::uint32_t SimulatedSetupApi::Remove(DeviceInfoSet& set, const DeviceInfoData& data) {
    auto* element = set.Find(data);
    if (!element->registered) return kErrorNoSuchDevinst;
    // The store is changed first, and any error leaves the element in the list.
    const std::uint32_t error = store_->Transact([&] { return store_->Remove(element->instanceId); });
    if (error == kErrorFileNotFound) return kErrorNoSuchDevinst;
    if (error != kSuccess) return error;
    // Erasing moves later elements down by one: after removing index 1 of three, the former index
    // 2 is found at 1. Code that enumerates while removing must allow for this.
    const auto index = element - set.elements_.data();
    set.elements_.erase(set.elements_.begin() + index);
    return kSuccess;
}

std::uint32_t SimulatedSetupApi::ChangeState(DeviceInfoSet& set, const DeviceInfoData& data) {
    auto* element = set.Find(data);
    if (!element->classInstallParams) return kErrorNoAssociatedClass;
    if (!element->registered) return kErrorNoSuchDevinst;
    const StateChange change = element->classInstallParams->stateChange;
    return store_->Transact([&]() -> std::uint32_t {
        SimulationKnobs knobs;
        if (const std::uint32_t error = store_->LoadKnobs(knobs); error != kSuccess) return error;
        // The failure knob is checked before the record is loaded, so a simulated failure returns
        // its code and leaves the device as it was.
        if (const auto knob = knobs.devices.find(element->instanceId);
            knob != knobs.devices.end() && knob->second.failPropertyChange != 0) {
            return knob->second.failPropertyChange;
        }
        DeviceRecord record;
        if (const std::uint32_t error = store_->Load(element->instanceId, record); error != kSuccess) {
            return error == kErrorFileNotFound ? kErrorNoSuchDevinst : error;
        }
        // Disabling works without a driver too and replaces the failed-install problem. Enabling
        // such a device later brings that problem back, because its driver key is still empty.
        if (change == StateChange::Disable) {
            record.status = (record.status | kDnHasProblem) & ~kDnStarted;
            record.problem = kCmProbDisabled;
        } else {
            ApplyEnabledState(record, knobs);
        }
        return store_->Save(record);
    });
}

std::uint32_t SimulatedSetupApi::GetDeviceInstallParams(const DeviceInfoSet& set, const DeviceInfoData& data,
                                                        std::uint32_t& flags) {
    flags = 0;
    DeviceRecord record;
    if (const std::uint32_t error = Current(set, data, record); error != kSuccess) return error;
    if (record.needsReboot) flags |= kDiNeedReboot;
    return kSuccess;
}

std::uint32_t SimulatedSetupApi::GetDevNodeStatus(const DeviceInfoData& data, std::uint32_t& status,
                                                  std::uint32_t& problem) {
    status = 0;
    problem = 0;
    DeviceRecord record;
    // Needs only the ID, no device list. A device that is created but not registered is not in the
    // store, so it gives kCrNoSuchDevnode.
    const std::uint32_t error = store_->Load(data.instanceId, record);
    if (error == kErrorFileNotFound) return kCrNoSuchDevnode;
    // Other store errors are folded into one CONFIGRET, since callers of this method do not expect
    // Win32 codes. Both outputs stay 0 on failure.
    if (error != kSuccess) return kCrRegistryError;
    status = record.status;
    problem = record.problem;
    return kCrSuccess;
}

std::uint32_t SimulatedSetupApi::UpdateDriverForPlugAndPlayDevices(const std::string& hardwareId,
                                                                   const std::string& infPath,
                                                                   std::uint32_t /*flags*/,
                                                                   bool& rebootRequired) {
    rebootRequired = false;
    // The driver package must be a regular file; it is only recorded, never read or run.
    struct stat info {};
    // Checked before the transaction, so a bad path does not use up the one-time install knobs
    // below.
    if (infPath.empty() || ::stat(infPath.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return kErrorFileNotFound;
    std::error_code ignored;
    // An absolute path keeps its meaning when another process with a different working directory
    // reads the record. Normalizing works on the text alone: "/a/./b.inf" becomes "/a/b.inf".
    const std::string recordedPath = std::filesystem::absolute(infPath, ignored).lexically_normal().string();

    return store_->Transact([&]() -> std::uint32_t {
        SimulationKnobs knobs;
        if (const std::uint32_t error = store_->LoadKnobs(knobs); error != kSuccess) return error;
        const bool needsReboot = knobs.nextInstallNeedsReboot;
        const std::uint32_t failCode = knobs.nextInstallFailCode;
        // Both knobs apply to one install only. They are copied, reset and saved before any device
        // is handled, so they are spent even if this install then fails or matches no device.
        if (needsReboot || failCode != 0) {
            knobs.nextInstallNeedsReboot = false;
            knobs.nextInstallFailCode = 0;
            if (const std::uint32_t error = store_->SaveKnobs(knobs); error != kSuccess) return error;
        }
        // With both knobs set the failure wins: no device is changed and rebootRequired stays
        // false.
        if (failCode != 0) return failCode;

        std::vector<StoredDevice> devices;
        if (const std::uint32_t error = store_->List(devices); error != kSuccess) return error;
        std::set<std::string> driverKeys;
        for (const auto& device : devices) {
            // One unreadable record stops the install before any device is written, because the
            // driver key it holds is unknown and could be handed out twice.
            if (device.readError != kSuccess) return device.readError;
            driverKeys.insert(Upper(device.record.driverKey));
        }
        bool updated = false;
        for (auto& device : devices) {
            DeviceRecord& record = device.record;
            if (!HasHardwareId(record, hardwareId)) continue;
            if (record.driverKey.empty()) {
                for (unsigned number = 0; number <= 9999 && record.driverKey.empty(); ++number) {
                    const std::string key = std::string(kDisplayClassGuid) + "\\" + FourDigits(number);
                    // The insert both tests and reserves the key, so devices handled later in this
                    // loop cannot get it. If 0000 is in use, two devices without a driver receive
                    // 0001 and 0002.
                    if (driverKeys.insert(Upper(key)).second) record.driverKey = key;
                }
                if (record.driverKey.empty()) return kErrorGenFailure;
            }
            record.infPath = recordedPath;
            // Once set, the flag survives later installs that need no reboot;
            // GetDeviceInstallParams reports it.
            record.needsReboot = record.needsReboot || needsReboot;
            // A disabled device receives the driver but stays disabled until a property change
            // enables it. Other matching devices go through the enable step at once, which also
            // clears the failed-install problem.
            if (record.problem != kCmProbDisabled) ApplyEnabledState(record, knobs);
            if (const std::uint32_t error = store_->Save(record); error != kSuccess) return error;
            updated = true;
        }
        if (!updated) return kErrorNoSuchDevinst;
        // Set only after every matching record has been saved, so error returns leave it false.
        rebootRequired = needsReboot;
        return kSuccess;
    });
}

}  // namespace Platform::Devices
