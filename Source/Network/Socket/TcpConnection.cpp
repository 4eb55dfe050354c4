// One TCP connection: connect or attach, a receive thread that reads whole frames, and sends.
#include "TcpConnection.h"

#include "Ipv6Adapters.h"
#include "Logging/Logger.h"
#include "Network/Packet/PacketHeader.h"
#include "SocketHelpers.h"
#include "Platform/Net/ErrorCodes.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace Network {

namespace {

using Platform::Net::kInvalidSocket;
namespace Net = Platform::Net;

// Every send and recv moves at most this much per system call.
constexpr std::size_t kMaxIoChunk = 65536;
// Keep-alive as the peers expect it: first probe after 10 s idle, then every second,
// giving up after 10 unanswered probes.
constexpr int kKeepAliveIdleSeconds = 10;
constexpr int kKeepAliveIntervalSeconds = 1;
constexpr int kKeepAliveProbes = 10;
// Once a role is assigned, a send fails when the kernel takes none of its bytes for this
// long; a link that takes them slowly keeps it going.
constexpr std::chrono::milliseconds kSendTimeout{2000};
// How often a send that waits for the kernel to take bytes tries again.
constexpr std::chrono::milliseconds kSendRetryInterval{100};
// Once a role is assigned, the kernel keeps at most this much of what was sent and could not
// go out yet, so that what it takes follows what the peer takes. Its send buffer grows to
// megabytes, and a quiet screen's pictures come at some 15 KiB/s: with a peer that had stopped
// reading, hundreds of KiB of them went into it for most of a minute before a send waited at
// all. Bytes in flight are not bounded by it.
constexpr int kUnsentLimitBytes = 32 * 1024;
// The share manager's name for the connection that carries a share's pictures.
constexpr std::string_view kMediaRole = "Media";
// A Media connection ends when bytes have waited this long with its peer taking none of them.
constexpr std::chrono::milliseconds kMediaStallLimit{10000};

struct AddrInfoList {
    addrinfo* head = nullptr;
    ~AddrInfoList() {
        if (head != nullptr) ::freeaddrinfo(head);
    }
};

bool SetBlocking(Net::Socket socket, bool blocking) {
    const int flags = ::fcntl(socket, F_GETFL);
    if (flags < 0) return false;
    return ::fcntl(socket, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
}

// Waits for a non-blocking connect; on failure `error` holds the socket error code
// (WSAEINTR when `stop` ended the wait).
bool WaitConnect(Net::Socket socket, std::chrono::milliseconds timeout, const std::stop_token& stop, int& error) {
    const StopWake wake(stop);
    pollfd waiters[2] = {{socket, POLLOUT, 0}, {wake.fd(), POLLIN, 0}};
    int ready = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (stop.stop_requested()) {
            error = Net::kWsaEintr;
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        ready = ::poll(waiters, wake.fd() >= 0 ? 2 : 1,
                       static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
        if ((ready < 0 && errno == EINTR) || (ready > 0 && waiters[0].revents == 0)) continue;
        break;
    }
    if (ready == 0) {
        error = Net::kWsaEtimedout;
        return false;
    }
    if (ready < 0) {
        error = Net::LastError();
        return false;
    }
    int socketError = 0;
    socklen_t length = sizeof socketError;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &socketError, &length) != 0) {
        error = Net::LastError();
        return false;
    }
    if (socketError != 0) {
        error = Net::FromErrno(socketError);
        return false;
    }
    return true;
}

bool BindLocal(Net::Socket socket, const std::string& localBindAddress, int& error) {
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
    AddrInfoList local;
    const int resolved = ::getaddrinfo(localBindAddress.c_str(), "0", &hints, &local.head);
    if (resolved != 0 || local.head == nullptr) {
        error = Net::FromResolverError(resolved);
        return false;
    }
    if (::bind(socket, local.head->ai_addr, local.head->ai_addrlen) != 0) {
        error = Net::LastError();
        return false;
    }
    return true;
}

int SetOption(Net::Socket socket, int level, int name, const void* value, socklen_t size) {
    return ::setsockopt(socket, level, name, value, size) == 0 ? 0 : Net::LastError();
}

// The payload buffer's next capacity once the bytes received fill it: it doubles with what
// arrived (one recv's worth at first), never past the frame's size, so a header announcing
// 16 MiB pins nothing until its bytes come, and the copies stay linear in the frame's size.
std::size_t NextPayloadCapacity(std::size_t received, std::size_t size) {
    return std::min(size, std::max(kMaxIoChunk, received * 2));
}

}  // namespace

