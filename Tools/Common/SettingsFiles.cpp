/*
 * Reads and replaces a settings file so that a half-written version does not appear under its
 * name. The folder chain is opened first, each folder relative to the descriptor before it; the
 * read, the backup and the replacement can then work by bare name under the last descriptor.
 * Failures travel as Win32 codes, translated from errno before another call can overwrite it.
 * Opens, mkdir, rename and unlink go through IFileCalls, while fstat, fchmod, write and fsync go
 * straight to the system.
 */
#include "Common/SettingsFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>

#include "Common/SettingsXml.h"
#include "Platform/Crypt/Uuid.h"
#include "Platform/Errors/Win32Errors.h"

namespace VddSettings {
namespace {

using Platform::Errors::kErrorAccessDenied;
using Platform::Errors::kErrorFileExists;
using Platform::Errors::kErrorGenFailure;
using Platform::Errors::kErrorSuccess;
using Platform::Errors::Win32FromErrno;
using Platform::Files::UniqueFd;

constexpr int kErrorWriteFault = 29;
constexpr int kErrorReadFault = 30;
constexpr int kErrorFileTooLarge = 223;
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;

// Filesystems that are not the machine's own disk: the counterpart of a drive that is not fixed.
constexpr unsigned long kRemoteFilesystems[] = {
    0x6969,      // NFS
    0x517B,      // SMB
    0xFF534D42,  // CIFS
    0xFE534D42,  // SMB2
    0x65735546,  // FUSE
};

class SystemCalls final : public IFileCalls {
public:
    int OpenAt(int folderFd, const char* name, int flags, mode_t mode) const override {
        return ::openat(folderFd, name, flags, mode);
    }
    int MkdirAt(int folderFd, const char* name, mode_t mode) const override {
        return ::mkdirat(folderFd, name, mode);
    }
    // The same descriptor serves both names, so a rename cannot leave the folder.
    int RenameAt(int folderFd, const char* from, const char* to) const override {
        return ::renameat(folderFd, from, folderFd, to);
    }
    int UnlinkAt(int folderFd, const char* name) const override { return ::unlinkat(folderFd, name, 0); }
};

// A no-follow open that meets a link (ELOOP) or a non-folder on the way (ENOTDIR) is the
// unsafe-path refusal, not a missing path.
int NoFollowOpenError(int error) {
    return error == ELOOP || error == ENOTDIR ? kErrorAccessDenied : Win32FromErrno(error);
}

// Walks the parts between slashes. The loop still runs when start equals the size, so a trailing
// slash shows up as an empty part: in "/a/" the part "a" ends at 2, start becomes 3, the next part
// is empty and the path is refused.
bool IsNormalAbsolutePath(const std::string& path) {
    if (path.size() < 2 || path.front() != '/') return false;
    std::size_t start = 1;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view part(path.data() + start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return std::filesystem::path(path).lexically_normal().string() == path;
}

bool IsOnLocalFilesystem(int fd) {
    struct statfs info {};
    // A filesystem that cannot be identified counts as not local.
    if (::fstatfs(fd, &info) != 0) return false;
    // The type of f_type varies by platform; the mask cuts off sign extension, which could
    // otherwise widen a value such as 0xFF534D42 and make it miss its table entry.
    const auto type = static_cast<unsigned long>(info.f_type) & 0xFFFFFFFFUL;
    return std::find(std::begin(kRemoteFilesystems), std::end(kRemoteFilesystems), type) ==
           std::end(kRemoteFilesystems);
}

// Only the checks of a folder just opened: a directory on a local filesystem.
int CheckFolder(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return Win32FromErrno(errno);
    if (!S_ISDIR(status.st_mode) || !IsOnLocalFilesystem(fd)) return kErrorAccessDenied;
    return kErrorSuccess;
}

// write may take fewer bytes than asked, so each round resumes at done. A zero return is an error,
// since retrying it might never make progress.
int WriteAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return Win32FromErrno(errno);
        if (written == 0) return kErrorWriteFault;
        done += static_cast<std::size_t>(written);
    }
    return kErrorSuccess;
}

// A fresh name for each call keeps a leftover temporary file from blocking the exclusive create in
// WriteNewFile. Empty when no UUID could be made.
std::string TemporaryName(const std::string& name) {
    std::string uuid = Platform::Crypt::NewUuidV4();
    if (uuid.empty()) return {};
    std::transform(uuid.begin(), uuid.end(), uuid.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return name + ".{" + uuid + "}.tmp";
}

}  // namespace

const IFileCalls& SystemFileCalls() {
    static const SystemCalls calls;
    return calls;
}

int CreateSecureDirectoryChain(FolderChain& chain, const std::string& target, const IFileCalls& calls) {
    chain.folders.clear();
    if (!IsNormalAbsolutePath(target)) return kErrorAccessDenied;

    // O_PATH is enough, because this descriptor is only checked and used as the starting point of
    // the calls below.
    UniqueFd root(calls.OpenAt(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
    if (!root) return Win32FromErrno(errno);
    if (const int error = CheckFolder(root.Get()); error != kErrorSuccess) return error;
    chain.folders.push_back(std::move(root));

    // The last part is left out: for "/a/b/c.xml" the chain becomes "/", "a", "b", and Last() is
    // the descriptor of "b".
    const std::filesystem::path parent = std::filesystem::path(target).parent_path();
    for (const auto& part : parent.relative_path()) {
        const std::string name = part.string();
        // Trying mkdir first and accepting EEXIST leaves no gap between a test and the creation.
        // The existing name may still be a file or a link, which the no-follow open below refuses.
        // `made` also keeps the mode of a folder that was already there from being changed.
        const bool made = calls.MkdirAt(chain.Last(), name.c_str(), kFolderMode) == 0;
        if (!made && errno != EEXIST) return Win32FromErrno(errno);
        UniqueFd folder(calls.OpenAt(chain.Last(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
        if (!folder) return NoFollowOpenError(errno);
        if (const int error = CheckFolder(folder.Get()); error != kErrorSuccess) return error;
        // The umask must not narrow a folder the driver has to read.
        if (made && ::fchmod(folder.Get(), kFolderMode) != 0) return Win32FromErrno(errno);
        chain.folders.push_back(std::move(folder));
    }
    return kErrorSuccess;
}

int ReadSettingsFile(int folderFd, const std::string& name, std::string& bytes, const IFileCalls& calls) {
    bytes.clear();
    // Non-blocking, so a FIFO put in the file's place cannot hold the open; the checks below
    // refuse it.
    UniqueFd file(calls.OpenAt(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
    if (!file) return NoFollowOpenError(errno);
    struct stat status {};
    if (::fstat(file.Get(), &status) != 0) return Win32FromErrno(errno);
    // Tested on the open descriptor, so the answer describes the very file that is read, whatever
    // happens to the name meanwhile.
    if (!S_ISREG(status.st_mode) || status.st_nlink != 1) return kErrorAccessDenied;
    const auto size = static_cast<std::size_t>(status.st_size);
    if (size > kMaxSettingsBytes) return kErrorFileTooLarge;
    if (const int error = Platform::Files::ReadAll(file.Get(), size, bytes); error != 0) {
        bytes.clear();
        return Win32FromErrno(error);
    }
    // A file that shrank after fstat is an error here, so a truncated document is not handed on.
    if (bytes.size() < size) {
        bytes.clear();
        return kErrorReadFault;
    }
    bytes.resize(size);  // what was appended after the size was taken is not part of this read
    return kErrorSuccess;
}

int WriteNewFile(int folderFd, const std::string& name, const std::string& bytes, const IFileCalls& calls) {
    UniqueFd file(calls.OpenAt(folderFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    if (!file) return NoFollowOpenError(errno);
    // The umask may have narrowed the mode given to the open, so it is set again before any
    // content is written.
    int result = ::fchmod(file.Get(), kFileMode) == 0 ? WriteAll(file.Get(), bytes) : Win32FromErrno(errno);
    // The content must be on disk before ReplaceSettingsFile renames the file; otherwise a crash
    // could leave the final name pointing at incomplete data.
    if (result == kErrorSuccess && ::fsync(file.Get()) != 0) result = Win32FromErrno(errno);
    // A half-written file must not stay: a backup is never written twice.
    if (result != kErrorSuccess) calls.UnlinkAt(folderFd, name.c_str());
    return result;
}

int ReplaceSettingsFile(int folderFd, const std::string& name, const std::string& oldBytes,
                        const std::string& newBytes, const IFileCalls& calls) {
    // An existing backup is kept, so after several edits it still holds the bytes from the edit
    // that created it, not those of the latest one. Any other failure stops here, before name is
    // touched.
    const int backup = WriteNewFile(folderFd, name + ".pondrell.bak", oldBytes, calls);
    if (backup != kErrorSuccess && backup != kErrorFileExists) return backup;

    const std::string temporary = TemporaryName(name);
    if (temporary.empty()) return kErrorGenFailure;
    if (const int error = WriteNewFile(folderFd, temporary, newBytes, calls); error != kErrorSuccess) return error;
    // The rename swaps the file in one step: an open of name finds either the old content or the
    // new.
    if (calls.RenameAt(folderFd, temporary.c_str(), name.c_str()) != 0) {
        const int error = Win32FromErrno(errno);
        calls.UnlinkAt(folderFd, temporary.c_str());
        return error;
    }
    // This makes the rename itself durable. The new content is already in place by now, so an
    // error from here does not mean that nothing changed.
    if (::fsync(folderFd) != 0) return Win32FromErrno(errno);
    return kErrorSuccess;
}

}  // namespace VddSettings
