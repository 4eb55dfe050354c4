// The IPv6 TCP listener and its accept thread.
#include "TcpServer.h"

#include "SocketHelpers.h"
#include "Platform/Net/ErrorCodes.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace Network {

namespace {

namespace Net = Platform::Net;
using Net::kInvalidSocket;

// After an accept error that does not end the loop (descriptor exhaustion, a peer that
// gave up), wait this long before accepting again, so the error cannot repeat at full speed.
constexpr std::chrono::milliseconds kAcceptErrorPause{100};

// IPv6 only. Linux binds ports exclusively unless SO_REUSEADDR/SO_REUSEPORT is set, so
// the exclusive-use option of other systems needs nothing here.
Net::Socket CreateListenSocket(int& error) {
    // Close-on-exec is set as the socket is made, so a child process started at the same moment
    // cannot inherit the listener and keep its port taken after Stop.
    const Net::Socket socket = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (socket == kInvalidSocket) {
        error = Net::LastError();
        return kInvalidSocket;
    }
    const int on = 1;
    // Must be set before bind. Without it a socket bound to the wildcard address could also take
    // IPv4 connections on the port, and would clash with an IPv4 listener there.
    if (::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
        // Read before close, which may overwrite the thread's last error.
        error = Net::LastError();
        ::close(socket);
        return kInvalidSocket;
    }
    return socket;
}

// Binds to every local IPv6 address. Port 0 lets the system choose one, which Start then reads
// back. On failure the socket stays open and is the caller's to close.
bool BindWildcard(Net::Socket socket, std::uint16_t port, int& error) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = Net::LastError();
        return false;
    }
    return true;
}

}  // namespace

// Each accepted connection shares this one factory, frame pool and set of line bounds. Without a
// connection limit no admission object is made, and AcceptLoop then serves every connection with
// an empty ticket.
TcpServer::TcpServer(std::shared_ptr<PacketFactory> packetFactory, TcpServerLimits limits)
    : packetFactory_(packetFactory ? std::move(packetFactory) : std::make_shared<PacketFactory>()),
      admission_(limits.connections ? std::make_unique<ConnectionAdmission>(*limits.connections, limits.clock)
                                    : nullptr),
      framePool_(std::move(limits.framePool)),
      strangerLines_(std::move(limits.strangerLines)) {}

// The accept thread uses this object's members, so it has to end before they are destroyed.
TcpServer::~TcpServer() { Stop(); }

// May be called while the server runs. The pointer is locked anew for each event, so a change
// counts from the next one, and a listener that is gone is skipped.
void TcpServer::SetListener(std::weak_ptr<TcpServerListener> listener) {
    std::lock_guard lock(listenerMutex_);
    listener_ = std::move(listener);
}

// Handed to each connection as it is accepted. A later change does not reach connections that
// already have the former listener.
void TcpServer::SetConnectionListener(std::weak_ptr<TcpConnectionListener> listener) {
    std::lock_guard lock(listenerMutex_);
    connectionListener_ = std::move(listener);
}

// Restarts when already running. Nothing is stored in the members until the socket listens, so a
// failed start leaves the server stopped, with Port() at 0. Each failure goes through ServerError
// as well as the return value.
bool TcpServer::Start(std::uint16_t port, bool allowDynamicPortFallback) {
    Stop();
    LogLine("Network", "tcp server start requested port=" + std::to_string(port));
    if (!EnsureWinsock()) {
        ServerError("Winsock startup failed");
        return false;
    }
    int error = 0;
    Net::Socket socket = CreateListenSocket(error);
    if (socket == kInvalidSocket) {
        ServerError(WinsockErrorText("Failed to create exclusive IPv6 TCP server socket", error));
        return false;
    }
    if (!BindWildcard(socket, port, error)) {
        ::close(socket);
        // With Start(5000, true) and 5000 taken, the second bind asks for port 0 and the system
        // may give, say, 49731. A request for port 0 has nothing to fall back to, and errors other
        // than a taken or forbidden port end the start.
        const bool fallback = allowDynamicPortFallback && port != 0 &&
                              (error == Net::kWsaEaddrinuse || error == Net::kWsaEacces);
        if (!fallback) {
            ServerError(WinsockErrorText("Failed to bind exclusive IPv6 TCP server", error));
            return false;
        }
        LogLine("Network",
                "tcp server port " + std::to_string(port) + " is already in use; selecting a dynamic port");
        // The first socket is already closed, so the second try needs a new one with IPv6-only set
        // again.
        socket = CreateListenSocket(error);
        if (socket == kInvalidSocket) {
            ServerError(WinsockErrorText("Failed to create dynamic exclusive IPv6 TCP server socket", error));
            return false;
        }
        if (!BindWildcard(socket, 0, error)) {
            ::close(socket);
            ServerError(WinsockErrorText("Failed to bind dynamic exclusive IPv6 TCP server", error));
            return false;
        }
        // Makes the code below ask the system for the real port instead of reporting the one
        // requested.
        port = 0;
    }
    if (::listen(socket, SOMAXCONN) != 0) {
        // Taken before logging, the listener call and close, which could each change the last
        // error.
        error = Net::LastError();
        ServerError(WinsockErrorText("Failed to listen on IPv6 TCP server", error));
        ::close(socket);
        return false;
    }
    std::uint16_t bound = port;
    if (bound == 0) {
        sockaddr_in6 address{};
        socklen_t length = sizeof address;
        if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            bound = ntohs(address.sin6_port);
        }
    }
    {
        // The fields and the thread are set under one lock, so Stop sees either none or all of
        // them. running_ has to be true before the thread starts, or AcceptLoop could leave at its
        // first test.
        std::lock_guard lock(mutex_);
        socket_ = socket;
        port_ = bound;
        running_ = true;
        acceptThread_ = std::thread([this] { AcceptLoop(); });
    }
    LogLine("Network", "tcp server listening endpoint=[::]:" + std::to_string(bound));
    return true;
}