TcpConnection::TcpConnection(std::shared_ptr<PacketFactory> packetFactory)
    : packetFactory_(packetFactory ? std::move(packetFactory) : std::make_shared<PacketFactory>()) {}

TcpConnection::~TcpConnection() { Close("local close"); }

void TcpConnection::SetListener(std::weak_ptr<TcpConnectionListener> listener) {
    std::lock_guard lock(listenerMutex_);
    listener_ = std::move(listener);
}

void TcpConnection::SetFrameMemoryPool(std::shared_ptr<FrameMemoryPool> pool) { framePool_ = std::move(pool); }

void TcpConnection::SetStrangerLineLimits(std::shared_ptr<Logging::LineLimits> limits) {
    strangerLines_ = std::move(limits);
}

void TcpConnection::SetAtWillLineLimits(std::shared_ptr<Logging::LineLimits> limits,
                                        std::shared_ptr<HeldBackLines> heldBack) {
    if (!strangerLines_) return;
    std::lock_guard lock(holdMutex_);
    atWillHeldBack_ = limits ? std::move(heldBack) : nullptr;
    atWillLines_ = std::move(limits);
}

std::shared_ptr<Logging::LineLimits> TcpConnection::CurrentLineLimits() const {
    if (!strangerLines_) return nullptr;
    std::lock_guard lock(holdMutex_);
    if (atWillLines_) return atWillLines_;
    return claimed_ ? nullptr : strangerLines_;
}

bool TcpConnection::LinesBounded() const { return CurrentLineLimits() != nullptr; }

std::optional<std::string> TcpConnection::BoundLine(std::string_view kind, const std::string& text) const {
    const std::shared_ptr<Logging::LineLimits> limits = CurrentLineLimits();
    return limits ? limits->Pass(kind, text) : text;
}

void TcpConnection::LogBoundLine(std::string_view kind, const char* category, const std::string& text) const {
    std::shared_ptr<Logging::LineLimits> limits;
    std::shared_ptr<HeldBackLines> heldBack;
    if (strangerLines_) {
        std::lock_guard lock(holdMutex_);
        if (atWillLines_) heldBack = atWillHeldBack_ ? atWillHeldBack_ : heldBack_;
        limits = atWillLines_ ? atWillLines_ : (claimed_ ? nullptr : strangerLines_);
    }
    if (!limits) {
        LogLine(category, text);
    } else if (const auto line = limits->Pass(kind, text)) {
        LogLine(category, *line);
    } else if (heldBack) {
        heldBack->Keep(FormatLogLine(category, text));
    }
}

void TcpConnection::HoldBackLine(std::string line) const { HeldBackStore()->Keep(std::move(line)); }

std::shared_ptr<HeldBackLines> TcpConnection::HeldBackStore() const {
    std::lock_guard lock(holdMutex_);
    return atWillHeldBack_ ? atWillHeldBack_ : heldBack_;
}

void TcpConnection::WriteHeldBackLines() const {
    for (const std::string& line : heldBack_->Take()) Logging::Log(line);
}

void TcpConnection::HoldUntilEnd(AdmissionTicket ticket) {
    std::lock_guard lock(holdMutex_);
    ticket_ = std::move(ticket);
}

