#include <poll.h>
#include <unistd.h>

#include <mutex>

#include "Common/DisplayControlRpc.h"
#include "Common/FrameIo.h"
#include "Common/LocalSocket.h"
#include "Common/RpcStatus.h"
#include "DisplayControl/DisplayControl.h"

namespace DisplayControl {
namespace {

namespace Rpc = DisplayControlRpc;
namespace Status = DisplayControlRpc::Status;

// Holds the connection to the helper (the binding) and the token of the open session.
// The lock serialises Enable, Disable and destruction; each call blocks for at most the
// call time-out.
class Client final : public IDisplayControl {
public:
    Client(std::string endpoint, bool requireLocalSystemServer, std::chrono::milliseconds callTimeout)
        : endpoint_(std::move(endpoint)),
          requireLocalSystemServer_(requireLocalSystemServer),
          callTimeout_(callTimeout) {}

    ~Client() override {
        std::lock_guard guard(lock_);
        DisableLocked();
        binding_.Reset();
    }

    std::uint32_t Enable(const DisplayMode& mode) override {
        std::lock_guard guard(lock_);
        if (!mode.IsValid()) {
            return Status::kInvalidParameter;
        }
        if (session_ != 0) {
            return mode == mode_ ? Status::kSuccess : Status::kBusy;
        }
        if (const std::uint32_t status = Bind(); status != Status::kSuccess) {
            return status;
        }
        Rpc::Reply reply;
        const std::uint32_t status = Call({Rpc::Opnum::OpenDisplaySessionWithMode, mode, 0}, reply);
        if (status == Status::kSuccess) {
            session_ = reply.session;
            mode_ = mode;
        }
        return status;
    }

    std::uint32_t Disable() override {
        std::lock_guard guard(lock_);
        return DisableLocked();
    }

private:
    std::uint32_t DisableLocked() {
        if (session_ == 0) {
            return Status::kSuccess;
        }
        Rpc::Reply reply;
        const std::uint32_t status = binding_ ? Call({Rpc::Opnum::CloseDisplaySession, {}, session_}, reply)
                                              : Status::kCallFailed;
        if (status != Status::kSuccess) {
            // Forgetting the token and closing the connection lets the helper end the
            // session through its rundown.
            binding_.Reset();
        }
        session_ = 0;
        return status;
    }

    // Keeps the connection while the helper holds it open; otherwise connects, checks who
    // serves the endpoint and exchanges the hello.
    std::uint32_t Bind() {
        if (binding_ && !PeerHungUp()) {
            return Status::kSuccess;
        }
        binding_ = Tools::ConnectLocalSocket(Rpc::EndpointPath(endpoint_));
        if (!binding_) {
            return Status::kServerUnavailable;
        }
        if (!ServerIsTrusted()) {
            binding_.Reset();
            return Status::kAccessDenied;
        }
        Rpc::Reply reply;
        std::uint32_t status = Exchange(Rpc::EncodeHello({}), reply);
        if (status == Status::kSuccess) {
            status = reply.status;
        }
        if (status != Status::kSuccess) {
            binding_.Reset();
        }
        return status;
    }

    // The server's uid as the kernel recorded it when the server started listening.
    bool ServerIsTrusted() const {
        const auto peer = Tools::PeerCredentials(binding_.Get());
        const uid_t required = requireLocalSystemServer_ ? 0 : ::geteuid();
        return peer && peer->uid == required;
    }

    // The helper never writes between calls, so anything readable means it closed.
    bool PeerHungUp() const {
        pollfd entry{binding_.Get(), POLLIN | POLLRDHUP, 0};
        return ::poll(&entry, 1, 0) != 0;
    }

    // A procedure call; a status the helper returns comes back as it is. A failed
    // transfer leaves the connection in an unknown state, so it is closed.
    std::uint32_t Call(const Rpc::Request& request, Rpc::Reply& reply) {
        std::uint32_t status = Exchange(Rpc::EncodeRequest(request), reply);
        const bool opened = request.opnum != Rpc::Opnum::CloseDisplaySession;
        if (status == Status::kSuccess && reply.status == Status::kSuccess && opened && reply.session == 0) {
            status = Status::kProtocolError;  // a session must come with its token
        }
        if (status != Status::kSuccess) {
            binding_.Reset();
            return status;
        }
        return reply.status;
    }

    // Sends one frame and reads the reply; 0 with the reply, or the transport's status code.
    std::uint32_t Exchange(const std::vector<std::uint8_t>& frame, Rpc::Reply& reply) {
        const Rpc::Deadline deadline = std::chrono::steady_clock::now() + callTimeout_;
        Rpc::IoResult result = Rpc::WriteFrame(binding_.Get(), frame, deadline);
        std::vector<std::uint8_t> body;
        if (result == Rpc::IoResult::Ok) {
            result = Rpc::ReadFrame(binding_.Get(), body, deadline);
        }
        if (result != Rpc::IoResult::Ok) {
            return Rpc::StatusOf(result);
        }
        return Rpc::DecodeReply(body, reply);
    }

    std::mutex lock_;
    const std::string endpoint_;
    const bool requireLocalSystemServer_;
    const std::chrono::milliseconds callTimeout_;
    DisplayMode mode_;
    Tools::UniqueFd binding_;
    Rpc::DisplaySessionHandle session_ = 0;
};

}  // namespace

std::unique_ptr<IDisplayControl> CreateClient() { return CreateClient(DisplayControlRpc::kEndpointName, true); }

std::unique_ptr<IDisplayControl> CreateClient(const std::string& endpoint, bool requireLocalSystemServer,
                                              std::chrono::milliseconds callTimeout) {
    return std::make_unique<Client>(endpoint, requireLocalSystemServer, callTimeout);
}

}  // namespace DisplayControl
