// An in-process display-control server that records what clients send.
#include "FakeDisplayControlServer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "Common/DisplayControlRpc.h"
#include "Common/FrameIo.h"
#include "Common/RpcStatus.h"

namespace TestSupport {
namespace {

namespace Rpc = DisplayControlRpc;

// Clients send whole frames at once; a stalled one is dropped rather than stalling the rest.
constexpr std::chrono::seconds kFrameTimeout{5};

Tools::UniqueFd Listen(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The test with >= keeps one byte for the closing zero. On Linux sun_path has 108 bytes, so
    // the longest path is 107.
    if (path.size() >= sizeof address.sun_path) {
        throw std::runtime_error("socket path too long: " + path);
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    Tools::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.Get(), 16) != 0) {
        throw std::runtime_error("cannot listen on " + path + ": " + std::strerror(errno));
    }
    return fd;
}

}  // namespace

FakeDisplayControlServer::FakeDisplayControlServer(std::string path)
    : path_(std::move(path)), listener_(Listen(path_)), wake_(::eventfd(0, EFD_CLOEXEC)) {
    // The socket already listens before the thread starts, so a client may connect as soon as the
    // constructor returns.
    thread_ = std::thread([this] { Serve(); });
}

FakeDisplayControlServer::~FakeDisplayControlServer() {
    {
        std::lock_guard guard(lock_);
        // The flag is set before the wake-up, so the thread finds it when poll returns. Without
        // the write it would sleep on, as its poll has no time-out, and the join would hang.
        stopping_ = true;
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_.Get(), &one, sizeof one);
    thread_.join();
    ::unlink(path_.c_str());
}

void FakeDisplayControlServer::SetBehaviour(Behaviour behaviour) {
    std::lock_guard guard(lock_);
    behaviour_ = behaviour;
}

// The status holds for every later request with this number until it is set again; the hello is
// not affected.
void FakeDisplayControlServer::SetStatus(std::uint32_t opnum, std::uint32_t status) {
    std::lock_guard guard(lock_);
    statuses_[opnum] = status;
}

std::vector<FakeDisplayControlServer::Frame> FakeDisplayControlServer::Frames() const {
    std::lock_guard guard(lock_);
    // Hands out a copy, because the server thread may append to frames_ as soon as the lock is
    // released.
    return frames_;
}

int FakeDisplayControlServer::Connections() const {
    std::lock_guard guard(lock_);
    return accepted_;
}

int FakeDisplayControlServer::Rundowns() const {
    std::lock_guard guard(lock_);
    return rundowns_;
}

bool FakeDisplayControlServer::WaitForRundowns(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock guard(lock_);
    // The condition is tested before any waiting, and count is the total since the start, so
    // rundowns that came earlier are included.
    return changed_.wait_for(guard, timeout, [&] { return rundowns_ >= count; });
}

bool FakeDisplayControlServer::WaitForFrames(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, timeout, [&] { return frames_.size() >= count; });
}

void FakeDisplayControlServer::Serve() {
    for (;;) {
        // The list is rebuilt on each pass: entry 0 is the wake-up, entry 1 the listener, and
        // entry i belongs to connections_[i - 2].
        std::vector<pollfd> entries = {{wake_.Get(), POLLIN, 0}, {listener_.Get(), POLLIN, 0}};
        for (const Connection& connection : connections_) {
            entries.push_back({connection.fd.Get(), POLLIN, 0});
        }
        // After an interrupted poll the revents are still 0, so the pass only looks at stopping_
        // and polls again.
        if (::poll(entries.data(), entries.size(), -1) < 0 && errno != EINTR) {
            return;
        }
        {
            std::lock_guard guard(lock_);
            if (stopping_) {
                return;
            }
        }
        if (entries[1].revents != 0) {
            Accept();
        }
        // Newly accepted connections come after the polled ones and are not looked at yet.
        std::vector<int> closing;
        for (std::size_t i = 2; i < entries.size(); ++i) {
            if (entries[i].revents != 0 && !HandleFrame(connections_[i - 2])) {
                closing.push_back(static_cast<int>(i - 2));
            }
        }
        // Erasing from the back keeps the remaining indexes valid. With 0 and 2 to close, 2 goes
        // first and 0 still names the same connection.
        for (auto it = closing.rbegin(); it != closing.rend(); ++it) {
            Close(connections_[static_cast<std::size_t>(*it)]);
            connections_.erase(connections_.begin() + *it);
        }
    }
}

