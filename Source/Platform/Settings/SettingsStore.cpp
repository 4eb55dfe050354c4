/*
 * Keeps settings in one file on disk, loading and parsing it again for each lookup and each write.
 * A write applies its changes to a copy in memory and replaces the file only after every value has
 * been accepted.
 */
#include "Platform/Settings/SettingsStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Platform/Errors/Win32Errors.h"
#include "Platform/Files/FileIo.h"
#include "Platform/Folders/KnownFolders.h"
#include "Platform/Text/Utf.h"

namespace Platform::Settings {
namespace {

// One process-wide lock: every store object of the process writes the same kind of file,
// and two objects may name the same one.
std::mutex& WriteMutex() {
    static std::mutex mutex;
    return mutex;
}

// The file's current contents; ENOENT and ENOTDIR mean an empty file. 0 or errno.
int Load(const std::string& path, SettingsFile& file) {
    const Files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) {
        if (errno == ENOENT || errno == ENOTDIR) {
            file = SettingsFile();
            return 0;
        }
        return errno;
    }
    std::string text;
    if (const int error = Files::ReadAll(fd.Get(), SettingsFile::kMaxBytes, text); error != 0) return error;
    // A parse failure still returns 0; it shows only in the file's validity, which Write must
    // check for itself.
    file = SettingsFile::Parse(text);
    return 0;
}

// Creates each level in turn: "/a/b" makes "/a", then "/a/b". Starting the search at 1 skips the
// root. On failure errno is left for the caller.
bool CreateFolders(const std::string& folder) {
    for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string part = folder.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) return true;
    }
}

}  // namespace

SettingsFileStore::SettingsFileStore(std::string path) : path_(std::move(path)) {}

std::string SettingsFileStore::DefaultPath() {
    const std::wstring folder = Folders::UserConfig();
    if (folder.empty()) return {};
    return Text::WideToUtf8(folder) + "/PondrellScreen/settings.conf";
}

// An empty path fails to open with ENOENT and so reads as NotFound, whereas Write refuses it.
ReadStatus SettingsFileStore::Find(std::string_view section, std::string_view name, SettingValue& value) {
    SettingsFile file;
    if (Load(path_, file) != 0) return ReadStatus::Error;
    return file.Find(section, name, value);
}

int SettingsFileStore::Write(std::string_view section,
                             const std::vector<std::pair<std::string, SettingValue>>& values) {
    if (path_.empty()) return Errors::kErrorPathNotFound;
    // Held from the load to the replacement. Otherwise two writers could start from the same
    // contents, and the later one would drop the earlier one's values.
    std::lock_guard lock(WriteMutex());
    SettingsFile file;
    if (const int error = Load(path_, file); error != 0) return Errors::Win32FromErrno(error);
    if (!file.IsValid()) return Errors::kErrorInvalidData;
    for (const auto& [name, value] : values) {
        if (!file.Set(section, name, value)) return Errors::kErrorInvalidParameter;
    }
    const auto slash = path_.rfind('/');
    // No folder is made for a bare file name or for a file directly under the root.
    if (slash != std::string::npos && slash > 0 && !CreateFolders(path_.substr(0, slash))) {
        return Errors::Win32FromErrno(errno);
    }
    const int error = Files::ReplaceFile(path_, file.Format(), 0600);
    return error == 0 ? Errors::kErrorSuccess : Errors::Win32FromErrno(error);
}

}  // namespace Platform::Settings
