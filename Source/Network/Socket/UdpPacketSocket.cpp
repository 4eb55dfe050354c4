// The IPv6 UDP socket of the cursor channel, one frame per datagram, with its receive thread.
#include "UdpPacketSocket.h"

#include "Network/Packet/Packet.h"
#include "Network/Packet/PacketHeader.h"
#include "SocketHelpers.h"
#include "Platform/Net/ErrorCodes.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Network {

namespace {

namespace Net = Platform::Net;
using Net::kInvalidSocket;

// Room for bursts of cursor updates; the kernel caps it at its own maximum.
constexpr int kSocketBufferBytes = 0x800000;

}  // namespace

// The receive thread uses this object, so it has to end before the members are destroyed.
UdpPacketSocket::~UdpPacketSocket() { Stop(); }

void UdpPacketSocket::SetListener(std::weak_ptr<UdpPacketSocketListener> listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

// Restarts when already running. Until the last block only the local socket is used, so each early
// return leaves the object stopped. Error takes mutex_ itself, which is why the lock is taken only
// after the last step that can report a failure.
bool UdpPacketSocket::Start(std::uint16_t port) {
    Stop();
    if (!EnsureWinsock()) {
        Error("Failed to initialize Winsock for IPv6 UDP socket");
        return false;
    }
    const Net::Socket socket = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (socket == kInvalidSocket) {
        Error(WinsockErrorText("Failed to create IPv6 UDP socket", Net::LastError()));
        return false;
    }
    // Linux binds exclusively unless SO_REUSEADDR/SO_REUSEPORT is set, and an unconnected
    // UDP socket gets no ICMP errors, so neither the exclusive-use nor the connection-reset
    // option of other systems has anything to do here.
    const int on = 1;
    // Has to come before bind. It keeps IPv4 senders out, so the addresses seen by ReceiveLoop are
    // plain IPv6 ones.
    if (::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
        Error(WinsockErrorText("Failed to configure IPv6-only UDP socket", Net::LastError()));
        ::close(socket);
        return false;
    }
    ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
    ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);

    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        Error(WinsockErrorText("Failed to bind IPv6 UDP socket", Net::LastError()));
        ::close(socket);
        return false;
    }
    // Reads the port back for every start, which covers port 0, where the system chose it. The
    // length is passed in as the room available and comes back as the size written.
    socklen_t length = sizeof address;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        Error(WinsockErrorText("Failed to read IPv6 UDP socket port", Net::LastError()));
        CloseSocket(socket);
        return false;
    }
    // The receive thread's first step inside its loop takes this mutex, so it waits until socket,
    // port and thread are all stored. running_ is set before the thread starts, or the loop could
    // end at once.
    std::lock_guard lock(mutex_);
    socket_ = socket;
    port_ = ntohs(address.sin6_port);
    running_ = true;
    receiveThread_ = std::thread([this] { ReceiveLoop(); });
    return true;
}

// Harmless when nothing was started. running_ is cleared before the shutdown, so the woken receive
// thread takes the wake-up as a stop and not as an error. The join happens outside the lock, which
// that thread may still need.
void UdpPacketSocket::Stop() {
    Net::Socket taken = kInvalidSocket;
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        running_ = false;
        taken = socket_;
        socket_ = kInvalidSocket;
        port_ = 0;
        thread = std::move(receiveThread_);
    }
    // A blocked recvfrom wakes with 0 on shutdown.
    ShutdownJoinClose(taken, std::move(thread));
}

// Sends one frame as one datagram and returns false for bad arguments, an unknown host, a stopped
// socket or a failed send; the listener's OnError is not called. True means the kernel took the
// datagram, not that it arrived.
bool UdpPacketSocket::SendTo(const std::string& host, std::uint16_t port, int type,
                             const std::vector<std::uint8_t>& payload) {
    // Type 0 is turned away here just as ReceiveLoop drops it on arrival. The size limit keeps the
    // frame within a single datagram.
    if (host.empty() || port == 0 || type == 0 || payload.empty() || payload.size() > kMaxUdpPayloadSize) {
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    // The port is passed as digits, so no service name has to be looked up.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* results = nullptr;
    // May block on a name lookup, so it runs before either lock is taken; otherwise a slow lookup
    // would hold up Stop and the receive thread.
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &results) != 0) {
        return false;
    }
    sockaddr_in6 destination{};
    bool found = false;
    for (const addrinfo* candidate = results; candidate != nullptr && !found; candidate = candidate->ai_next) {
        if (candidate->ai_family == AF_INET6 && candidate->ai_addrlen >= sizeof destination) {
            // Copies the whole address, including the scope id that a link-local destination such
            // as fe80::1%eth0 needs. The first IPv6 result wins, and the copy outlives the list
            // freed below.
            std::memcpy(&destination, candidate->ai_addr, sizeof destination);
            found = true;
        }
    }
    ::freeaddrinfo(results);
    if (!found) {
        return false;
    }
    const std::vector<std::uint8_t> frame = RawPacket(type, std::vector<std::uint8_t>(payload)).Serialize();

    // The order is sendMutex_, then mutex_. Holding mutex_ through sendto keeps Stop from taking
    // and closing the socket in the middle of a send, when its number could already belong to
    // another descriptor.
    std::lock_guard sendLock(sendMutex_);
    std::lock_guard lock(mutex_);
    if (socket_ == kInvalidSocket || !running_) {
        return false;
    }
    const ssize_t sent = ::sendto(socket_, frame.data(), frame.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
    // A datagram goes out whole or not at all, so anything other than the full size, including -1,
    // is a failure.
    return sent == static_cast<ssize_t>(frame.size());
}

