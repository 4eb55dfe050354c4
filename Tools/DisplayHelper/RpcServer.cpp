#include "DisplayHelper/RpcServer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Common/DisplayControlRpc.h"
#include "Common/FrameIo.h"
#include "Common/LocalSocket.h"
#include "Common/RpcStatus.h"
#include "DisplayHelper/CallerCheck.h"
#include "DisplayHelper/Endpoint.h"
#include "DisplayHelper/Sessions.h"

namespace DisplayHelper {
namespace {

namespace Rpc = DisplayControlRpc;
namespace Status = DisplayControlRpc::Status;
using DisplayControl::DisplayMode;

// At most this many connections are served at once (the interface's call limit); others
// wait in the listen queue.
constexpr std::size_t kServedConnections = 8;
// One user may hold at most this many of them, and the last free one is kept for a user
// that holds none, so idle users cannot lock another out.
constexpr std::size_t kServedPerUser = kServedConnections / 2;
// At most this many refused connections wait for their hello at once; more are closed
// without an answer.
constexpr std::size_t kWaitingRefusals = 16;
// A frame, once it starts, must arrive whole within this time, so a stalled client cannot
// hold a serving thread for ever.
constexpr std::chrono::seconds kFrameTimeout{30};
// How long a refused caller may take to send its hello.
constexpr std::chrono::seconds kRefusedHelloWait{1};
// How long the accepting thread spends reading a refused caller's hello and answering it.
constexpr std::chrono::milliseconds kRefusalIoWait{50};

Rpc::Deadline FrameDeadline() { return std::chrono::steady_clock::now() + kFrameTimeout; }

// Milliseconds until the deadline for poll: 0 when it has passed, -1 for none.
int PollTimeout(std::optional<Rpc::Deadline> deadline) {
    if (!deadline) {
        return -1;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

void SignalEvent(int eventFd) {
    const std::uint64_t one = 1;
    (void)!::write(eventFd, &one, sizeof one);
}

// The serving side: one thread accepts and starts a thread for each connection it lets in;
// the stop eventfd wakes every one of them.
class Server {
public:
    Server(int listener, const CallerCheck& check, SessionTable& sessions, const RpcServerOptions& options)
        : listener_(listener),
          check_(check),
          sessions_(sessions),
          options_(options),
          stop_(::eventfd(0, EFD_CLOEXEC)),
          finished_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    bool Start() {
        if (!stop_ || !finished_) {
            return false;
        }
        try {
            acceptor_ = std::thread([this] { Accept(); });
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

    // Wakes every thread and waits until each has finished its call.
    void Stop() {
        SignalEvent(stop_.Get());
        if (acceptor_.joinable()) {
            acceptor_.join();
        }
        std::map<std::uint64_t, std::thread> serving;
        {
            std::lock_guard guard(lock_);
            serving.swap(serving_);
        }
        for (auto& [serial, thread] : serving) {
            thread.join();
        }
    }

    ~Server() { Stop(); }

private:
    struct Refusal {
        Tools::UniqueFd connection;
        Rpc::Deadline deadline;
        std::uint32_t status;
    };

    void Accept() {
        std::vector<Refusal> refusals;
        std::vector<pollfd> entries;
        for (;;) {
            JoinFinished();
            bool room = false;
            {
                std::lock_guard guard(lock_);
                room = served_ < kServedConnections;
            }
            entries = {{stop_.Get(), POLLIN, 0}, {finished_.Get(), POLLIN, 0}, {room ? listener_ : -1, POLLIN, 0}};
            std::optional<Rpc::Deadline> next;
            for (const Refusal& refusal : refusals) {
                entries.push_back({refusal.connection.Get(), POLLIN, 0});
                next = next ? std::min(*next, refusal.deadline) : refusal.deadline;
            }
            if (::poll(entries.data(), entries.size(), PollTimeout(next)) < 0 && errno != EINTR) {
                return;
            }
            if (entries[0].revents != 0) {
                return;
            }
            if (entries[1].revents != 0) {
                std::uint64_t count = 0;
                (void)!::read(finished_.Get(), &count, sizeof count);
            }
            const auto now = std::chrono::steady_clock::now();
            for (std::size_t i = refusals.size(); i-- > 0;) {
                if (entries[3 + i].revents != 0 || refusals[i].deadline <= now) {
                    Answer(refusals[i]);
                    refusals.erase(refusals.begin() + static_cast<std::ptrdiff_t>(i));
                }
            }
            if (entries[2].revents != 0) {
                Tools::UniqueFd connection(::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
                if (connection) {
                    if (const std::uint32_t refused = Admit(connection); refused != Status::kSuccess &&
                                                                          refusals.size() < kWaitingRefusals) {
                        refusals.push_back({std::move(connection), now + kRefusedHelloWait, refused});
                    }
                }
            }
        }
    }

    // Starts serving the connection (it then belongs to its thread): 0, or the status that
    // refuses it. The caller is checked before it may take a place.
    std::uint32_t Admit(Tools::UniqueFd& connection) {
        const auto peer = Tools::PeerCredentials(connection.Get());
        if (!peer || InterfaceSecurityCallback(connection.Get()) != Status::kSuccess) {
            return Status::kAccessDenied;
        }
        const uid_t user = peer->uid;
        std::uint64_t serial = 0;
        {
            std::lock_guard guard(lock_);
            const auto holding = perUser_.find(user);
            const std::size_t held = holding == perUser_.end() ? 0 : holding->second;
            if (held >= kServedPerUser || (held > 0 && served_ + 1 >= kServedConnections)) {
                return Status::kServerTooBusy;
            }
            ++perUser_[user];
            ++served_;
            serial = ++lastSerial_;
        }
        const int fd = connection.Get();
        try {
            std::thread thread = options_.startThread([this, fd, user, serial] {
                Tools::UniqueFd served(fd);
                Serve(fd);
                // Before the close: a client that sees it may connect again at once.
                Release(user, serial);
            });
            connection.Release();
            std::lock_guard guard(lock_);
            serving_.emplace(serial, std::move(thread));
        } catch (const std::system_error&) {
            Release(user, serial);
            return Status::kOutOfResources;
        }
        return Status::kSuccess;
    }

    // Frees the connection's place and has the accepting thread join its thread.
    void Release(uid_t user, std::uint64_t serial) {
        {
            std::lock_guard guard(lock_);
            if (--perUser_[user] == 0) {
                perUser_.erase(user);
            }
            --served_;
            finishedSerials_.push_back(serial);
        }
        SignalEvent(finished_.Get());
    }

    void JoinFinished() {
        std::vector<std::thread> finished;
        {
            std::lock_guard guard(lock_);
            // Admit lists a thread on this thread before it comes here again, so every
            // finished one is found.
            for (const std::uint64_t serial : finishedSerials_) {
                if (auto found = serving_.find(serial); found != serving_.end()) {
                    finished.push_back(std::move(found->second));
                    serving_.erase(found);
                }
            }
            finishedSerials_.clear();
        }
        for (std::thread& thread : finished) {
            thread.join();
        }
    }

    // A refused caller's hello (when it came) is answered with the refusal's status. The
    // hello is whole by now but for a caller that sends it piecemeal, which gets little time.
    static void Answer(const Refusal& refusal) {
        const auto deadline = std::chrono::steady_clock::now() + kRefusalIoWait;
        std::vector<std::uint8_t> body;
        if (Rpc::ReadFrame(refusal.connection.Get(), body, deadline) == Rpc::IoResult::Ok) {
            Rpc::WriteFrame(refusal.connection.Get(), Rpc::EncodeReply({refusal.status, 0}), deadline);
        }
    }

    // Waits until fd is readable; false once the server stops or the deadline passes.
    bool WaitReadable(int fd, std::optional<Rpc::Deadline> deadline = std::nullopt) const {
        pollfd entries[2] = {{fd, POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
        for (;;) {
            const int ready = ::poll(entries, 2, PollTimeout(deadline));
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            return ready > 0 && entries[1].revents == 0;
        }
    }

    std::optional<Rpc::Deadline> IdleDeadline() const { return std::chrono::steady_clock::now() + options_.idleTimeout; }

    // InterfaceSecurityCallback: 0 when the caller may use the interface, else 5. It runs at
    // the hello and before every procedure.
    std::uint32_t InterfaceSecurityCallback(int connection) const {
        return check_.VerifyCaller(connection) != 0 ? Status::kSuccess : Status::kAccessDenied;
    }

    void Serve(int connection) {
        if (!Greet(connection)) {
            return;
        }
        std::set<DisplaySessionHandle> made;
        std::vector<std::uint8_t> body;
        // A connection without a session has nothing to wait for between calls.
        while (WaitReadable(connection, made.empty() ? IdleDeadline() : std::nullopt)) {
            const Rpc::IoResult read = Rpc::ReadFrame(connection, body, FrameDeadline());
            if (read == Rpc::IoResult::Malformed) {
                // The oversize body is still unread: nothing after it can be framed again.
                Rpc::WriteFrame(connection, Rpc::EncodeReply({Status::kProtocolError, 0}), FrameDeadline());
                break;
            }
            if (read != Rpc::IoResult::Ok ||
                Rpc::WriteFrame(connection, Rpc::EncodeReply(Dispatch(connection, body, made)), FrameDeadline()) !=
                    Rpc::IoResult::Ok) {
                break;
            }
        }
        // DisplaySessionHandle_rundown for every session of this connection still open; a
        // stopping server leaves them to the shutdown.
        if (!Stopping()) {
            for (const DisplaySessionHandle handle : made) {
                sessions_.Rundown(handle);
            }
        }
    }

    // Reads the hello and answers it; false when the connection is to be closed. The caller,
    // checked at accept already, is checked again as for every call; one refused now (it
    // ran another program meanwhile) gets its 5 after a short wait for its hello, so its
    // write does not meet a closed socket.
    bool Greet(int connection) {
        const std::uint32_t allowed = InterfaceSecurityCallback(connection);
        const auto deadline = allowed == Status::kSuccess ? *IdleDeadline()
                                                          : std::chrono::steady_clock::now() + kRefusedHelloWait;
        std::vector<std::uint8_t> body;
        if (!WaitReadable(connection, deadline) || Rpc::ReadFrame(connection, body, deadline) != Rpc::IoResult::Ok) {
            return false;
        }
        std::uint32_t status = Rpc::DecodeHello(body);
        if (status == Status::kSuccess) {
            status = allowed;
        }
        return Rpc::WriteFrame(connection, Rpc::EncodeReply({status, 0}), FrameDeadline()) == Rpc::IoResult::Ok &&
               status == Status::kSuccess;
    }

    Rpc::Reply Dispatch(int connection, const std::vector<std::uint8_t>& body, std::set<DisplaySessionHandle>& made) {
        Rpc::Request request;
        Rpc::Reply reply;
        reply.status = Rpc::DecodeRequest(body, request);
        if (reply.status == Status::kSuccess) {
            reply.status = InterfaceSecurityCallback(connection);
        }
        if (reply.status != Status::kSuccess) {
            return reply;
        }
        switch (request.opnum) {
            case Rpc::Opnum::OpenDisplaySession:
                reply.status = OpenSessionForMode(connection, DisplayMode{1920, 1080, 60}, reply.session);
                break;
            case Rpc::Opnum::OpenDisplaySessionWithMode:
                reply.status = OpenSessionForMode(connection, request.mode, reply.session);
                break;
            case Rpc::Opnum::CloseDisplaySession: {
                DisplaySessionHandle handle = request.session;
                reply.status = sessions_.Close(handle, check_.VerifyCaller(connection));
                if (reply.status == Status::kSuccess) {
                    made.erase(request.session);
                }
                return reply;
            }
        }
        if (reply.session != 0) {
            made.insert(reply.session);
        }
        return reply;
    }

    std::uint32_t OpenSessionForMode(int connection, const DisplayMode& mode, DisplaySessionHandle& handle) {
        handle = 0;
        if (!mode.IsValid()) {
            return Status::kInvalidParameter;
        }
        Tools::UniqueFd process;
        const pid_t processId = check_.VerifyCaller(connection, &process);
        if (processId == 0) {
            return Status::kAccessDenied;
        }
        return sessions_.Open(mode, processId, std::move(process), handle);
    }

    bool Stopping() const {
        pollfd entry{stop_.Get(), POLLIN, 0};
        return ::poll(&entry, 1, 0) > 0;
    }

    const int listener_;
    const CallerCheck& check_;
    SessionTable& sessions_;
    const RpcServerOptions& options_;
    Tools::UniqueFd stop_;
    Tools::UniqueFd finished_;  // written by a serving thread as it ends
    std::thread acceptor_;

    std::mutex lock_;  // guards what follows
    std::size_t served_ = 0;
    std::unordered_map<uid_t, std::size_t> perUser_;
    std::uint64_t lastSerial_ = 0;
    std::map<std::uint64_t, std::thread> serving_;
    std::vector<std::uint64_t> finishedSerials_;
};

void SignalReady(int readyFd) {
    if (readyFd >= 0) {
        SignalEvent(readyFd);
    }
}

// Waits on the stop eventfd; false once it is signalled.
bool WaitForStop(int stopFd, std::chrono::milliseconds interval) {
    pollfd entry{stopFd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(interval.count()));
    return ready == 0 || (ready < 0 && errno == EINTR);
}

}  // namespace

std::uint32_t RunRpcServer(int stopFd, int readyFd, const std::string& endpoint, const std::string& expectedClientPath,
                           IVddRpcDevice& device, const RpcServerOptions& options) {
    const std::string path = Rpc::EndpointPath(endpoint);
    Tools::UniqueFd listener;
    if (const std::uint32_t result = OpenEndpoint(path, listener); result != 0) {
        return result;
    }
    const CallerCheck check(expectedClientPath, ReadLoginDefs(options.loginDefsPath));
    SessionTable sessions(device);
    std::uint32_t result = 0;
    {
        Server server(listener.Get(), check, sessions, options);
        if (!server.Start()) {
            return Status::kOutOfResources;
        }
        SignalReady(readyFd);
        while (WaitForStop(stopFd, options.supervisionInterval)) {
            sessions.Supervise();
        }
        server.Stop();
        result = sessions.Shutdown();
    }
    ::unlink(path.c_str());
    return result;
}

}  // namespace DisplayHelper
