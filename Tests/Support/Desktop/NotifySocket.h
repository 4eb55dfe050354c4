#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

#include "Platform/Files/FileIo.h"

namespace TestSupport {

// A datagram socket at path standing in for systemd's NOTIFY_SOCKET: a service under test
// sends its sd_notify messages here.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : path_(path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) throw std::runtime_error("NotifySocket: path too long");
        std::memcpy(address.sun_path, path.data(), path.size());
        socket_.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!socket_ || ::bind(socket_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("NotifySocket: cannot bind " + path);
        }
    }

    const std::string& Path() const { return path_; }

    // Reads messages until one equals wanted; false when none does within the time-out.
    bool WaitFor(const std::string& wanted, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd entry{socket_.Get(), POLLIN, 0};
            if (::poll(&entry, 1, 100) != 1) continue;
            char buffer[512];
            const ssize_t got = ::recv(socket_.Get(), buffer, sizeof buffer, 0);
            if (got > 0 && std::string(buffer, static_cast<std::size_t>(got)) == wanted) return true;
        }
        return false;
    }

private:
    std::string path_;
    Platform::Files::UniqueFd socket_;
};

}  // namespace TestSupport
