/*
 * Listens on an IPv6 TCP port chosen by the system and answers each connection according to one
 * behaviour fixed at construction. The constructor binds and listens before it starts the thread,
 * so a prober may connect as soon as the object exists. The thread accepts a connection, reads one
 * packet, replies or stays quiet, and then holds the connection until the other side closes it
 * before accepting the next. The destructor works from another thread: it shuts the sockets down
 * to wake blocked calls and then joins, which is why the stop flag and the current connection are
 * atomic.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Network/Packet/Packet.h"
#include "Network/Packet/PacketHeader.h"
#include "Network/Packet/ProbePayload.h"

namespace Network {

// A stand-in for a peer's network manager that answers discovery probes over TCP, or
// misbehaves on purpose. It serves one connection at a time on its own thread. Create it
// on a thread inside the namespace whose address it should listen on.
class FakeProbeResponder {
public:
    enum class Behaviour {
        Answer,           // answers as a peer with `ownId` would
        Silent,           // accepts and reads, never answers
        CorruptEcho,      // echoes a legacy ping with its last byte changed
        OversizedAnswer,  // sends only a header announcing a 277-byte payload
    };

    // Throws when it cannot listen, so a constructed responder has a valid port. The port in the
    // address is left at 0, which lets the system pick a free one; getsockname then writes it back
    // into the same structure.
    FakeProbeResponder(Behaviour behaviour, std::string ownId, const char* bindAddress = "::1")
        : behaviour_(behaviour), ownId_(std::move(ownId)) {
        listener_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        inet_pton(AF_INET6, bindAddress, &address.sin6_addr);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 4) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("probe responder cannot listen");
        }
        port_ = ntohs(address.sin6_port);
        // Started last, once the listener and the port are set, because Serve uses this object
        // from its first step.
        thread_ = std::thread([this] { Serve(); });
    }

    // The flag is set first so that Serve does not go round again after its current connection.
    // The shutdowns wake a blocked accept or recv, without which the join would wait on. The
    // listener is closed only after the join, so its number cannot be reused while Serve may still
    // use it.
    ~FakeProbeResponder() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        const int connection = connection_.load();
        if (connection >= 0) {
            ::shutdown(connection, SHUT_RDWR);
        }
        thread_.join();
        ::close(listener_);
    }

    // The thread holds a pointer to this object and the object owns the listening socket, so it
    // must not be copied.
    FakeProbeResponder(const FakeProbeResponder&) = delete;
    FakeProbeResponder& operator=(const FakeProbeResponder&) = delete;

    std::uint16_t Port() const { return port_; }
    int Connections() const { return connections_.load(); }

private:
    // Runs on the responder's thread. A failed accept ends it, and that is how the listener's
    // shutdown in the destructor stops an idle responder.
    void Serve() {
        while (!stopping_) {
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
                return;
            }
            connection_ = connection;
            ++connections_;
            Handle(connection);
            // Cleared before the close, as the number may afterwards belong to another descriptor,
            // which the destructor would then shut down.
            connection_ = -1;
            ::close(connection);
        }
    }

    // Reads exactly one packet. If the header or the payload does not arrive whole, it returns at
    // once and Serve closes the connection without a reply.
    void Handle(int connection) {
        std::uint8_t headerBytes[kPacketHeaderSize];
        PacketHeader header;
        if (!ReadExactly(connection, headerBytes, sizeof headerBytes) ||
            !ParsePacketHeader(headerBytes, sizeof headerBytes, header)) {
            return;
        }
        // The length in the header counts the header itself, so the payload is the remainder.
        std::vector<std::uint8_t> payload(header.length - kPacketHeaderSize);
        if (!ReadExactly(connection, payload.data(), payload.size())) {
            return;
        }
        const bool isRequest = header.type == static_cast<std::uint32_t>(PacketType::DiscoveryProbeRequest);
        std::vector<std::uint8_t> reply;
        ProbePayload request;
        const bool parsed = ParseProbePayload(payload, request);
        switch (behaviour_) {
            case Behaviour::Answer:
                // A probe request is answered only when it names this peer's id, and the answer
                // carries the request's nonce back. For another id the reply stays empty and the
                // prober runs into its time-out.
                if (parsed && isRequest && request.instanceId == ownId_) {
                    reply = RawPacket(static_cast<int>(PacketType::DiscoveryProbeResponse),
                                      BuildProbePayload(request.nonce, ownId_))
                                .Serialize();
                } else if (parsed && !isRequest) {
                    reply = RawPacket(static_cast<int>(header.type), std::move(payload)).Serialize();
                }
                break;
            case Behaviour::CorruptEcho:
                // Flips the lowest bit of the last byte, 0x41 becoming 0x40 for instance, so type
                // and length still match and only a comparison of the content shows the
                // difference.
                payload.back() ^= 0x01;
                reply = RawPacket(static_cast<int>(header.type), std::move(payload)).Serialize();
                break;
            case Behaviour::OversizedAnswer: {
                const std::uint32_t type =
                    isRequest ? static_cast<std::uint32_t>(PacketType::DiscoveryProbeResponse) : header.type;
                // The announced length covers header and payload. Length and type are written
                // highest byte first, four bytes each, and no payload follows, so a prober that
                // believed the length would wait for bytes that never come.
                const std::uint32_t length = kPacketHeaderSize + 277;
                reply = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                         static_cast<std::uint8_t>(length >> 8),  static_cast<std::uint8_t>(length),
                         static_cast<std::uint8_t>(type >> 24),   static_cast<std::uint8_t>(type >> 16),
                         static_cast<std::uint8_t>(type >> 8),    static_cast<std::uint8_t>(type)};
                break;
            }
            case Behaviour::Silent:
                break;
        }
        // MSG_NOSIGNAL turns a write to a connection already closed by the prober into an error,
        // where SIGPIPE would end the whole test program.
        if (!reply.empty()) {
            ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
        // Hold the connection until the prober closes it.
        std::uint8_t ignored[64];
        // Ends when the prober closes, on an error, or through the destructor's shutdown. Closing
        // earlier would show a silent peer as a lost connection and not as a time-out.
        while (::recv(connection, ignored, sizeof ignored, 0) > 0) {
        }
    }

    // TCP may deliver a packet in pieces, so it reads on until the length is complete. A close or
    // an error before that gives false; a length of 0 gives true without reading.
    static bool ReadExactly(int connection, std::uint8_t* buffer, std::size_t length) {
        std::size_t done = 0;
        while (done < length) {
            const ssize_t result = ::recv(connection, buffer + done, length - done, 0);
            if (result <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(result);
        }
        return true;
    }

    const Behaviour behaviour_;
    const std::string ownId_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    // -1 while no connection is being served.
    std::atomic<int> connection_{-1};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

}  // namespace Network
