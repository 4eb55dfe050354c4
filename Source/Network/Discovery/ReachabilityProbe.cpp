// The reachability probe: one UDP probe per candidate endpoint, keeping the fastest that answers.
#include "ReachabilityProbe.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>

#include "DiscoveryHelpers.h"
#include "Network/Socket/Ipv6Adapters.h"
#include "Network/Packet/Packet.h"
#include "Network/Packet/PacketHeader.h"
#include "Network/Packet/ProbePayload.h"
#include "Network/Socket/SocketHelpers.h"

namespace Network {
namespace {

using Platform::Net::kInvalidSocket;
using Platform::Net::Socket;

// Measures whether a peer answers over TCP. ProbeDevice compares candidates through a callback,
// while ProbeTarget resolves one candidate and hands its addresses in turn to ProbeEndpoint, which
// connects, sends one frame and checks the reply. Connecting, sending and receiving wait through
// WaitSocket, so an absolute deadline and a stop token bound them, however many partial transfers
// they take. Results reach the caller's variables only on a pass. The constant is the floor for a
// time-out: 0 or 0.01 seconds becomes 0.05, while 2 stays 2.
constexpr double kMinimumProbeTimeoutSeconds = 0.05;

// Lets a unique_ptr own the whole linked list from getaddrinfo; freeaddrinfo releases every node,
// so it must be given the head and not an item reached through ai_next.
struct AddrInfoDeleter {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// Closes without a shutdown: the probe's peer only sees the connection end.
void CloseProbeSocket(Socket socket) {
    ::close(socket);
}

// Goes through a floating-point duration so that fractions of a second survive the cast to clock
// ticks: 0.05 becomes 50 ms, not 0.
ProbeDeadline DeadlineAfter(std::chrono::steady_clock::time_point start, double seconds) {
    return start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(seconds));
}

// Reads the fixed-size header first, because only its length field tells how many payload bytes
// follow. Header and payload share one deadline, so a peer that sends its answer in small pieces
// gains no extra time. A frame of another type fails the exchange; it is not skipped in favour of
// a later one.
bool ReceiveAnswer(Socket socket, std::uint32_t expectedType, ProbeDeadline deadline,
                   std::vector<std::uint8_t>& payload, const std::stop_token& stop) {
    std::uint8_t headerBytes[kPacketHeaderSize];
    PacketHeader header;
    if (!ReceiveAll(socket, headerBytes, sizeof headerBytes, deadline, stop) ||
        !ParsePacketHeader(headerBytes, sizeof headerBytes, header) || header.type != expectedType) {
        return false;
    }
    const std::size_t payloadSize = header.length - kPacketHeaderSize;
    // Checked before the resize, so the length a peer announces cannot make the buffer grow beyond
    // the largest probe payload.
    if (payloadSize > kProbePayloadMaxSize) {
        return false;
    }
    payload.resize(payloadSize);
    // An empty payload is complete once its header is in; whether its content is acceptable is
    // left to ProbeEndpoint.
    return payloadSize == 0 || ReceiveAll(socket, payload.data(), payloadSize, deadline, stop);
}

}  // namespace

bool ProbeDevice(const std::vector<NetworkEndpoint>& candidates, const ProbeOneFunction& probeOne,
                 NetworkEndpoint& best, double& bestRoundTripMs) {
    bool anyPassed = false;
    for (const NetworkEndpoint& original : candidates) {
        // The probe writes its local address into this copy, so the caller's list stays unchanged
        // and `best` receives the address that belongs to the winning candidate.
        NetworkEndpoint candidate = original;
        double roundTripMs = 0.0;
        // The first pass is taken whatever bestRoundTripMs held before, so the caller need not
        // initialise it. With round trips of 12, 9 and 9 ms the second candidate wins: 9 < 12
        // replaces the first, 9 < 9 does not replace the second.
        if (probeOne(candidate, roundTripMs) && (!anyPassed || roundTripMs < bestRoundTripMs)) {
            best = candidate;
            bestRoundTripMs = roundTripMs;
            anyPassed = true;
        }
    }
    return anyPassed;
}

bool ProbeTarget(NetworkEndpoint& endpoint, const std::string& id, bool useProbeRequest,
                 double timeoutSeconds, double& roundTripMs, std::stop_token stop, Logging::LineLimits* lines) {
    if (endpoint.address.empty() || endpoint.port == 0 || !EnsureWinsock()) {
        return false;
    }
    // A link-local IPv6 address is ambiguous without its interface, so the scope goes into the
    // text that getaddrinfo parses and comes back as sin6_scope_id, which ConnectWithDeadline
    // reads.
    const std::string host = AddInterfaceScope(endpoint.address, endpoint.interfaceName);
    const std::string port = std::to_string(endpoint.port);
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // The port is already a decimal string, so no service name lookup is wanted.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0 || list == nullptr) {
        return false;
    }
    // Takes ownership here so that each return below, including the one in the middle of the loop,
    // frees the list.
    const std::unique_ptr<addrinfo, AddrInfoDeleter> addresses(list);
    LogDiscoveryOnce("probe-target:" + id, "TCP Probe target id=" + id + " endpoint=[" + host + "]:" + port,
                     lines);
    for (const addrinfo* item = addresses.get(); item != nullptr; item = item->ai_next) {
        if (stop.stop_requested()) {
            return false;
        }
        // Each resolved address gets fresh time-outs, so a target with several silent addresses
        // can take several times as long as one. A failed attempt leaves endpoint.localAddress as
        // it was.
        if (ProbeEndpoint(item->ai_addr, item->ai_addrlen, id, useProbeRequest, timeoutSeconds,
                          endpoint.localAddress, roundTripMs, stop, lines)) {
            return true;
        }
    }
    return false;
}

