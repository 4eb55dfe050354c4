#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Protocol/Wire/RtpV2Signal.h"
#include "Protocol/ShareScreenCodec.h"
#include "RtpV2Session.h"

namespace ShareScreen {

enum class RtpV2TransportState : int {
    Idle = 0,
    Connecting = 1,
    Connected = 2,
    Failed = 3,
};

// "Idle", "Connecting", "Connected", "Failed".
const char* RtpV2TransportStateName(RtpV2TransportState state);

// The engine's view of the RTP V2 media path. It runs the signaling exchange with the
// peer (Capability, Offer, Answer, Ready/Ready) over signals that the engine carries on
// the Control connection, drives one media session per exchange, and forwards pictures,
// cursor messages and key-frame requests. A worker thread, alive as long as the
// transport, runs the exchange including the session's blocking waits. The transport
// reports no state changes: the engine polls State.
//
// Every operation may be called from any thread, except that Stop (and so the
// destructor) must not be called from inside a handler, nor while holding a lock that a
// handler takes: it joins the worker and then takes the handler lock.
class RtpV2Transport {
public:
    using SignalSender = std::function<bool(ShareScreenRtpSignal signal)>;
    using VideoFrameHandler = std::function<void(ShareScreenCodec codec, const std::vector<std::uint8_t>& accessUnit)>;
    using WireMessageHandler = std::function<void(const std::vector<std::uint8_t>& payload)>;
    using KeyFrameRequestHandler = std::function<void()>;

    // Sessions come from MakeShareScreenRtpSessionFactory.
    RtpV2Transport();
    explicit RtpV2Transport(RtpV2SessionFactory factory);
    ~RtpV2Transport();

    RtpV2Transport(const RtpV2Transport&) = delete;
    RtpV2Transport& operator=(const RtpV2Transport&) = delete;

    void SetSignalSender(SignalSender sender);
    void SetVideoFrameHandler(VideoFrameHandler handler);
    void SetWireMessageHandler(WireMessageHandler handler);
    void SetKeyFrameRequestHandler(KeyFrameRequestHandler handler);

    // Used by the next start.
    void SetRemoteAddress(const std::string& address);

    // Waits for the receiver's Capability; sends nothing. Frames per second, bit rate
    // and request id are not used here.
    bool StartSender(ShareScreenCodec codec, std::uint32_t fps, std::uint32_t bitrate, std::uint32_t requestId,
                     const std::string& localAddress, const std::string& profile, const std::string& chroma,
                     std::uint32_t bitDepth);
    // Sends a Capability; the result is that of the send.
    bool StartReceiver(std::uint32_t requestId, const std::string& localAddress, ShareScreenCodec codec,
                       const std::string& profile, const std::string& chroma, std::uint32_t bitDepth);

    // Admits a peer's signal into the worker's queue; false when refused.
    bool HandleSignal(const ShareScreenRtpSignal& signal);

    // Media operations: false unless Connected.
    bool SendVideoFrame(ShareScreenCodec codec, std::vector<std::uint8_t> accessUnit, std::uint32_t sequence);
    bool SendCursorState(const std::vector<std::uint8_t>& payload);
    bool SendCursorImage(const std::vector<std::uint8_t>& payload);
    bool RequestKeyFrame();

    // Fails the current exchange and tells the peer; nothing when Idle.
    void ReportFailure();

    RtpV2TransportState State() const;
    bool IsConnected() const;
    // Failed because the peer closed a session that ran (a share's end on its side), not
    // because anything failed.
    bool ClosedByPeer() const;

    // Back to Idle in a new generation.
    void Close();
    // Close, end the worker and drop the handlers; the transport then refuses to start.
    void Stop();

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace ShareScreen
