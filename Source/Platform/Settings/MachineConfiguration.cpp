/*
 * Reads single strings from a machine-wide settings file and reports the outcome as Win32 error
 * codes. The file counts only if it is a regular file owned by root that neither group nor others
 * may write. The driver folder lookup builds on this and supplies a default when nothing is
 * configured.
 */
#include "Platform/Settings/MachineConfiguration.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "Platform/Errors/Win32Errors.h"
#include "Platform/Files/FileIo.h"
#include "Platform/Settings/SettingsFile.h"
#include "Platform/Text/Utf.h"

namespace Platform::Settings {

using namespace Platform::Errors;

int ReadMachineString(const std::string& path, std::string_view section, std::string_view name,
                      std::string& value) {
    value.clear();
    // O_NOFOLLOW makes a symbolic link as the last path component fail with ELOOP, and O_NONBLOCK
    // keeps the open from hanging on a FIFO before the type check below.
    const Platform::Files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.Get() < 0) {
        return errno == ELOOP ? kErrorAccessDenied : Win32FromErrno(errno);
    }
    // Checked on the descriptor, so the file cannot be swapped between check and read.
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0) return Win32FromErrno(errno);
    if (!S_ISREG(info.st_mode) || info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return kErrorAccessDenied;
    }
    std::string text;
    if (const int error = Platform::Files::ReadAll(fd.Get(), SettingsFile::kMaxBytes, text); error != 0)
        return Win32FromErrno(error);

    const ReadResult<std::string> read = SettingsFile::Parse(text).ReadString(section, name);
    switch (read.status) {
        case ReadStatus::NotFound:
            return kErrorFileNotFound;
        case ReadStatus::WrongType:
            return kErrorUnsupportedType;
        case ReadStatus::Error:
            return kErrorInvalidData;
        case ReadStatus::Value:
            break;
    }
    // The limit applies to the length after conversion to wide characters, not to UTF-8 bytes.
    // `value` is still empty on this return.
    if (Platform::Text::Utf8ToWide(read.value).size() > kMaxMachineStringChars) return kErrorMoreData;
    value = read.value;
    return kErrorSuccess;
}

int ReadVirtualDisplayDriverFolder(const std::string& path, std::string& folder) {
    const int result = ReadMachineString(path, kVirtualDisplayDriverSection, kVddPathValue, folder);
    // A missing file, path or entry leads to the default folder, as does an empty string; other
    // errors are passed on with `folder` empty.
    if (result != kErrorSuccess && result != kErrorFileNotFound && result != kErrorPathNotFound) {
        folder.clear();
        return result;
    }
    if (folder.empty()) folder = kDefaultVirtualDisplayDriverFolder;
    return kErrorSuccess;
}

}  // namespace Platform::Settings
