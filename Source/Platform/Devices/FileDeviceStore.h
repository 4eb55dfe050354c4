#pragma once

#include <string>

#include "Platform/Devices/DeviceStore.h"

namespace Platform::Devices {

// One JSON file per device in a folder, "ROOT#DISPLAY#0000.json" for "ROOT\DISPLAY\0000",
// and the knobs in "simulation.json". The folder (and its parent) is made 0755 on the first
// write, files are 0644. A file is replaced by writing a temporary file beside it, syncing
// it, renaming it over the old one and syncing the folder, so a reader (or a writer killed
// half-way) only ever sees a whole old or a whole new file. Writers of all processes take
// an flock on ".lock" in the folder.
class FileDeviceStore : public IDeviceStore {
public:
    explicit FileDeviceStore(std::string folder);

    const std::string& Folder() const { return folder_; }

    std::uint32_t Transact(const std::function<std::uint32_t()>& body) override;
    std::uint32_t List(std::vector<StoredDevice>& devices) override;
    std::uint32_t Load(const std::string& instanceId, DeviceRecord& record) override;
    std::uint32_t Save(const DeviceRecord& record) override;
    std::uint32_t Remove(const std::string& instanceId) override;
    std::uint32_t LoadKnobs(SimulationKnobs& knobs) override;
    std::uint32_t SaveKnobs(const SimulationKnobs& knobs) override;

    static std::string FileNameOf(const std::string& instanceId);

private:
    std::uint32_t EnsureFolder();
    std::uint32_t WriteFile(const std::string& name, const std::string& text);
    std::uint32_t ReadFile(const std::string& name, std::string& text);

    std::string folder_;
};

}  // namespace Platform::Devices
