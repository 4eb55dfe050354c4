/*
 * Stores the simulated device registry as a folder of JSON files, one per device, with the test
 * knobs and a lock file beside them. Saves go through WriteFile, which fills a temporary file and
 * renames it into place, so a reader finds either the old or the new content. Only Transact takes
 * the lock; the other calls do not, so a caller that reads, changes and saves must do all of it
 * inside one Transact body. System errors are turned into Win32 codes on the way out.
 */
#include "Platform/Devices/FileDeviceStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "Platform/Errors/Win32Errors.h"
#include "Platform/Files/FileIo.h"

namespace Platform::Devices {

namespace {

using Platform::Errors::Win32FromErrno;

constexpr char kKnobFile[] = "simulation.json";
constexpr char kLockFile[] = ".lock";
constexpr char kRecordSuffix[] = ".json";
constexpr std::size_t kMaxFileBytes = 256 * 1024;

// Reads errno, so it must run before any other call that could change it; the cleanup paths below
// save its result before unlinking.
std::uint32_t LastError() {
    return static_cast<std::uint32_t>(Win32FromErrno(errno));
}

std::uint32_t MakeFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0755) == 0) {
        // The umask must not narrow the mode other users read the registry through.
        return ::chmod(path.c_str(), 0755) == 0 ? 0 : LastError();
    }
    // An existing folder counts as success and keeps the mode it has.
    return errno == EEXIST ? 0 : LastError();
}

// Syncing a file does not make its directory entry durable, so the folder is synced as well after
// a rename or unlink.
std::uint32_t SyncFolder(const std::string& path) {
    const Platform::Files::UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() < 0 || ::fsync(dir.Get()) != 0) return LastError();
    return 0;
}

// Tells records from the other files in the folder. The '#' requirement leaves out
// simulation.json, and the leading dot leaves out the lock file and unfinished temporaries.
bool IsRecordName(const std::string& name) {
    const std::string_view suffix = kRecordSuffix;
    return name.size() > suffix.size() && name.front() != '.' && name.find('#') != std::string::npos &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Undoes FileNameOf: "PCI#A#1.json" becomes "PCI\A\1". The name must already have passed
// IsRecordName, or the suffix length could exceed the name.
std::string InstanceIdOf(const std::string& fileName) {
    std::string id = fileName.substr(0, fileName.size() - std::string_view(kRecordSuffix).size());
    std::replace(id.begin(), id.end(), '#', '\\');
    return id;
}

}  // namespace

FileDeviceStore::FileDeviceStore(std::string folder) : folder_(std::move(folder)) {}

// A backslash becomes '#', so the ID "PCI\A\1" is stored as "PCI#A#1.json". The two mappings are
// inverse only for IDs that hold no '#' themselves.
std::string FileDeviceStore::FileNameOf(const std::string& instanceId) {
    std::string name = instanceId;
    std::replace(name.begin(), name.end(), '\\', '#');
    return name + kRecordSuffix;
}

// Creates at most two levels, the parent and then the folder. For "/a/b/c" it makes "/a/b" and
// "/a/b/c", so "/a" must exist already.
std::uint32_t FileDeviceStore::EnsureFolder() {
    const auto slash = folder_.find_last_of('/');
    // A slash at position 0 means the parent is the root, which needs no creating.
    if (slash != std::string::npos && slash > 0) {
        if (const std::uint32_t error = MakeFolder(folder_.substr(0, slash)); error != 0) return error;
    }
    return MakeFolder(folder_);
}

