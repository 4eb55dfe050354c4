#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Logging/LineScope.h"
#include "RtpV2Transport.h"

namespace ShareScreen {

// The transport's shared state. The worker thread holds a strong reference until it
// ends; session callbacks hold weak ones and do nothing once the Impl is gone.
//
// Lock order: the handler lock may be held while the state lock is taken, never the
// reverse. Neither the state lock nor the handler lock is held while the current session
// is called, except that handlers (and the signal sender) run under the handler lock.
class RtpV2Transport::Impl : public std::enable_shared_from_this<Impl> {
public:
    explicit Impl(RtpV2SessionFactory factory);

    void StartWorker();
    void Stop();

    // Returns the generation of the new exchange, or nothing when the settings are refused.
    std::optional<std::uint64_t> Configure(RtpV2Role role, const std::string& localAddress, ShareScreenCodec codec,
                                           const std::string& profile, const std::string& chroma,
                                           std::uint32_t bitDepth);
    void Reset();
    bool HandleSignal(const ShareScreenRtpSignal& signal);
    bool SendSignal(std::uint64_t generation, RtpV2SignalType type, std::uint64_t id, const std::string& sdp);
    void ReportFailure();
    void SetRemoteAddress(const std::string& address);
    std::shared_ptr<RtpV2Session> CurrentSession();
    RtpV2TransportState State() const { return state_.load(); }
    bool ClosedByPeer() const { return closedByPeer_.load(); }

    // Handlers, replaced under the handler lock.
    void SetSignalSender(SignalSender sender);
    void SetVideoFrameHandler(VideoFrameHandler handler);
    void SetWireMessageHandler(WireMessageHandler handler);
    void SetKeyFrameRequestHandler(KeyFrameRequestHandler handler);

private:
    struct QueuedSignal {
        std::uint64_t generation = 0;
        ShareScreenRtpSignal signal;
        bool closedByPeer = false;  // a Failed of our own session's: the peer closed it
        // The line scope of the thread that queued it (its share's, while another host's at
        // will): the worker, and the session it sets up, write their lines for it under it.
        Logging::LineScope::Carried lines = Logging::LineScope::Current();
    };

    void WorkerLoop();
    void HandleQueuedSignal(const QueuedSignal& item);
    void OnCapability(std::uint64_t generation);
    void OnOffer(std::uint64_t generation, const ShareScreenRtpSignal& signal);
    void Connect(std::uint64_t generation, std::uint64_t id, const std::shared_ptr<RtpV2Session>& session);
    std::shared_ptr<RtpV2Session> Create(std::uint64_t generation, std::uint64_t id);
    void InstallCallbacks(RtpV2Session& session, std::uint64_t generation, std::uint64_t id, ShareScreenCodec codec);
    void CompleteIfReady(std::uint64_t generation, std::uint64_t id);
    // Ends the exchange: a failure, or the peer's close of a session that ran (`closedByPeer`).
    void Fail(std::uint64_t generation, std::uint64_t id, bool notifyPeer, bool closedByPeer = false);
    bool IsCurrentGeneration(std::uint64_t generation);
    void SetPeerReady(std::uint64_t generation);
    void SetLocalReady(std::uint64_t generation);

    // Session callbacks, reached through a weak reference.
    void DeliverVideoFrame(std::uint64_t generation, ShareScreenCodec codec, const std::vector<std::uint8_t>& picture);
    void DeliverWireMessage(std::uint64_t generation, std::uint32_t type, const std::vector<std::uint8_t>& payload);
    void DeliverKeyFrameRequest(std::uint64_t generation);
    void OnSessionClosed(std::uint64_t generation, std::uint64_t id, bool closedByPeer);

    const RtpV2SessionFactory factory_;

    std::mutex stateMutex_;               // guards every member below but the handlers
    std::recursive_mutex handlerMutex_;  // guards the handlers; held while one runs
    std::condition_variable wakeUp_;
    std::deque<QueuedSignal> queue_;
    std::mutex workerMutex_;  // serialises joining the worker
    std::thread worker_;
    bool stopping_ = false;
    RtpV2Role role_ = RtpV2Role::Receiver;
    bool localReady_ = false;
    bool peerReady_ = false;
    ShareScreenCodec codec_ = ShareScreenCodec::H264;
    std::string profile_ = "main";
    std::string chroma_ = "420";
    std::uint32_t bitDepth_ = 8;
    std::string localAddress_;
    std::string remoteAddress_;
    std::uint64_t generation_ = 0;
    std::uint64_t sessionId_ = 0;
    std::shared_ptr<RtpV2Session> session_;
    std::atomic<RtpV2TransportState> state_{RtpV2TransportState::Idle};  // changed under the state lock
    std::atomic<bool> closedByPeer_{false};  // the exchange ended as the peer closed it; with state_

    SignalSender signalSender_;
    VideoFrameHandler videoFrameHandler_;
    WireMessageHandler wireMessageHandler_;
    KeyFrameRequestHandler keyFrameRequestHandler_;
};

}  // namespace ShareScreen
