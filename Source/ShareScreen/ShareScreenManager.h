#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Protocol/Wire/RemoteSenderStartState.h"
#include "Protocol/Negotiation/ShareScreenConfig.h"
#include "Rtp/Transport/RtpV2Session.h"
#include "ShareScreen/VideoInfoStatus.h"

namespace ShareScreen {

class EngineClock;
class IEngineComponents;

// Who let a peer's Request Start Server through to this engine. An engine that is idle
// honours the request only with a consent; it answers every other one Rejected.
enum class StartServerConsent { Absent, ApprovedByUser, InvitedByOwnMirror };

// How a Mirror or Extend that this PC began ended: its sender began sending, or it ended
// without one (failed, stopped, or its negotiation reset).
enum class LocalSenderStartEnd { Sending, Ended };

struct ShareScreenManagerOptions {
    // Empty: MakeProductionEngineComponents().
    std::shared_ptr<IEngineComponents> components;
    // Empty: MakeShareScreenRtpSessionFactory().
    RtpV2SessionFactory rtpSessions;
    // Empty: the steady clock.
    std::shared_ptr<EngineClock> clock;
    // Whether local capabilities offer RTP V2. Only tests and the test peer clear it.
    bool advertiseRtpV2 = true;
    // Whether the start-up probes also keep the primary display's encode list, so that the
    // first Mirror finds it ready. The tray program sets it; without it the first share at a
    // size probes the encoders itself.
    bool warmSenderCapabilities = false;
    // Whether the engine's end may leave a start-up probe that is in the middle of a step
    // (an encoder being opened) to finish alone rather than wait for it. Only for a process
    // that ends right after the engine: the tray program sets it. Otherwise the end waits.
    bool leaveProbeStepAtEnd = false;
};

// The media engine of one PC: sends this PC's screen to a peer or shows a peer's screen.
// It owns no socket: the share manager installs the three packet senders and hands it
// every received control and media packet. Every operation may be called from any thread.
class ShareScreenManager {
public:
    using PacketSender = std::function<bool(std::uint32_t type, const std::vector<std::uint8_t>& payload)>;

    ShareScreenManager();
    explicit ShareScreenManager(ShareScreenManagerOptions options);
    ~ShareScreenManager();
    ShareScreenManager(const ShareScreenManager&) = delete;
    ShareScreenManager& operator=(const ShareScreenManager&) = delete;

    void SetControlSender(PacketSender sender);
    void SetMediaSender(PacketSender sender);
    void SetCursorSender(PacketSender sender);
    void SetMediaConnectionReady(bool ready);
    void SetRtcAddresses(std::string localAddress, std::string remoteAddress);
    void SetNetworkAdapterKind(std::wstring kind, bool mediaConnection);
    bool IsRtpTransportConnected();
    bool IsTcpMediaSelected();
    void SetServiceStateHandler(std::function<void(bool running)> handler);
    void SetRemoteSenderStartStateHandler(std::function<void(RemoteSenderStartState)> handler);
    // Called, with the engine's lock held, once sending begins for a peer's Request Start
    // Server, on the older path and after a negotiation alike.
    void SetRequestedSenderStartedHandler(std::function<void()> handler);
    // Called once per Mirror or Extend that this PC began, with the engine's lock held, when
    // that start ends: its sender began, or it ended without one.
    void SetLocalSenderStartEndedHandler(std::function<void(LocalSenderStartEnd)> handler);

    // A negotiated configuration starts the video negotiation; any other starts at once.
    // The handshake sends the media connection's Offer; false when that cannot start.
    bool StartExtendSender(const ShareScreenConfig& config, std::function<bool()> controlHandshake);
    bool StartMirrorSender(const ShareScreenConfig& config, std::function<bool()> controlHandshake);
    // For the program's end: every capability probe, running or to come, ends at its next
    // step, and a sender start that waits for one fails instead of starting without it.
    void StopCapabilityProbes();
    void StopSender();
    bool IsSending();
    bool IsRemoteSenderStartPending();
    // Asks the peer to send its screen to this PC; the answers arrive through the
    // remote sender start state handler.
    bool RequestRemoteSenderStart(const ShareScreenConfig& config, std::uint16_t cursorUdpPort);
    // Asks the peer that sends to this PC to stop; false when that could not be sent.
    bool RequestRemoteSenderStop();
    void CancelRemoteSenderStart();
    void FailRemoteSenderStart();

    VideoInfoStatus GetVideoInfoStatus();
    void SetShowVideoInfo(bool show);
    void SetPerformancePriority(bool enabled);
    bool IsNegotiationActive();

    // False when the packet is not the engine's. A Request Start Server is handed on with
    // the consent the share manager found for it.
    bool HandlePacket(std::uint32_t type, const std::vector<std::uint8_t>& payload,
                      StartServerConsent consent = StartServerConsent::Absent);
    // A cursor state datagram from the session peer's cursor channel.
    void HandleCursorDatagram(const std::vector<std::uint8_t>& payload);
    bool IsReceiving();
    // An incoming stream is expected: cursor messages are cached until the receiver starts.
    void ArmReceiver();
    void StopReceiver();
    void QueueReceiverStop(const std::string& reason);
    void StartHeartbeat(bool isSender);
    void StopHeartbeat();
    void SetDisconnectHandler(std::function<void()> handler);
    // Called once, without the engine's lock, after a running Extend ended because its
    // virtual display left the screen (its device was switched off or its output removed):
    // the sender is stopped, the screen's layout given back and the peer told.
    void SetExtendDisplayLostHandler(std::function<void()> handler);

    class Impl;

private:
    friend struct ShareScreenManagerTesting;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ShareScreen
