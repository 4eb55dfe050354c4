#include "Platform/Net/Netlink.h"

#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace Platform::Net {

namespace {

class NetlinkSocket {
public:
    NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
    ~NetlinkSocket() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// A dump of a busy table arrives in many datagrams; two seconds of silence means the
// kernel is not answering.
constexpr timeval kReceiveTimeout{2, 0};
// Large enough for any single dump datagram the kernel sends (it sizes them to one page
// or to the receive buffer, whichever is smaller).
constexpr std::size_t kReceiveBufferBytes = 64 * 1024;

std::size_t BodySize(unsigned short type) {
    switch (type) {
    case RTM_GETLINK:
        return sizeof(ifinfomsg);
    case RTM_GETADDR:
        return sizeof(ifaddrmsg);
    case RTM_GETNEIGH:
        return sizeof(ndmsg);
    default:
        return sizeof(rtmsg);
    }
}

}  // namespace

bool NetlinkDump(unsigned short type, unsigned char family,
                 const std::function<void(const nlmsghdr&)>& onMessage) {
    NetlinkSocket socket;
    if (socket.fd() < 0) {
        return false;
    }
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &kReceiveTimeout, sizeof kReceiveTimeout);

    // Every dump body (ifinfomsg, ifaddrmsg, rtmsg, ndmsg) starts with its family byte
    // and is otherwise zero here; each request carries its own body's size.
    struct {
        nlmsghdr header;
        ifinfomsg body;  // the largest of the four
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(BodySize(type));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.body.ifi_family = family;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(socket.fd(), &request, request.header.nlmsg_len, 0,
                 reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
        return false;
    }

    std::vector<char> buffer(kReceiveBufferBytes);
    for (;;) {
        const ssize_t received = ::recv(socket.fd(), buffer.data(), buffer.size(), 0);
        if (received <= 0) {
            return false;
        }
        auto remaining = static_cast<unsigned int>(received);
        for (auto* message = reinterpret_cast<const nlmsghdr*>(buffer.data());
             NLMSG_OK(message, remaining); message = NLMSG_NEXT(message, remaining)) {
            if (message->nlmsg_type == NLMSG_DONE) {
                return true;
            }
            if (message->nlmsg_type == NLMSG_ERROR) {
                return false;
            }
            onMessage(*message);
        }
    }
}

void ForEachAttribute(const void* data, std::size_t length,
                      const std::function<void(unsigned short, const void*, std::size_t)>& onAttribute) {
    auto remaining = static_cast<int>(length);
    for (auto* attribute = static_cast<const rtattr*>(data); RTA_OK(attribute, remaining);
         attribute = RTA_NEXT(attribute, remaining)) {
        onAttribute(attribute->rta_type, RTA_DATA(attribute), RTA_PAYLOAD(attribute));
    }
}

}  // namespace Platform::Net
