#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Settings/SettingsFile.h"

namespace Platform::Settings {

// The user's settings in place of the per-user registry: typed values in sections named
// after the key paths.
class ISettingsStore {
public:
    virtual ~ISettingsStore() = default;

    // The value, NotFound (no file, section or value), or Error (unreadable or unparsable).
    virtual ReadStatus Find(std::string_view section, std::string_view name, SettingValue& value) = 0;
    // Stores the values in the section, all or none; 0 or a Win32 error number.
    virtual int Write(std::string_view section, const std::vector<std::pair<std::string, SettingValue>>& values) = 0;
};

// The settings file: every read parses the file afresh; a write re-reads it, replaces the
// values, and replaces the whole file through a temporary file beside it (fsync, rename),
// keeping every other section and value. The file is 0600 in a 0700 folder. Writes of one
// process are serialised; a file that does not parse is left alone (13).
class SettingsFileStore final : public ISettingsStore {
public:
    explicit SettingsFileStore(std::string path);

    // "<user config folder>/PondrellScreen/settings.conf"; empty when that folder is not known.
    static std::string DefaultPath();

    ReadStatus Find(std::string_view section, std::string_view name, SettingValue& value) override;
    int Write(std::string_view section, const std::vector<std::pair<std::string, SettingValue>>& values) override;

private:
    std::string path_;
};

}  // namespace Platform::Settings
