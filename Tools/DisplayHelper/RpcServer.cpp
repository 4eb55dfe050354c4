#include "DisplayHelper/RpcServer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "Common/DisplayControlRpc.h"
#include "Common/FrameIo.h"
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
// A frame, once it starts, must arrive whole within this time, so a stalled client cannot
// hold a serving thread for ever.
constexpr std::chrono::seconds kFrameTimeout{30};
// How long a caller refused at accept may take to send its hello.
constexpr std::chrono::seconds kRefusedHelloWait{1};

Rpc::Deadline FrameDeadline() { return std::chrono::steady_clock::now() + kFrameTimeout; }

// The serving side: kServedConnections threads take turns accepting, each serves one
// connection at a time. The stop eventfd wakes every one of them.
class Server {
public:
    Server(int listener, const CallerCheck& check, SessionTable& sessions)
        : listener_(listener), check_(check), sessions_(sessions), stop_(::eventfd(0, EFD_CLOEXEC)) {}

    bool Start() {
        if (!stop_) {
            return false;
        }
        for (std::size_t i = 0; i < kServedConnections; ++i) {
            threads_.emplace_back([this] { Work(); });
        }
        return true;
    }

    // Wakes every serving thread and waits until each has finished its call.
    void Stop() {
        const std::uint64_t one = 1;
        (void)!::write(stop_.Get(), &one, sizeof one);
        for (std::thread& thread : threads_) {
            thread.join();
        }
        threads_.clear();
    }

    ~Server() { Stop(); }

private:
    void Work() {
        for (;;) {
            if (!WaitReadable(listener_)) {
                return;
            }
            Tools::UniqueFd connection(::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (connection) {
                Serve(connection.Get());
            }
        }
    }

    // Waits until fd is readable; false once the server stops or the deadline passes.
    bool WaitReadable(int fd, std::optional<Rpc::Deadline> deadline = std::nullopt) const {
        pollfd entries[2] = {{fd, POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
        for (;;) {
            int timeoutMs = -1;
            if (deadline) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
                timeoutMs = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
            }
            const int ready = ::poll(entries, 2, timeoutMs);
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            return ready > 0 && entries[1].revents == 0;
        }
    }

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
        while (WaitReadable(connection)) {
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

    // Reads the hello and answers it; false when the connection is to be closed. The caller
    // is checked at accept; a refused one gets its 5 after a short wait for its hello (so
    // its write does not meet a closed socket), and cannot hold a serving thread for long.
    bool Greet(int connection) {
        const std::uint32_t allowed = InterfaceSecurityCallback(connection);
        const auto deadline = std::chrono::steady_clock::now() +
                              (allowed == Status::kSuccess ? kFrameTimeout : kRefusedHelloWait);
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
    Tools::UniqueFd stop_;
    std::vector<std::thread> threads_;
};

void SignalReady(int readyFd) {
    if (readyFd >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(readyFd, &one, sizeof one);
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
        Server server(listener.Get(), check, sessions);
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