bool TcpConnection::Connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout,
                            const std::string& localBindAddress, std::stop_token stop) {
    Close("local close");
    LogLine("Network", "tcp connect requested endpoint=[" + host + "]:" + std::to_string(port) +
                           " timeoutMs=" + std::to_string(timeout.count()));
    if (!EnsureWinsock()) {
        ReportError("Winsock startup failed", 0);
        return false;
    }
    {
        std::lock_guard lock(socketMutex_);
        remoteHost_ = host;
        remotePort_ = port;
    }

    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    AddrInfoList addresses;
    const int resolved = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &addresses.head);
    if (resolved != 0) {
        ReportError("Failed to resolve IPv6 TCP address: " + Net::ErrorText(Net::FromResolverError(resolved)), 0);
        return false;
    }

    Net::Socket connected = kInvalidSocket;
    int lastError = 0;
    for (const addrinfo* candidate = addresses.head; candidate != nullptr; candidate = candidate->ai_next) {
        if (stop.stop_requested()) {
            lastError = Net::kWsaEintr;
            break;
        }
        const Net::Socket socket =
            ::socket(candidate->ai_family, candidate->ai_socktype | SOCK_CLOEXEC, candidate->ai_protocol);
        if (socket == kInvalidSocket) {
            lastError = Net::LastError();
            continue;
        }
        if (!localBindAddress.empty() && !BindLocal(socket, localBindAddress, lastError)) {
            LogLine("Network", "TCP probe adapter binding failed local=" + localBindAddress);
            Net::CloseSocket(socket);
            continue;
        }
        bool ok = SetBlocking(socket, false);
        if (ok && ::connect(socket, candidate->ai_addr, candidate->ai_addrlen) != 0) {
            // Only EINPROGRESS means pending: EINVAL (a link-local literal without a zone)
            // is final here and must not be waited for.
            lastError = Net::LastError();
            ok = errno == EINPROGRESS && WaitConnect(socket, timeout, stop, lastError);
        }
        if (ok) {
            LogLine("Network", "tcp connect candidate succeeded endpoint=[" + host + "]:" + std::to_string(port));
            connected = socket;
            break;
        }
        Net::CloseSocket(socket);
    }
    if (connected == kInvalidSocket) {
        ReportError(WinsockErrorText("Failed to connect IPv6 TCP socket", lastError), 0);
        return false;
    }

    SetBlocking(connected, true);
    std::string peerHost = host;
    std::uint16_t peerPort = port;
    sockaddr_in6 peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(connected, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
        const std::string text = NumericHost(reinterpret_cast<const sockaddr*>(&peer), static_cast<int>(length));
        if (!text.empty()) {
            peerHost = text;
            peerPort = ntohs(peer.sin6_port);
        }
    }
    LogLine("Network", "tcp connect established endpoint=[" + peerHost + "]:" + std::to_string(peerPort));
    return Attach(connected, peerHost, peerPort);
}

bool TcpConnection::Attach(Net::Socket socket, const std::string& host, std::uint16_t port) {
    if (socket == kInvalidSocket) {
        return false;
    }
    Close("local close");
    if (!EnsureWinsock()) {
        Net::CloseSocket(socket);
        ReportError("Winsock startup failed", 0);
        return false;
    }
    const std::string local = LocalAddressOf(socket);
    receivedBytes_ = 0;
    turnedAway_ = 0;
    inFrame_ = false;
    {
        std::lock_guard lock(socketMutex_);
        socket_ = socket;
        sendTimeoutSet_ = false;
        keepsFramesWhole_ = false;
        frameTail_.clear();
        waitingSince_.reset();
        localAddress_ = local;
        remoteHost_ = host;
        remotePort_ = port;
        running_ = true;
        std::lock_guard wake(wakeMutex_);
        wakeSocket_ = socket;
        abortReason_.clear();
        aborted_ = false;
    }
    {
        std::lock_guard lock(holdMutex_);
        claimed_ = false;
        atWillLines_.reset();
        atWillHeldBack_.reset();
        heldBack_->Take();
        ending_ = false;
        if (framePool_) {
            // Given up by the pool: end this connection as Abort would; the pool's lock is held.
            frameAccount_ = framePool_->Open([this] { Abort("frame memory limit reached"); }, host);
            frameAccount_->SetPreferred(mediaHolds_ > 0);
        }
        if (ticket_) {
            ticket_.SetHold(PlaceHoldLocked());
            ticket_.SetEnd([weak = weak_from_this()](const std::string& reason) {
                if (const auto self = weak.lock()) self->Abort(reason);
            });
        }
    }
    {
        std::lock_guard lock(threadMutex_);
        // The thread keeps the connection alive while it runs; dropping its reference is
        // the last thing it does, so the destructor may run on it.
        receiveThread_ = std::thread([self = shared_from_this()]() mutable {
            AdmissionTicket place = self->ReceiveLoop();
            self.reset();
            // The place among those served is freed last: a connection given this one's place
            // waits for that, so the receive threads stay within the limits.
            place = AdmissionTicket();
        });
    }
    std::shared_ptr<TcpConnectionListener> listener;
    {
        std::lock_guard lock(listenerMutex_);
        listener = listener_.lock();
    }
    if (listener) {
        listener->OnConnected(this);
    }
    return true;
}