// Each call opens the lock file anew, and flock treats separate opens as rivals even within one
// process. Threads therefore exclude each other too, but a body that called Transact again would
// wait for itself forever.
std::uint32_t FileDeviceStore::Transact(const std::function<std::uint32_t()>& body) {
    if (const std::uint32_t error = EnsureFolder(); error != 0) return error;
    const std::string path = folder_ + "/" + kLockFile;
    const Platform::Files::UniqueFd lock(
        ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (lock.Get() < 0) return LastError();
    // Blocks until the lock is free; a signal only restarts the wait.
    while (::flock(lock.Get(), LOCK_EX) != 0) {
        if (errno != EINTR) return LastError();
    }
    return body();  // closing the descriptor releases the lock
}

std::uint32_t FileDeviceStore::ReadFile(const std::string& name, std::string& text) {
    text.clear();
    const std::string path = folder_ + "/" + name;
    const Platform::Files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // A record that is a symbolic link is refused, as a key with a foreign owner would be.
    if (fd.Get() < 0) return errno == ELOOP ? Platform::Errors::kErrorAccessDenied : LastError();
    if (const int error = Platform::Files::ReadAll(fd.Get(), kMaxFileBytes, text); error != 0) {
        return static_cast<std::uint32_t>(Win32FromErrno(error));
    }
    // A file of exactly 262144 bytes is accepted, and one byte more is invalid data.
    return text.size() > kMaxFileBytes ? Platform::Errors::kErrorInvalidData : 0;
}

std::uint32_t FileDeviceStore::WriteFile(const std::string& name, const std::string& text) {
    if (const std::uint32_t error = EnsureFolder(); error != 0) return error;
    const std::string path = folder_ + "/" + name;
    // The temporary lies in the same folder because rename cannot cross file systems. The process
    // ID keeps two processes from writing to the same one, and the leading dot hides it from List.
    const std::string temporary = folder_ + "/." + name + ".tmp-" + std::to_string(::getpid());
    {
        const Platform::Files::UniqueFd fd(
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (fd.Get() < 0) return LastError();
        std::size_t done = 0;
        // write may take fewer bytes than offered, so `done` tracks how far the text has got.
        while (done < text.size()) {
            const ssize_t n = ::write(fd.Get(), text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                const std::uint32_t error = LastError();
                ::unlink(temporary.c_str());
                return error;
            }
            done += static_cast<std::size_t>(n);
        }
        // The mode is set explicitly since the umask may have narrowed it at open. The sync comes
        // before the rename, so that after a crash the final name does not refer to data that
        // never reached the disk.
        if (::fchmod(fd.Get(), 0644) != 0 || ::fsync(fd.Get()) != 0) {
            const std::uint32_t error = LastError();
            ::unlink(temporary.c_str());
            return error;
        }
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const std::uint32_t error = LastError();
        ::unlink(temporary.c_str());
        return error;
    }
    // An error here is reported although the new file is already in place under its final name.
    return SyncFolder(folder_);
}

std::uint32_t FileDeviceStore::List(std::vector<StoredDevice>& devices) {
    devices.clear();
    DIR* dir = ::opendir(folder_.c_str());
    if (dir == nullptr) {
        // No folder yet: an empty registry.
        return errno == ENOENT ? 0 : LastError();
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        if (IsRecordName(entry->d_name)) names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    // readdir returns names in no set order, so sorting by file name keeps the result stable
    // between calls.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        StoredDevice device;
        device.instanceId = InstanceIdOf(name);
        // Other read errors do not end the listing: the device stays in the result with its code
        // in readError, so one damaged record does not hide the rest.
        device.readError = Load(device.instanceId, device.record);
        if (device.readError == Platform::Errors::kErrorFileNotFound) continue;  // removed meanwhile
        devices.push_back(std::move(device));
    }
    return 0;
}

// Parser exceptions become an error code here. When the ID check at the end fails, `record` has
// already been overwritten, so callers must look at the result before using it.
std::uint32_t FileDeviceStore::Load(const std::string& instanceId, DeviceRecord& record) {
    std::string text;
    if (const std::uint32_t error = ReadFile(FileNameOf(instanceId), text); error != 0) return error;
    try {
        record = ParseRecord(text);
    } catch (const std::exception&) {
        return Platform::Errors::kErrorInvalidData;
    }
    // A record must name the device its file is named after.
    return record.instanceId == instanceId ? 0 : Platform::Errors::kErrorInvalidData;
}

std::uint32_t FileDeviceStore::Save(const DeviceRecord& record) {
    return WriteFile(FileNameOf(record.instanceId), WriteRecord(record));
}

std::uint32_t FileDeviceStore::Remove(const std::string& instanceId) {
    const std::string path = folder_ + "/" + FileNameOf(instanceId);
    if (::unlink(path.c_str()) != 0) return LastError();
    return SyncFolder(folder_);
}

std::uint32_t FileDeviceStore::LoadKnobs(SimulationKnobs& knobs) {
    // Reset first, so a missing or unreadable file leaves the defaults and not the caller's old
    // values.
    knobs = {};
    std::string text;
    const std::uint32_t error = ReadFile(kKnobFile, text);
    if (error == Platform::Errors::kErrorFileNotFound) return 0;
    if (error != 0) return error;
    try {
        knobs = ParseKnobs(text);
    } catch (const std::exception&) {
        return Platform::Errors::kErrorInvalidData;
    }
    return 0;
}

std::uint32_t FileDeviceStore::SaveKnobs(const SimulationKnobs& knobs) {
    return WriteFile(kKnobFile, WriteKnobs(knobs));
}

}  // namespace Platform::Devices