// Can be called at any time, also when never started: the state is moved out under the lock, so a
// second call finds nothing left to stop. The lock is released before the join because AcceptLoop
// takes the same mutex.
void TcpServer::Stop() {
    bool wasActive = false;
    Net::Socket taken = kInvalidSocket;
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        // Keeps the "stopped" line out of the log when Start calls this on an idle server.
        wasActive = running_ || socket_ != kInvalidSocket;
        running_ = false;
        taken = socket_;
        socket_ = kInvalidSocket;
        port_ = 0;
        thread = std::move(acceptThread_);
    }
    {
        // running_ is already false here. Taking pauseMutex_ means a pausing accept thread has
        // either not tested running_ yet, and will see false, or is already waiting and gets the
        // notification. Without the lock the wake-up could fall between the two.
        std::lock_guard lock(pauseMutex_);
        pauseWake_.notify_all();
    }
    // shutdown wakes a blocked accept; close alone would not.
    ShutdownJoinClose(taken, std::move(thread));
    if (wasActive) {
        LogLine("Network", "tcp server stopped");
    }
}

std::uint16_t TcpServer::Port() const {
    std::lock_guard lock(mutex_);
    return port_;
}

bool TcpServer::IsRunning() const {
    std::lock_guard lock(mutex_);
    return running_ && socket_ != kInvalidSocket;
}

bool TcpServer::PauseAfterAcceptError() {
    std::unique_lock lock(pauseMutex_);
    // wait_for returns the predicate's value, so the result is true after a full pause with the
    // server still running and false as soon as Stop has cleared running_. Spurious wake-ups just
    // continue the wait.
    return !pauseWake_.wait_for(lock, kAcceptErrorPause, [this] { return !running_; });
}

void TcpServer::AcceptLoop() {
    LogLine("Network", "tcp accept thread started");
    while (running_) {
        Net::Socket listening = kInvalidSocket;
        {
            // Stop replaces socket_ under this lock. The copy lets accept block without holding
            // the mutex, which Stop and Port need.
            std::lock_guard lock(mutex_);
            listening = socket_;
        }
        if (listening == kInvalidSocket) {
            break;
        }
        sockaddr_in6 peer{};
        socklen_t peerLength = sizeof peer;
        const Net::Socket accepted =
            ::accept4(listening, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
        if (accepted == kInvalidSocket) {
            const int error = Net::LastError();
            // Stop clears running_ before it shuts the socket down, so the error accept then
            // returns ends the loop without being reported.
            if (!running_ || error == Net::kWsaEintr || error == Net::kWsaEnotsock || error == Net::kWsaEinval) {
                break;
            }
            ServerError(WinsockErrorText("IPv6 TCP accept failed", error));
            if (!PauseAfterAcceptError()) {
                break;
            }
            continue;
        }
        std::string host;
        std::uint16_t port = 0;
        sockaddr_in6 address{};
        socklen_t length = sizeof address;
        // Fails when the peer has already gone. The host then stays empty and the port 0, and
        // admission is asked with those values.
        if (::getpeername(accepted, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            host = NumericHost(reinterpret_cast<const sockaddr*>(&address), static_cast<int>(length));
            port = host.empty() ? 0 : ntohs(address.sin6_port);
        }
        AdmissionTicket ticket;
        if (admission_) {
            ticket = admission_->Admit(host, port);
            if (!ticket) {
                // Refused before a thread or a buffer is spent on it.
                ::close(accepted);
                continue;
            }
        }
        auto connection = std::make_shared<TcpConnection>(packetFactory_);
        {
            std::lock_guard lock(listenerMutex_);
            connection->SetListener(connectionListener_);
        }
        connection->SetFrameMemoryPool(framePool_);
        connection->SetStrangerLineLimits(strangerLines_);
        // Everything is set before Attach, which starts the receive thread. The ticket moves into
        // the connection, so the place is held for as long as that thread runs, not just for this
        // iteration.
        connection->HoldUntilEnd(std::move(ticket));
        // Attach closes the socket itself when it fails.
        if (!connection->Attach(accepted, host, port)) {
            continue;
        }
        std::shared_ptr<TcpServerListener> listener;
        {
            std::lock_guard lock(listenerMutex_);
            listener = listener_.lock();
        }
        // Called without listenerMutex_, so the listener may set listeners from inside the call.
        // The loop drops its own reference afterwards; a listener that wants the connection must
        // keep the pointer.
        if (listener) {
            listener->OnAccepted(connection);
        }
    }
    LogLine("Network", "tcp accept thread stopped");
}

// Runs on the thread that met the error, either Start's caller or the accept thread. The listener
// is called after the lock is released, so it may call back into the setters.
void TcpServer::ServerError(const std::string& message) {
    LogLine("Network", "tcp server error message=\"" + message + "\"");
    std::shared_ptr<TcpServerListener> listener;
    {
        std::lock_guard lock(listenerMutex_);
        listener = listener_.lock();
    }
    if (listener) {
        listener->OnError(message);
    }
}

}  // namespace Network