void TcpConnection::Close(const std::string& reason) {
    // Set before the shutdown, so the woken receive thread takes it for a local close. The
    // shutdown comes before socketMutex_, which a send blocked on a peer that does not
    // read may hold for as long as it blocks; it makes that send fail at once.
    running_ = false;
    const int shutdownError = WakeSocket();
    Net::Socket taken = kInvalidSocket;
    {
        std::lock_guard lock(socketMutex_);
        taken = socket_;
        socket_ = kInvalidSocket;
    }
    if (taken == kInvalidSocket) {
        StopReceiveThread();
        return;
    }
    LogEvent("close requested", reason, 0);
    LogEvent("shutdown", reason, shutdownError);
    // The descriptor is closed only after the receive thread has ended, so it can never
    // read from a descriptor number reused meanwhile.
    StopReceiveThread();
    {
        std::lock_guard wake(wakeMutex_);
        wakeSocket_ = kInvalidSocket;
    }
    const int closeError = ::close(taken) == 0 ? 0 : Net::LastError();
    LogEvent("closed", reason, closeError);
}

int TcpConnection::WakeSocket() {
    std::lock_guard wake(wakeMutex_);
    if (wakeSocket_ == kInvalidSocket) {
        return 0;
    }
    return ::shutdown(wakeSocket_, SHUT_RDWR) == 0 ? 0 : Net::LastError();
}

void TcpConnection::Abort(const std::string& reason) {
    std::lock_guard wake(wakeMutex_);
    if (wakeSocket_ == kInvalidSocket || aborted_) {
        return;
    }
    aborted_ = true;
    abortReason_ = reason;
    ::shutdown(wakeSocket_, SHUT_RDWR);
}

bool TcpConnection::TakeAbortReason(ReceiveState& state) {
    std::lock_guard wake(wakeMutex_);
    if (!aborted_) {
        return false;
    }
    state.reason = abortReason_;
    state.code = 0;
    return true;
}

PlaceHold TcpConnection::PlaceHoldLocked() const {
    if (holds_ > earlyOpenHolds_) return PlaceHold::Firm;
    return holds_ > 0 ? PlaceHold::GivesWay : PlaceHold::Unheld;
}

ConnectionHold TcpConnection::Hold(HoldPurpose purpose) {
    std::lock_guard lock(holdMutex_);
    if (ending_) {
        return {};
    }
    ++holds_;
    if (purpose == HoldPurpose::EarlyOpen) ++earlyOpenHolds_;
    if (!ticket_.SetHold(PlaceHoldLocked())) {
        --holds_;
        if (purpose == HoldPurpose::EarlyOpen) --earlyOpenHolds_;
        ending_ = true;  // its place went to a newer connection, which is ending it
        return {};
    }
    if (purpose == HoldPurpose::Session || purpose == HoldPurpose::SessionMedia) {
        if (!claimed_) ticket_.SetClaimed();
        claimed_ = true;
    }
    if (purpose == HoldPurpose::SessionMedia && mediaHolds_++ == 0 && frameAccount_) {
        frameAccount_->SetPreferred(true);
    }
    return ConnectionHold(weak_from_this(), purpose);
}