void FakeDisplayControlServer::Accept() {
    Tools::UniqueFd fd(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) {
        return;
    }
    std::lock_guard guard(lock_);
    connections_.push_back({++accepted_, std::move(fd), {}});
}

bool FakeDisplayControlServer::HandleFrame(Connection& connection) {
    std::vector<std::uint8_t> body;
    // One deadline covers both the reading of the frame and the writing of its reply.
    const auto deadline = std::chrono::steady_clock::now() + kFrameTimeout;
    if (Rpc::ReadFrame(connection.fd.Get(), body, deadline) != Rpc::IoResult::Ok) {
        return false;
    }
    bool close = false;
    // Answer holds the lock only while it builds the reply. Socket reads and writes happen outside
    // it, so a slow client does not block the test's own calls.
    const std::vector<std::uint8_t> reply = Answer(connection, body, close);
    if (close) {
        return false;
    }
    return reply.empty() || Rpc::WriteFrame(connection.fd.Get(), reply, deadline) == Rpc::IoResult::Ok;
}

// The reply to one frame: the hello first, then requests. Empty: no reply.
std::vector<std::uint8_t> FakeDisplayControlServer::Answer(Connection& connection,
                                                           const std::vector<std::uint8_t>& body, bool& close) {
    std::lock_guard guard(lock_);
    // This must be worked out before the frame is recorded below; afterwards the connection would
    // always have one.
    const bool first = std::none_of(frames_.begin(), frames_.end(),
                                    [&](const Frame& frame) { return frame.connection == connection.id; });
    // Recording comes before the reply, so a client that has its answer can rely on its frame
    // being in Frames().
    frames_.push_back({connection.id, body});
    changed_.notify_all();
    if (first) {
        return Rpc::EncodeReply({Rpc::DecodeHello(body), 0});
    }
    // The scripted behaviour starts after the hello, which is answered in each mode.
    switch (behaviour_) {
        case Behaviour::NeverAnswer:
            return {};
        case Behaviour::CloseMidCall:
            close = true;
            return {};
        case Behaviour::Malformed:
            return {0x01, 0x00, 0x00, 0x00, 0x00};
        case Behaviour::Answer:
            break;
    }
    Rpc::Request request;
    // A body that does not decode is answered with the decoder's own status; scripted statuses
    // apply to decoded requests. Either kind of error leaves the sessions unchanged.
    std::uint32_t status = Rpc::DecodeRequest(body, request);
    if (status == Rpc::Status::kSuccess) {
        const auto scripted = statuses_.find(static_cast<std::uint32_t>(request.opnum));
        status = scripted == statuses_.end() ? Rpc::Status::kSuccess : scripted->second;
    }
    if (status != Rpc::Status::kSuccess) {
        return Rpc::EncodeReply({status, 0});
    }
    if (request.opnum == Rpc::Opnum::CloseDisplaySession) {
        // A session can be closed only on the connection that opened it, and once: a second close
        // erases nothing and gets kAccessDenied.
        return Rpc::EncodeReply({connection.sessions.erase(request.session) == 1 ? Rpc::Status::kSuccess
                                                                                  : Rpc::Status::kAccessDenied,
                                 0});
    }
    // Every other request opens a session. The counter is shared by all connections, so their
    // numbers differ.
    const std::uint64_t session = nextSession_++;
    connection.sessions.insert(session);
    return Rpc::EncodeReply({0, session});
}

void FakeDisplayControlServer::Close(Connection& connection) {
    std::lock_guard guard(lock_);
    // A rundown is counted per connection, not per session: a client that leaves with two sessions
    // open adds 1, one that closed them all adds nothing.
    if (!connection.sessions.empty()) {
        ++rundowns_;
        changed_.notify_all();
    }
    connection.fd.Reset();
}

}  // namespace TestSupport
