#include "Platform/Net/Socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

namespace Platform::Net {

void CloseSocket(Socket socket) {
    if (socket == kInvalidSocket) {
        return;
    }
    ::shutdown(socket, SHUT_RDWR);
    ::close(socket);
}

void ShutdownSocket(Socket socket) {
    if (socket != kInvalidSocket) {
        ::shutdown(socket, SHUT_RDWR);
    }
}

std::string NumericHost(const sockaddr* address, socklen_t length) {
    if (address == nullptr || length <= 0) {
        return {};
    }
    // glibc names the zone ("fe80::1%lo") and has no public flag to get the index, so
    // the IPv6 text is formed here; callers parse a decimal index after '%'.
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(address);
        char text[INET6_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET6, &ipv6->sin6_addr, text, sizeof text) == nullptr) {
            return {};
        }
        std::string host = text;
        if (ipv6->sin6_scope_id != 0) {
            host += "%" + std::to_string(ipv6->sin6_scope_id);
        }
        return host;
    }
    char host[1025] = {};
    if (::getnameinfo(address, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
        return {};
    }
    return host;
}

}  // namespace Platform::Net
