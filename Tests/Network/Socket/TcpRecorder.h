/*
 * Gives the TCP tests both a watcher and a bare peer. Callbacks on connection and server threads
 * append events to one list under a mutex, with packets and accepted connections kept beside it,
 * and each append wakes a test blocked in WaitFor. Waiting counts the matching events recorded so
 * far instead of consuming them, so one that came early isn't lost. The peer side is made of plain
 * IPv6 sockets on ::1 and hand-built frames, which lets a test send broken or cut-off frames, or
 * never read.
 */
#pragma once

#include "Network/Packet/Packet.h"
#include "Network/Socket/TcpConnection.h"
#include "Network/Socket/TcpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Network::Testing {

// Records what connections and a server report, in arrival order, with the thread
// each call came on.
class Recorder : public TcpConnectionListener, public TcpServerListener {
public:
    struct Event {
        std::string what;  // "connected", "packet", "disconnected", "error: <text>", "accepted", "server error: <text>"
        // Only an identity: it doesn't keep the connection alive, and it is null for server
        // errors.
        TcpConnection* connection = nullptr;
        std::thread::id thread;
    };

    void OnConnected(TcpConnection* connection) override { Add("connected", connection); }
    void OnPacket(TcpConnection* connection, std::unique_ptr<Packet> packet) override {
        std::lock_guard lock(mutex_);
        // Packet and event are stored under one lock, so a test that has waited for the n-th
        // "packet" finds its packet already there.
        packets_.push_back(std::move(packet));
        events_.push_back({"packet", connection, std::this_thread::get_id()});
        changed_.notify_all();
    }
    void OnDisconnected(TcpConnection* connection) override { Add("disconnected", connection); }
    void OnError(TcpConnection* connection, const std::string& message) override {
        Add("error: " + message, connection);
    }
    void OnAccepted(std::shared_ptr<TcpConnection> connection) override {
        std::lock_guard lock(mutex_);
        // This reference keeps the accepted connection alive until ForgetAccepted or the
        // recorder's end.
        accepted_.push_back(connection);
        events_.push_back({"accepted", connection.get(), std::this_thread::get_id()});
        changed_.notify_all();
    }
    void OnError(const std::string& message) override { Add("server error: " + message, nullptr); }

    std::vector<Event> Events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> What() const {
        std::vector<std::string> result;
        for (const auto& event : Events()) result.push_back(event.what);
        return result;
    }
    // Waits until `count` events equal `what`.
    bool WaitFor(const std::string& what, std::size_t count = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        // Counts from the first event on: to await a second "packet" pass 2, even if the first
        // packet was taken.
        return changed_.wait_for(lock, timeout, [&] { return CountLocked(what) >= count; });
    }
    std::size_t Count(const std::string& what) const {
        std::lock_guard lock(mutex_);
        return CountLocked(what);
    }
    std::vector<std::unique_ptr<Packet>> TakePackets() {
        std::lock_guard lock(mutex_);
        // The move leaves packets_ empty for the next batch; the "packet" events stay.
        return std::move(packets_);
    }
    std::shared_ptr<TcpConnection> Accepted(std::size_t index = 0) const {
        std::lock_guard lock(mutex_);
        return index < accepted_.size() ? accepted_[index] : nullptr;
    }
    // Indexes start again at 0 afterwards, but the earlier "accepted" events still count.
    void ForgetAccepted() {
        std::lock_guard lock(mutex_);
        accepted_.clear();
    }

private:
    void Add(std::string what, TcpConnection* connection) {
        std::lock_guard lock(mutex_);
        events_.push_back({std::move(what), connection, std::this_thread::get_id()});
        changed_.notify_all();
    }
    // Needs mutex_ held by the caller; the text must match whole, not in part.
    std::size_t CountLocked(const std::string& what) const {
        std::size_t count = 0;
        for (const auto& event : events_) count += event.what == what ? 1 : 0;
        return count;
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Event> events_;
    std::vector<std::unique_ptr<Packet>> packets_;
    std::vector<std::shared_ptr<TcpConnection>> accepted_;
};

// A plain socket, closed on destruction.
class RawSocket {
public:
    explicit RawSocket(int fd = -1) : fd_(fd) {}
    ~RawSocket() { Reset(); }
    // The source gives up its descriptor, so it is closed once.
    RawSocket(RawSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    RawSocket& operator=(RawSocket&& other) noexcept {
        // Without this test a self-move would close the descriptor it is meant to keep.
        if (this != &other) {
            Reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }
    void Reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

inline sockaddr_in6 Ipv6Address(const char* host, std::uint16_t port) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    ::inet_pton(AF_INET6, host, &address.sin6_addr);
    return address;
}

// A raw client connected to [::1]:port (invalid on failure).
inline RawSocket ConnectRaw(std::uint16_t port) {
    RawSocket socket(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in6 address = Ipv6Address("::1", port);
    // A failed socket() leaves -1, on which connect fails too, so one check covers both.
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return RawSocket();
    }
    return socket;
}

// A raw listener on [::1] with a system-chosen port.
inline RawSocket ListenRaw(std::uint16_t& port) {
    RawSocket socket(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 address = Ipv6Address("::1", 0);
    socklen_t length = sizeof address;
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket.get(), 16) != 0 ||
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return RawSocket();
    }
    // Port 0 was bound, so the number chosen comes from getsockname; on failure port is left as it
    // was.
    port = ntohs(address.sin6_port);
    return socket;
}

// True once the other end has closed the raw socket's connection (its FIN or a reset came)
// within the time-out.
inline bool PeerClosed(int fd, std::chrono::milliseconds timeout) {
    // POLLHUP and POLLERR are reported unasked, so a reset counts; unread data alone doesn't, as
    // POLLIN isn't requested.
    pollfd waiter{fd, POLLRDHUP, 0};
    return ::poll(&waiter, 1, static_cast<int>(timeout.count())) == 1;
}

inline bool WriteAll(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // send may take only part, hence the loop. MSG_NOSIGNAL turns a closed peer into a false
        // result instead of a SIGPIPE that ends the process.
        const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

// Big-endian frame header followed by the payload.
inline std::vector<std::uint8_t> Frame(std::uint32_t length, std::uint32_t type, std::vector<std::uint8_t> payload = {}) {
    // Sized once and filled in place: g++ 12 warns falsely about inserting into a
    // small vector here (-Warray-bounds).
    std::vector<std::uint8_t> bytes(8 + payload.size());
    // length goes out as given, unchecked against the payload, so broken frames can be built: 18
    // with 3 payload bytes starts 0, 0, 0, 18 and is 11 bytes long.
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
        bytes[4 + i] = static_cast<std::uint8_t>(type >> (24 - 8 * i));
    }
    std::copy(payload.begin(), payload.end(), bytes.begin() + 8);
    return bytes;
}

}  // namespace Network::Testing