void TcpConnection::Unhold(HoldPurpose purpose) {
    std::lock_guard lock(holdMutex_);
    if (holds_ > 0) {
        --holds_;
        if (purpose == HoldPurpose::EarlyOpen && earlyOpenHolds_ > 0) --earlyOpenHolds_;
        ticket_.SetHold(PlaceHoldLocked());
    }
    if (purpose == HoldPurpose::SessionMedia && mediaHolds_ > 0 && --mediaHolds_ == 0 && frameAccount_) {
        frameAccount_->SetPreferred(false);
    }
}

bool TcpConnection::ExpireUnclaimed() {
    std::lock_guard lock(holdMutex_);
    if (claimed_ || holds_ > 0 || ending_) {
        return false;
    }
    ending_ = true;
    return true;
}

TcpConnection::ReceiveProgress TcpConnection::Progress() const {
    return {running_.load(), inFrame_.load(), receivedBytes_.load()};
}

void TcpConnection::StopReceiveThread() {
    std::thread thread;
    {
        std::lock_guard lock(threadMutex_);
        thread = std::move(receiveThread_);
    }
    if (!thread.joinable()) {
        return;
    }
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
}

void TcpConnection::AssignRole(std::string role) {
    const bool media = role == kMediaRole;
    {
        std::lock_guard lock(roleMutex_);
        role_ = std::move(role);
    }
    int keepAliveError = 0;
    int timeoutError = 0;
    int unsentError = 0;
    {
        std::lock_guard lock(socketMutex_);
        if (socket_ == kInvalidSocket) {
            return;
        }
        const int on = 1;
        const int options[][2] = {{SOL_SOCKET, SO_KEEPALIVE},
                                  {IPPROTO_TCP, TCP_KEEPIDLE},
                                  {IPPROTO_TCP, TCP_KEEPINTVL},
                                  {IPPROTO_TCP, TCP_KEEPCNT}};
        const int values[] = {on, kKeepAliveIdleSeconds, kKeepAliveIntervalSeconds, kKeepAliveProbes};
        for (std::size_t i = 0; i < 4 && keepAliveError == 0; ++i) {
            keepAliveError = SetOption(socket_, options[i][0], options[i][1], &values[i], sizeof values[i]);
        }
        const timeval timeout{kSendTimeout.count() / 1000, (kSendTimeout.count() % 1000) * 1000};
        timeoutError = SetOption(socket_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        unsentError = SetOption(socket_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentLimitBytes, sizeof kUnsentLimitBytes);
        sendTimeoutSet_ = true;
        keepsFramesWhole_ = media;
    }
    LogEvent("keepalive configured", "idleMs=10000 intervalMs=1000", keepAliveError);
    LogEvent("send timeout configured", "timeoutMs=2000", timeoutError);
    LogEvent("unsent limit configured", "bytes=" + std::to_string(kUnsentLimitBytes), unsentError);
}

bool TcpConnection::Send(const Packet& packet) {
    const std::vector<std::uint8_t> frame = packet.Serialize();
    return SendBytes(frame.data(), frame.size());
}

bool TcpConnection::SendPiece(Net::Socket socket, const std::uint8_t* data, std::size_t size, std::size_t& sent,
                              int& code, std::string& error, bool& timedOut) {
    const bool bounded = sendTimeoutSet_;
    auto deadline = std::chrono::steady_clock::now() + kSendTimeout;
    sent = 0;
    while (sent < size) {
        const ssize_t result = ::send(socket, data + sent, size - sent, MSG_NOSIGNAL | (bounded ? MSG_DONTWAIT : 0));
        if (result > 0) {
            sent += static_cast<std::size_t>(result);
            deadline = std::chrono::steady_clock::now() + kSendTimeout;
            continue;
        }
        if (result == 0) {
            code = 0;
            error = "IPv6 TCP send closed before all bytes were written";
            return false;
        }
        if (errno == EINTR) {
            continue;
        }
        if (bounded && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd waiter{socket, POLLOUT, 0};
            // Ready, interrupted or failed: try the send again (it reports a real error);
            // only the deadline passing ends the piece here. The wait is cut into slices:
            // the kernel reports the socket writable only once half its unsent bound has gone,
            // but takes bytes before that, which a slowly draining link needs.
            if (left.count() > 0) {
                ::poll(&waiter, 1, static_cast<int>(std::min(left, kSendRetryInterval).count()));
                continue;
            }
            code = Net::kWsaEtimedout;
            timedOut = true;
        } else {
            code = Net::LastError();
        }
        error = WinsockErrorText("IPv6 TCP send failed", code);
        return false;
    }
    return true;
}

bool TcpConnection::SendBytes(const std::uint8_t* data, std::size_t size) {
    if (data == nullptr || size == 0) {
        return false;
    }
    std::string error;
    int code = 0;
    bool taken = true;
    bool stalled = false;
    {
        std::lock_guard lock(socketMutex_);
        if (socket_ == kInvalidSocket) {
            return false;
        }
        if (keepsFramesWhole_) {
            taken = SendKeepingFramesWhole(data, size, code, error, stalled);
        } else {
            bool timedOut = false;
            const std::size_t offset = WriteFrameBytes(data, size, code, error, timedOut);
            if (!error.empty() && offset > 0) {
                // A frame cut short would make the peer read the next frame's bytes as the
                // rest of this one: end the connection; the receive thread reports the end.
                ::shutdown(socket_, SHUT_RDWR);
            }
        }
    }
    if (!error.empty()) {
        ReportError(error, code);
        if (stalled) Abort(error);
        return false;
    }
    return taken;
}

std::size_t TcpConnection::WriteFrameBytes(const std::uint8_t* data, std::size_t size, int& code, std::string& error,
                                           bool& timedOut) {
    std::size_t offset = 0;
    while (offset < size && error.empty()) {
        const std::size_t piece = std::min(kMaxIoChunk, size - offset);
        std::size_t sent = 0;
        SendPiece(socket_, data + offset, piece, sent, code, error, timedOut);
        offset += sent;
    }
    return offset;
}

// A peer that pauses loses pictures, never a part of one: when the kernel takes none of a
// frame's bytes for the send time-out, a frame none of which went out is dropped (false, no
// error), and the rest of one begun is kept and written first by the next send (true). Only
// bytes that wait untaken for the stall limit are an error, which ends the connection.
bool TcpConnection::SendKeepingFramesWhole(const std::uint8_t* data, std::size_t size, int& code, std::string& error,
                                           bool& stalled) {
    bool timedOut = false;
    const auto settle = [&](std::size_t written) {
        const auto now = std::chrono::steady_clock::now();
        if (written > 0) waitingSince_.reset();
        if (!timedOut) return;
        // The send waited its time-out since the last byte taken, or since it began.
        if (!waitingSince_) waitingSince_ = now - kSendTimeout;
        error.clear();
        code = 0;
        if (now - *waitingSince_ < kMediaStallLimit) return;
        stalled = true;
        code = Net::kWsaEtimedout;
        error = "IPv6 TCP send stalled: the peer took none of the bytes waiting for it for " +
                std::to_string(kMediaStallLimit.count()) + " ms";
        frameTail_.clear();
    };
    if (!frameTail_.empty()) {
        const std::size_t written = WriteFrameBytes(frameTail_.data(), frameTail_.size(), code, error, timedOut);
        frameTail_.erase(frameTail_.begin(), frameTail_.begin() + static_cast<std::ptrdiff_t>(written));
        settle(written);
        if (!error.empty() && !stalled) {
            // A real error with a frame cut short: as on any connection.
            frameTail_.clear();
            ::shutdown(socket_, SHUT_RDWR);
        }
        if (!frameTail_.empty() || !error.empty()) return false;
    }
    const std::size_t written = WriteFrameBytes(data, size, code, error, timedOut);
    if (timedOut && written > 0 && written < size) frameTail_.assign(data + written, data + size);
    settle(written);
    if (!error.empty() && !stalled && written > 0) ::shutdown(socket_, SHUT_RDWR);
    return error.empty() && written > 0;
}

bool TcpConnection::IsConnected() const {
    std::lock_guard lock(socketMutex_);
    return running_ && socket_ != kInvalidSocket;
}

std::string TcpConnection::RemoteHost() const {
    std::lock_guard lock(socketMutex_);
    return remoteHost_;
}

std::string TcpConnection::LocalAddress() const {
    std::lock_guard lock(socketMutex_);
    return localAddress_;
}

std::uint16_t TcpConnection::RemotePort() const {
    std::lock_guard lock(socketMutex_);
    return remotePort_;
}

AdmissionTicket TcpConnection::ReceiveLoop() {
    ReceiveState state;
    // Opened by Attach before this thread started; closed by this thread at its end.
    FrameMemoryPool::Account* const account = frameAccount_.get();
    std::uint8_t headerBytes[kPacketHeaderSize];
    while (running_) {
        if (!ReceiveExact(headerBytes, sizeof headerBytes, 0, sizeof headerBytes, state)) {
            break;
        }
        PacketHeader header;
        if (!ParsePacketHeader(headerBytes, sizeof headerBytes, header)) {
            state.reason = "invalid packet header";
            ReportError("Invalid packet header received over IPv6 TCP", 0);
            break;
        }
        std::unique_ptr<Packet> packet;
        {
            std::vector<std::uint8_t> payload;
            const std::size_t payloadSize = header.length - kPacketHeaderSize;
            const bool received = payloadSize == 0 || ReceivePayload(payload, payloadSize, state);
            if (received) {
                inFrame_ = false;
                packet = packetFactory_->Create(static_cast<int>(header.type), payload.data(), payload.size());
            }
            payload = {};
            if (account) account->Release();
            if (!received) {
                break;
            }
        }
        if (!packet) {
            state.reason = "packet factory rejected " + PacketTypeName(header.type);
            ReportError(state.reason, 0);
            break;
        }
        std::shared_ptr<TcpConnectionListener> listener;
        {
            std::lock_guard lock(listenerMutex_);
            listener = listener_.lock();
        }
        if (listener) {
            listener->OnPacket(this, std::move(packet));
        }
    }

    // Closed here only when the end came on this side: a Close that set running_ first
    // closes the descriptor itself after this thread has ended.
    const bool wasRunning = running_.exchange(false);
    int closeError = 0;
    if (wasRunning) {
        std::lock_guard lock(socketMutex_);
        if (socket_ != kInvalidSocket) {
            {
                std::lock_guard wake(wakeMutex_);
                wakeSocket_ = kInvalidSocket;
            }
            closeError = ::close(socket_) == 0 ? 0 : Net::LastError();
            socket_ = kInvalidSocket;
        }
    }
    inFrame_ = false;
    AdmissionTicket place;
    {
        std::lock_guard lock(holdMutex_);
        frameAccount_.reset();
        place = std::move(ticket_);
    }
    if (!wasRunning) {
        return place;
    }
    LogEvent("closed", state.reason, state.code);
    if (closeError != 0) {
        LogEvent("closesocket failed", state.reason, closeError);
    }
    std::shared_ptr<TcpConnectionListener> listener;
    {
        std::lock_guard lock(listenerMutex_);
        listener = listener_.lock();
    }
    if (listener) {
        listener->OnDisconnected(this);
    }
    return place;
}

// Fills payload with `size` bytes, growing it only as they arrive and paying for each
// growth from the pool.
bool TcpConnection::ReceivePayload(std::vector<std::uint8_t>& payload, std::size_t size,
                                   ReceiveState& state) {
    FrameMemoryPool::Account* const account = frameAccount_.get();
    std::size_t received = 0;
    while (received < size) {
        if (received == payload.capacity()) {
            const std::size_t capacity = NextPayloadCapacity(received, size);
            if (account && !account->Grow(capacity - payload.capacity())) {
                if (!TakeAbortReason(state)) {
                    state.reason = "frame memory limit reached";
                    state.code = 0;
                }
                return false;
            }
            payload.reserve(capacity);
        }
        // Within the capacity paid for: resize fills at most one recv's worth ahead.
        const std::size_t piece = std::min(kMaxIoChunk, payload.capacity() - received);
        payload.resize(received + piece);
        if (!ReceiveExact(payload.data() + received, piece, received, size, state)) {
            return false;
        }
        received += piece;
    }
    return true;
}

// Reads exactly `size` bytes into buffer; alreadyReceived and expected describe the
// whole item (header or payload) for the "peer closed" line.
bool TcpConnection::ReceiveExact(std::uint8_t* buffer, std::size_t size, std::size_t alreadyReceived,
                                 std::size_t expected, ReceiveState& state) {
    std::size_t received = 0;
    while (received < size && running_) {
        Net::Socket socket = kInvalidSocket;
        {
            std::lock_guard lock(socketMutex_);
            socket = socket_;
        }
        if (socket == kInvalidSocket) {
            state.reason = "local socket already closed";
            return false;
        }
        // The descriptor stays open until this thread has ended (Close shuts it down,
        // joins, then closes), so reading it outside the lock is safe.
        const ssize_t got = ::recv(socket, buffer + received, std::min(kMaxIoChunk, size - received), 0);
        if (got > 0) {
            received += static_cast<std::size_t>(got);
            receivedBytes_ += static_cast<std::uint64_t>(got);
            inFrame_ = true;
            if (frameAccount_) frameAccount_->Arrived();
            continue;
        }
        if (got == 0) {
            if (!running_ || TakeAbortReason(state)) {
                return false;  // woken by Close or Abort, not an end from the peer
            }
            state.reason = "peer orderly shutdown (recv EOF)";
            LogEvent("peer closed",
                     "recv EOF receivedBytes=" + std::to_string(alreadyReceived + received) +
                         " expectedBytes=" + std::to_string(expected),
                     0);
            return false;
        }
        if (errno == EINTR) {
            continue;
        }
        const int code = Net::LastError();
        if (running_ && !TakeAbortReason(state)) {
            state.reason = "recv returned SOCKET_ERROR";
            state.code = code;
            LogEvent("receive failed", "recv returned SOCKET_ERROR", code);
            ReportError(WinsockErrorText("IPv6 TCP receive failed", code), code);
        }
        return false;
    }
    return received == size;
}

void TcpConnection::ReportError(const std::string& message, int code) {
    LogEvent("connection error", message, code);
    std::string host;
    std::uint16_t port = 0;
    {
        std::lock_guard lock(socketMutex_);
        host = remoteHost_;
        port = remotePort_;
    }
    LogBounded("tcp connection error",
               "tcp connection error endpoint=[" + host + "]:" + std::to_string(port) + " message=\"" + message + "\"");
    std::shared_ptr<TcpConnectionListener> listener;
    {
        std::lock_guard lock(listenerMutex_);
        listener = listener_.lock();
    }
    if (listener) {
        listener->OnError(this, message);
    }
}

std::string TcpConnection::Role() const {
    std::lock_guard lock(roleMutex_);
    return role_;
}

void TcpConnection::LogEvent(const std::string& event, const std::string& reason, int code) {
    std::string host;
    std::uint16_t port = 0;
    {
        std::lock_guard lock(socketMutex_);
        host = remoteHost_;
        port = remotePort_;
    }
    // One kind per role and event: a share's Control and Media connections each write theirs.
    const std::string tag = "[" + Role() + "][TCP] " + event;
    LogBounded(tag, tag + " reason=\"" + reason + "\" wsaError=" + std::to_string(code) + " endpoint=[" + host +
                        "]:" + std::to_string(port));
}

void TcpConnection::LogBounded(std::string_view kind, const std::string& text) {
    LogBoundLine(kind, "Network", text);
}

}  // namespace Network
