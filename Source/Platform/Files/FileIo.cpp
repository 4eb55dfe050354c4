/*
 * Reads descriptors into strings and swaps whole files into place, reporting failures as errno
 * values. A replacement runs in a fixed order: fill and sync a temporary file, close it, then
 * rename it. The folder is synced last, because the rename changes the folder and not the file.
 */
#include "Platform/Files/FileIo.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace Platform::Files {

void UniqueFd::Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

int ReadAll(int fd, std::size_t maxBytes, std::string& text) {
    text.clear();
    char buffer[16384];
    // The test is <= so that a file of exactly maxBytes gets one more read to find its end; text
    // can overshoot by up to one buffer.
    while (text.size() <= maxBytes) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return 0;
}

namespace {

int WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 sets no errno, so EIO stands in and the loop cannot spin.
        if (n <= 0) return n < 0 ? errno : EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

int ReplaceFile(const std::string& path, const std::string& text, mode_t mode) {
    std::string temporary = path + ".tmp-XXXXXX";
    int error = 0;
    {
        const UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
        if (!fd) return errno;
        error = ::fchmod(fd.Get(), mode) != 0 ? errno : WriteAll(fd.Get(), text);
        if (error == 0 && ::fsync(fd.Get()) != 0) error = errno;
    }
    if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        return error;
    }
    const auto slash = path.rfind('/');
    // "a" gives ".", "/a" gives "/" and "/b/a" gives "/b".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory || ::fsync(directory.Get()) != 0) return errno;
    return 0;
}

}  // namespace Platform::Files
