/*
 * Opens client connections to Unix sockets and asks the kernel who is at the other end.
 */
#include "Common/LocalSocket.h"

#include <sys/un.h>

#include <cerrno>
#include <cstring>

namespace Tools {

UniqueFd ConnectLocalSocket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path of exactly the field's size is refused too, because the zeroed field must keep one
    // byte as terminator: with Linux's 108 bytes, 107 characters is the longest path.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return {};
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
        return {};
    }
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return {};
    }
    return fd;
}

std::optional<ucred> PeerCredentials(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials) {
        return std::nullopt;
    }
    return credentials;
}

}  // namespace Tools
