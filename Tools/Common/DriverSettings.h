#pragma once

#include <filesystem>
#include <memory>

#include "Common/DisplayMode.h"
#include "Common/SettingsFiles.h"

// Makes sure the virtual display driver's settings file lists a display mode.
class IVddModeSettings {
public:
    virtual ~IVddModeSettings() = default;
    // 0 or a Win32 code; changed is set true only when the settings file was written.
    virtual int Apply(const DisplayControl::DisplayMode& mode, bool* changed) = 0;
};

// The driver's own file: vdd_settings.xml in the folder VDDPATH of the machine configuration
// names, started from the template Drivers/VDD/vdd_settings.xml beside this program.
std::unique_ptr<IVddModeSettings> MakeDriverSettings();

// The file target, started from template when target does not exist yet.
std::unique_ptr<IVddModeSettings> MakeFileSettings(
    const std::filesystem::path& target, const std::filesystem::path& templatePath,
    const VddSettings::IFileCalls& calls = VddSettings::SystemFileCalls());