bool ProbeEndpoint(const sockaddr* address, socklen_t length, const std::string& id, bool useProbeRequest,
                   double timeoutSeconds, std::string& localAddress, double& roundTripMs,
                   const std::stop_token& stop, Logging::LineLimits* lines) {
    if (id.empty()) {
        return false;
    }
    const double limit = std::max(kMinimumProbeTimeoutSeconds, timeoutSeconds);
    const Socket socket =
        ConnectWithDeadline(address, length, DeadlineAfter(std::chrono::steady_clock::now(), limit), stop);
    if (socket == kInvalidSocket) {
        LogDiscoveryOnce("probe-connect:" + id, "TCP Probe connect failed id=" + id, lines);
        return false;
    }
    LogDiscoveryOnce("probe-connect:" + id, "TCP Probe connected id=" + id, lines);

    const std::uint64_t nonce = MakeProbeNonce();
    // Kept after sending because a legacy answer is compared with it byte for byte; the packet is
    // therefore built from a copy.
    std::vector<std::uint8_t> sentPayload = BuildProbePayload(nonce, id);
    const auto requestType =
        useProbeRequest ? PacketType::DiscoveryProbeRequest : PacketType::LegacyDiscoveryPing;
    // A legacy ping is answered with the same packet type, whereas a probe request has a response
    // type of its own.
    const auto answerType =
        useProbeRequest ? PacketType::DiscoveryProbeResponse : PacketType::LegacyDiscoveryPing;
    const std::vector<std::uint8_t> frame =
        RawPacket(static_cast<int>(requestType), std::vector<std::uint8_t>(sentPayload)).Serialize();

    // The answer gets a full time-out of its own, however long the connect took.
    const auto sendTime = std::chrono::steady_clock::now();
    const ProbeDeadline exchangeDeadline = DeadlineAfter(sendTime, limit);
    const bool sent = SendAll(socket, frame.data(), frame.size(), exchangeDeadline, stop);
    LogDiscoveryOnce("probe-send:" + id, "[Send][TCP] " +
                                             PacketTypeName(static_cast<std::uint32_t>(requestType)) +
                                             " id=" + id + " sent=" + (sent ? "1" : "0"),
                     lines);

    // From here to the close there is no early return: each failure just leaves `passed` false, so
    // the result is logged and the socket closed on one path.
    bool passed = false;
    std::vector<std::uint8_t> answer;
    if (sent && ReceiveAnswer(socket, static_cast<std::uint32_t>(answerType), exchangeDeadline, answer, stop)) {
        // The nonce is new for each connection, so an answer made for an earlier probe does not
        // match. The legacy form has no separate check and must echo the sent payload exactly.
        const bool valid = useProbeRequest ? ProbePayloadMatches(answer, nonce, id) : answer == sentPayload;
        if (valid) {
            // Taken after validation and counted from just before the send, so the connect time is
            // not part of the figure ProbeDevice compares.
            const std::chrono::duration<double, std::milli> elapsed =
                std::chrono::steady_clock::now() - sendTime;
            const std::string local = LocalAddressOf(socket);
            // A valid answer without a known local address still counts as a failure, since
            // callers rely on that address after a pass. Both outputs are set together or not at
            // all.
            if (!local.empty()) {
                roundTripMs = elapsed.count();
                localAddress = local;
                passed = true;
            }
        }
    }
    LogDiscoveryOnce("probe-response:" + id,
                     "TCP Probe response validated=" + std::string(passed ? "1" : "0") + " id=" + id +
                         (passed ? "" : " reason=timeout, receive failure, or invalid response"),
                     lines);
    CloseProbeSocket(socket);
    return passed;
}

