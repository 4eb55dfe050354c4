/*
 * Adds a display mode to the driver's XML settings file, creating the file from a template when it
 * is not there yet. DriverSettings works out the two paths from the machine configuration and the
 * program's own location, then lets a temporary FileSettings do the editing. FileSettings reads
 * the bytes, has the XML edited in memory and replaces the file only if something has to be
 * written.
 */
#include "Common/DriverSettings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "Common/SettingsXml.h"
#include "Platform/Errors/Win32Errors.h"
#include "Platform/Settings/MachineConfiguration.h"

namespace {

using Platform::Errors::kErrorFileNotFound;
using Platform::Errors::kErrorInvalidParameter;
using Platform::Errors::kErrorSuccess;

constexpr char kSettingsFileName[] = "vdd_settings.xml";
constexpr char kTemplateBesideProgram[] = "Drivers/VDD/vdd_settings.xml";

// Holds the file calls by reference, so the object passed in must outlive this one.
class FileSettings final : public IVddModeSettings {
public:
    FileSettings(std::filesystem::path target, std::filesystem::path templatePath, const VddSettings::IFileCalls& calls)
        : target_(std::move(target)), template_(std::move(templatePath)), calls_(calls) {}

    int Apply(const DisplayControl::DisplayMode& mode, bool* changed) override {
        // Edit needs a real flag to write to, while callers may pass null for changed.
        bool written = false;
        const int result = Edit(mode, written);
        if (changed != nullptr) *changed = written;
        return result;
    }

private:
    int Edit(const DisplayControl::DisplayMode& mode, bool& changed) const {
        changed = false;
        // Checked first, so an invalid mode creates no folder and reads no file.
        if (!mode.IsValid()) return kErrorInvalidParameter;

        // Must stay in scope to the end: the read and the replacement both name the file relative
        // to chain.Last().
        VddSettings::FolderChain chain;
        const std::string target = target_.string();
        if (const int error = VddSettings::CreateSecureDirectoryChain(chain, target, calls_); error != kErrorSuccess) {
            return error;
        }
        const std::string name = target_.filename().string();
        std::string bytes;
        int result = VddSettings::ReadSettingsFile(chain.Last(), name, bytes, calls_);
        // Only "file not found" leads to the template. Any other read error still counts as
        // existing and is returned below, so an unreadable settings file is not replaced by the
        // template's content.
        const bool existed = result != kErrorFileNotFound;
        if (!existed) result = VddSettings::ReadSettingsFile(AT_FDCWD, template_.string(), bytes, calls_);
        if (result != kErrorSuccess) return result;

        std::string edited;
        bool xmlChanged = false;
        result = VddSettings::AddModeToSettingsXml(bytes, mode, edited, xmlChanged);
        if (result != kErrorSuccess) return result;
        // A missing target has to be written even when the template already lists the mode;
        // otherwise the driver would still have no file.
        if (!xmlChanged && existed) return kErrorSuccess;

        result = VddSettings::ReplaceSettingsFile(chain.Last(), name, bytes, edited, calls_);
        // Set from the replacement's result, so a failed write is not reported as a change.
        changed = result == kErrorSuccess;
        return result;
    }

    std::filesystem::path target_;
    std::filesystem::path template_;
    const VddSettings::IFileCalls& calls_;
};

class DriverSettings final : public IVddModeSettings {
public:
    int Apply(const DisplayControl::DisplayMode& mode, bool* changed) override {
        // Cleared up front because the returns below happen before FileSettings gets to set it.
        if (changed != nullptr) *changed = false;
        // The folder is read anew on each call, so an edited configuration takes effect without a
        // new object.
        std::string folder;
        if (const int error = Platform::Settings::ReadVirtualDisplayDriverFolder(
                Platform::Settings::kMachineConfigurationPath, folder);
            error != kErrorSuccess) {
            return error;
        }
        std::error_code failure;
        // The link gives the running program's path whatever the working directory is. For a
        // program at /opt/app/tool the template is /opt/app/Drivers/VDD/vdd_settings.xml.
        const std::filesystem::path image = std::filesystem::read_symlink("/proc/self/exe", failure);
        if (failure) return Platform::Errors::Win32FromErrno(failure.value());

        return FileSettings(std::filesystem::path(folder) / kSettingsFileName,
                            image.parent_path() / kTemplateBesideProgram, VddSettings::SystemFileCalls())
            .Apply(mode, changed);
    }
};

}  // namespace

std::unique_ptr<IVddModeSettings> MakeDriverSettings() { return std::make_unique<DriverSettings>(); }

std::unique_ptr<IVddModeSettings> MakeFileSettings(const std::filesystem::path& target,
                                                   const std::filesystem::path& templatePath,
                                                   const VddSettings::IFileCalls& calls) {
    return std::make_unique<FileSettings>(target, templatePath, calls);
}
