#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Rtc/Sctp/DataChannel.h"
#include "Rtc/Peer/PeerConnection.h"
#include "Rtc/Peer/Track.h"
#include "RtpTimestamps.h"
#include "ShareScreenRtpSession.h"
#include "Rtp/Assembly/StartupPictures.h"

namespace Share {

// The session's state, shared with every callback of the rtc layer through weak
// references: a callback that runs after the session is gone does nothing.
//
// Lock order: delivery lock, then callback lock; the track lock and the send lock are
// leaves. No lock is held while a user callback runs, except the delivery lock, which
// keeps held-back pictures ahead of later ones.
class ShareScreenRtpSession::Impl : public std::enable_shared_from_this<Impl> {
public:
    static constexpr const char* kChannelLabel = "pondrell-screen-mouse-v2";
    static constexpr const char* kChannelProtocol = "pondrell-screen-wire-v2";
    static constexpr const char* kCname = "pondrell-screen-video";
    static constexpr int kPayloadType = 96;
    static constexpr uint32_t kVideoClockRate = 90000;
    static constexpr std::size_t kMaxMessageSize = 524304;   // largest data-channel message (16 + 512 KiB)
    static constexpr std::size_t kMaxFragmentSize = 1100;    // RTP payload fits the IPv6 minimum MTU
    static constexpr std::size_t kMaxPictureBytes = 16777216;
    static constexpr std::size_t kMaxSdpBytes = 65536;
    static constexpr std::size_t kDroppableBufferedLimit = 4095;
    static constexpr std::size_t kSendBufferLimit = 1048609;  // two largest messages and one byte
    static constexpr int64_t kKeyFrameRequestIntervalMs = 500;
    static constexpr std::chrono::milliseconds kPollInterval{10};
    static constexpr std::chrono::seconds kDescriptionTimeout{3};
    static constexpr std::chrono::seconds kConnectTimeout{5};

    Impl(Role role, ShareScreen::ShareScreenCodec codec, const std::string& localAddress,
         const std::string& remoteAddress, uint32_t scopeId, const std::string& profile, const std::string& chroma,
         uint32_t bitDepth, Clock now);

    bool Initialize();

    std::string CreateLocalDescription(rtc::Description::Type type);
    bool ApplyRemoteDescription(const std::string& sdp, rtc::Description::Type type);
    bool WaitConnected();
    void MarkPeerReady();
    bool SendVideo(const std::vector<uint8_t>& framedPicture);
    bool SendWireMessage(uint32_t type, const std::vector<uint8_t>& payload, bool droppable);
    void RequestKeyFrame();
    void Close();
    // Hands the connection objects to the caller, so that they end on the owner's thread
    // and never inside one of their own callbacks.
    void ReleaseConnection(std::shared_ptr<rtc::PeerConnection>& peerConnection,
                           std::shared_ptr<rtc::Track>& track, std::shared_ptr<rtc::DataChannel>& channel);

    // rtc callbacks.
    void AttachRemoteTrack(const std::shared_ptr<rtc::Track>& track);
    void OnRemoteFrame(const rtc::binary& picture);
    void OnWireMessage(const rtc::binary& message);
    void OnPictureLossIndication();
    // `closedByPeer`: the peer connection reached Closed without this side's Close.
    void OnTransportClosed(bool closedByPeer = false);

    bool IsH265() const { return codec == ShareScreen::ShareScreenCodec::H265; }
    std::shared_ptr<rtc::PeerConnection> Connection() const;
    std::shared_ptr<rtc::Track> VideoTrack() const;
    std::shared_ptr<rtc::DataChannel> Channel() const;

    const Role role;
    const ShareScreen::ShareScreenCodec codec;
    const std::string localAddress;
    const std::string remoteAddress;
    const uint32_t scopeId;
    const std::string profile;
    const std::string chroma;
    const uint32_t bitDepth;
    const std::string fmtp;

    mutable std::mutex trackLock;  // the three connection pointers
    std::shared_ptr<rtc::PeerConnection> peerConnection;
    std::shared_ptr<rtc::Track> videoTrack;
    std::shared_ptr<rtc::DataChannel> dataChannel;

    std::mutex callbackLock;
    std::mutex sendLock;
    std::recursive_mutex deliveryLock;

    StartupPictures startupPictures;  // delivery lock
    bool firstVideoSent = false;      // send lock
    uint64_t skippedStartupPictures = 0;

    FrameCallback frameCallback;              // callback lock
    WireMessageCallback wireMessageCallback;  // callback lock
    std::vector<uint8_t> pendingCursorImage;  // callback lock
    std::vector<uint8_t> pendingCursorState;  // callback lock
    std::atomic<uint64_t> rejectedPictures{0};
    std::atomic<uint64_t> droppedStartupPictures{0};
    std::function<void()> keyFrameRequestCallback;  // callback lock
    ClosedCallback closedCallback;                  // callback lock

    std::atomic<bool> initialized{false};
    std::atomic<bool> peerReady{false};
    std::atomic<bool> closed{false};
    std::atomic<bool> transportClosed{false};
    std::atomic<int64_t> lastKeyFrameRequestMs;

    const Clock now;
    const std::chrono::steady_clock::time_point startTime;
    RtpTimestamps timestamps;  // send lock

private:
    void SetUpSender();
    void SetUpReceiverHandlers(const std::shared_ptr<rtc::Track>& track);
    bool IsExpectedTrack(const rtc::Track& track) const;
    void DeliverStartupPicture(std::vector<uint8_t>& picture, bool randomAccess);
    int64_t NowMs() const;
};

}  // namespace Share
