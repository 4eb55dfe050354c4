#include "Platform/Files/FileIo.h"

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

}  // namespace Platform::Files