Socket ConnectWithDeadline(const sockaddr* address, socklen_t length, ProbeDeadline deadline,
                           const std::stop_token& stop) {
    // The family comes from the address itself, and the close-on-exec flag is set atomically with
    // creation, so a child process started meanwhile by another thread does not inherit the
    // socket.
    const Socket socket = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (socket == kInvalidSocket) {
        return kInvalidSocket;
    }
    const int on = 1;
    // Turns off Nagle's algorithm, which could hold back a small frame and distort the round trip.
    // The result is ignored because the probe works without it too.
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // The length is checked before the cast so that sin6_scope_id is not read past the end of a
    // shorter address.
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (ipv6->sin6_scope_id != 0) {
            // Linux takes the interface index in network byte order here (Windows: host order).
            const std::uint32_t index = htonl(ipv6->sin6_scope_id);
            if (setsockopt(socket, IPPROTO_IPV6, IPV6_UNICAST_IF, &index, sizeof index) != 0) {
                CloseProbeSocket(socket);
                return kInvalidSocket;
            }
        }
    }
    // Must happen before connect: a blocking connect would ignore both the deadline and the stop
    // request. The existing flags are read first so that only O_NONBLOCK is added.
    const int flags = fcntl(socket, F_GETFL, 0);
    if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0) {
        CloseProbeSocket(socket);
        return kInvalidSocket;
    }
    if (::connect(socket, address, length) == 0) {
        return socket;
    }
    // Only EINPROGRESS means "pending": EINVAL is a real failure here (an unscoped
    // link-local address, for one).
    if (errno == EINPROGRESS && WaitSocket(socket, true, deadline, stop)) {
        // Writable only means that the attempt has ended. SO_ERROR tells how: 0 for a connection,
        // otherwise the error, such as a refusal.
        int error = 0;
        socklen_t errorLength = sizeof error;
        if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &errorLength) == 0 && error == 0) {
            return socket;
        }
    }
    CloseProbeSocket(socket);
    return kInvalidSocket;
}

bool WaitSocket(Socket socket, bool forWrite, ProbeDeadline deadline, const std::stop_token& stop) {
    // Supplies a descriptor that joins the poll, so a stop request can end a wait already in
    // progress.
    const StopWake wake(stop);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline || stop.stop_requested()) {
            return false;
        }
        // Rounded up, so a wait never ends just short of the deadline and spins.
        const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        // Slot 0 is the socket and slot 1 the wake descriptor; when the latter is negative only
        // slot 0 is polled, and a stop is then noticed at the next pass of the loop.
        pollfd entries[2] = {{socket, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0}, {wake.fd(), POLLIN, 0}};
        const int result = ::poll(entries, wake.fd() >= 0 ? 2 : 1,
                                  static_cast<int>(std::min<long long>(remaining.count(), 1 << 30)));
        if (result > 0) {
            // Only the wake descriptor fired, so the loop goes round and its check at the top sees
            // the stop request.
            if (entries[0].revents == 0) {
                continue;
            }
            return true;
        }
        // A signal restarts the wait with the time recomputed from the fixed deadline, so repeated
        // signals do not prolong it.
        if (result == 0 || errno != EINTR) {
            return false;
        }
    }
}

bool SendAll(Socket socket, const std::uint8_t* bytes, std::size_t length, ProbeDeadline deadline,
             const std::stop_token& stop) {
    std::size_t done = 0;
    while (done < length) {
        if (!WaitSocket(socket, true, deadline, stop)) {
            return false;
        }
        // May accept only part of the data, hence the running offset: with 100 bytes and 60 taken,
        // the next call sends 40 from offset 60. MSG_NOSIGNAL turns a closed peer into an error
        // return instead of a SIGPIPE that would end the process.
        const ssize_t result = ::send(socket, bytes + done, length - done, MSG_NOSIGNAL);
        if (result >= 1) {
            done += static_cast<std::size_t>(result);
        } else if (result < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

bool ReceiveAll(Socket socket, std::uint8_t* buffer, std::size_t length, ProbeDeadline deadline,
                const std::stop_token& stop) {
    std::size_t done = 0;
    while (done < length) {
        if (!WaitSocket(socket, false, deadline, stop)) {
            return false;
        }
        // Readiness can prove false by the time of the call, so EAGAIN goes back to waiting. A
        // result of 0 means the peer closed before all bytes came, which fails the read even if
        // part of it arrived.
        const ssize_t result = ::recv(socket, buffer + done, length - done, 0);
        if (result >= 1) {
            done += static_cast<std::size_t>(result);
        } else if (result < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace Network
