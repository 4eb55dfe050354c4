/*
 * Wraps a POSIX descriptor for appending and creates the folders above it. Failures are reported
 * by result, not by exception: after a failed open fd_ stays negative, Write returns 0 and Sync
 * returns false.
 */
#include "Logging/AppendFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace Logging {

AppendFile::AppendFile(const std::filesystem::path& path) noexcept {
    do {
        fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (fd_ < 0 && errno == EINTR);
}

AppendFile::~AppendFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::size_t AppendFile::Write(std::string_view data) noexcept {
    std::size_t total = 0;
    while (fd_ >= 0 && total < data.size()) {
        const ssize_t written = ::write(fd_, data.data() + total, data.size() - total);
        // A signal interrupted the call before anything was written, so the same bytes are tried
        // again.
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;
        total += static_cast<std::size_t>(written);
    }
    return total;
}

bool AppendFile::Sync() noexcept { return fd_ >= 0 && ::fsync(fd_) == 0; }

namespace {

bool IsDirectory(const std::filesystem::path& path) noexcept {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

bool CreatePrivateDirectories(const std::filesystem::path& folder) noexcept {
    // Path operations allocate and may throw, which would end the process in a noexcept function.
    try {
        if (folder.empty()) return false;
        if (IsDirectory(folder)) return true;
        const std::filesystem::path parent = folder.parent_path();
        // The root is its own parent and a single relative name has an empty one; both end the
        // recursion.
        if (!parent.empty() && parent != folder && !CreatePrivateDirectories(parent)) return false;
        if (::mkdir(folder.c_str(), 0700) == 0) return true;
        // Another process may have created the folder since the test above; the second test rules
        // out a plain file.
        return errno == EEXIST && IsDirectory(folder);
    } catch (...) {
        return false;
    }
}

}  // namespace Logging