std::uint16_t UdpPacketSocket::Port() const {
    std::lock_guard lock(mutex_);
    return port_;
}

bool UdpPacketSocket::IsRunning() const {
    std::lock_guard lock(mutex_);
    return socket_ != kInvalidSocket && running_;
}

// Turns each well-formed datagram into one OnDatagram call on this thread. Malformed ones are
// dropped silently and the loop goes on, so a stray sender cannot end it; only a receive error
// does that while the socket runs.
void UdpPacketSocket::ReceiveLoop() {
    std::uint8_t buffer[kMaxUdpDatagramSize];
    int error = 0;
    while (running_) {
        Net::Socket socket = kInvalidSocket;
        {
            std::lock_guard lock(mutex_);
            // Read afresh on each round, because Stop replaces it with the invalid socket under
            // this lock.
            socket = socket_;
        }
        if (socket == kInvalidSocket) {
            return;
        }
        sockaddr_in6 sender{};
        socklen_t senderLength = sizeof sender;
        // MSG_TRUNC makes the result the datagram's real size, so an over-long datagram
        // is seen as such (and dropped) instead of arriving cut to the buffer.
        const ssize_t received = ::recvfrom(socket, buffer, sizeof buffer, MSG_TRUNC,
                                            reinterpret_cast<sockaddr*>(&sender), &senderLength);
        if (received < 0) {
            if (!running_) {
                return;
            }
            error = Net::LastError();
            // These two go back to the loop test, which ends the loop if Stop has run and
            // otherwise tries again with the current socket.
            if (error == Net::kWsaEintr || error == Net::kWsaEnotsock) {
                continue;
            }
            break;
        }
        // After Stop's shutdown recvfrom returns 0: no datagram; the loop test ends it.
        PacketHeader header;
        // The length in the header counts the header too and must match the datagram exactly: 40
        // bytes received need a length of 40. The size is compared first, so the parser is not
        // given a count beyond the buffer.
        if (received > static_cast<ssize_t>(sizeof buffer) ||
            !ParsePacketHeader(buffer, static_cast<std::size_t>(received), header) ||
            header.length != static_cast<std::uint32_t>(received) || header.type == 0) {
            continue;
        }
        NetworkEndpoint from;
        from.address = NumericHost(reinterpret_cast<const sockaddr*>(&sender), static_cast<int>(senderLength));
        // The port is filled in only with a readable address, so a sender without one is reported
        // with the endpoint's default port.
        if (!from.address.empty()) {
            from.port = ntohs(sender.sin6_port);
        }
        from.scopeId = sender.sin6_scope_id;
        std::shared_ptr<UdpPacketSocketListener> listener;
        {
            std::lock_guard lock(mutex_);
            listener = listener_.lock();
        }
        // Called without the lock, so the listener may answer through SendTo, which takes mutex_.
        // The payload is copied out because the next datagram overwrites the buffer.
        if (listener) {
            listener->OnDatagram(static_cast<int>(header.type),
                                 std::vector<std::uint8_t>(buffer + kPacketHeaderSize, buffer + received), from);
        }
    }
    // With running_ still true the loop was left by the break above, and error holds its cause.
    // After Stop it is false and nothing is reported.
    if (running_) {
        Error(WinsockErrorText("IPv6 UDP receive failed", error));
    }
}

// Must not be called with mutex_ held, since it locks it to reach the listener. The call itself is
// made after the unlock.
void UdpPacketSocket::Error(const std::string& message) {
    std::shared_ptr<UdpPacketSocketListener> listener;
    {
        std::lock_guard lock(mutex_);
        listener = listener_.lock();
    }
    if (listener) {
        listener->OnError(message);
    }
}

}  // namespace Network
