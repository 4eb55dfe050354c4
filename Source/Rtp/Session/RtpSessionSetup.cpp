// Set-up, signalling, connection checks and teardown of the RTP session.
#include <limits>
#include <thread>

#include "Rtc/Media/NalUnitDepacketizer.h"
#include "Rtc/Media/NalUnitPacketizer.h"
#include "Rtc/Media/PliHandler.h"
#include "Rtc/RandomNumbers.h"
#include "Rtc/Media/RtcpReceivingSession.h"
#include "Rtc/Media/RtcpSrReporter.h"
#include "Rtc/Media/RtpPacketizationConfig.h"
#include "Rtp/FormatLog.h"
#include "HostCandidateFilter.h"
#include "Rtp/Ipv6Address.h"
#include "ShareScreenRtpSessionImpl.h"
#include "VideoFmtp.h"
#include "Rtp/Assembly/VideoPacketAssembly.h"

namespace Share {

using State = rtc::PeerConnection::State;

// Builds the peer connection, exchanges descriptions, waits for the link and tears it down. The
// object must be owned by a shared_ptr before Initialize, which registers callbacks through weak
// pointers; a callback arriving after the session is gone does nothing. A sender adds its video
// track during Initialize, while a receiver takes its track from the connection later. Signalling
// follows, and WaitConnected then polls until connection, track and channel are all open.
// trackLock guards those three pointers, and the transportClosed and closed flags end the polling
// loops.
ShareScreenRtpSession::Impl::Impl(Role sessionRole, ShareScreen::ShareScreenCodec sessionCodec,
                                  const std::string& local, const std::string& remote, uint32_t scope,
                                  const std::string& sessionProfile, const std::string& sessionChroma,
                                  uint32_t sessionBitDepth, Clock clock)
    : role(sessionRole),
      codec(sessionCodec),
      localAddress(local),
      remoteAddress(remote),
      scopeId(scope),
      profile(sessionProfile),
      chroma(sessionChroma),
      bitDepth(sessionBitDepth),
      fmtp(BuildVideoFmtp(sessionCodec, sessionProfile, sessionChroma, sessionBitDepth)),
      lastKeyFrameRequestMs(std::numeric_limits<int64_t>::min()),
      now(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      startTime(now()),
      timestamps(rtc::RandomU32()) {}

bool ShareScreenRtpSession::Impl::Initialize() {
    try {
        rtc::Configuration config;
        config.bindAddress = localAddress;
        // Descriptions are made only when CreateLocalDescription asks for one, not whenever a
        // track or channel is added.
        config.disableAutoNegotiation = true;
        config.maxMessageSize = kMaxMessageSize;
        auto connection = std::make_shared<rtc::PeerConnection>(config);
        {
            std::lock_guard lock(trackLock);
            // Stored before the callbacks are registered, because they and SetUpSender reach the
            // connection through Connection().
            peerConnection = connection;
        }
        // The session owns the connection and the connection owns these callbacks. A shared
        // pointer in them would form a cycle and keep both alive.
        const std::weak_ptr<Impl> weak = weak_from_this();
        connection->onStateChange([weak](State state) {
            // Other states, a passing Disconnected included, are ignored. Closed is reported as
            // closed by the peer, Failed as a loss.
            if (state != State::Failed && state != State::Closed) return;
            if (auto self = weak.lock()) self->OnTransportClosed(state == State::Closed);
        });
        connection->onTrack([weak](std::shared_ptr<rtc::Track> track) {
            if (auto self = weak.lock()) self->AttachRemoteTrack(track);
        });

        // With negotiated set, the channel is not announced in-band: both ends must create it with
        // the same id.
        auto channel = connection->createDataChannel(
            kChannelLabel, rtc::DataChannelInit{.negotiated = true, .id = 0, .protocol = kChannelProtocol});
        {
            std::lock_guard lock(trackLock);
            dataChannel = channel;
        }
        // The connection reports Closed or Failed before its channel closes with it; a channel
        // that closes while the connection stays up has failed on its own.
        channel->onClosed([weak] {
            if (auto self = weak.lock()) {
                const auto peer = self->Connection();
                // A connection that is already released gives false, so it is not reported as
                // closed by the peer.
                self->OnTransportClosed(peer && peer->state() == State::Closed);
            }
        });
        // Only binary messages are handled; the second callback discards text.
        channel->onMessage(
            [weak](rtc::binary message) {
                if (auto self = weak.lock()) self->OnWireMessage(message);
            },
            [](std::string) {});

        // The track must exist before the local description is made, or the description would have
        // no video section.
        if (role == Role::Sender) SetUpSender();
        initialized = true;
        return true;
    } catch (const std::exception& error) {
        FormatLog("[Pondrell Screen][RTP] setup failed error=%s", error.what());
        return false;
    }
}

void ShareScreenRtpSession::Impl::SetUpSender() {
    rtc::Description::Video video("video", rtc::Description::Direction::SendOnly);
    if (IsH265()) {
        // An empty fmtp is passed as no value at all for H.265, so an empty string is not handed
        // on.
        video.addH265Codec(kPayloadType, fmtp.empty() ? std::nullopt : std::optional<std::string>(fmtp));
    } else {
        video.addH264Codec(kPayloadType, fmtp);
    }
    // Setting the lowest bit rules out an SSRC of zero: 0 becomes 1, 6 becomes 7, and odd values
    // stay as they are.
    const uint32_t ssrc = rtc::RandomU32() | 1u;
    video.addSSRC(ssrc, std::string(kCname));
    auto track = Connection()->addTrack(video);

    // Uses the SSRC and payload type announced in the description above, and is shared by
    // packetizer and sender reports so that both speak of the same stream.
    auto config = std::make_shared<rtc::RtpPacketizationConfig>(ssrc, kCname, kPayloadType, kVideoClockRate);
    std::shared_ptr<rtc::MediaHandler> packetizer;
    if (IsH265()) {
        packetizer = std::make_shared<rtc::H265RtpPacketizer>(rtc::NalUnit::Separator::LongStartSequence, config,
                                                              kMaxFragmentSize);
    } else {
        packetizer = std::make_shared<rtc::H264RtpPacketizer>(rtc::NalUnit::Separator::LongStartSequence, config,
                                                              kMaxFragmentSize);
    }
    track->setMediaHandler(packetizer);
    track->chainMediaHandler(std::make_shared<rtc::RtcpSrReporter>(config));
    const std::weak_ptr<Impl> weak = weak_from_this();
    track->chainMediaHandler(std::make_shared<rtc::PliHandler>([weak] {
        if (auto self = weak.lock()) self->OnPictureLossIndication();
    }));
    std::lock_guard lock(trackLock);
    // Published last, so SendVideo cannot find a track whose handler chain is unfinished.
    videoTrack = track;
}

// Blocks the caller until gathering completes. The result is empty on timeout, closing, an
// exception or an SDP over the size limit.
std::string ShareScreenRtpSession::Impl::CreateLocalDescription(rtc::Description::Type type) {
    try {
        auto connection = Connection();
        if (!connection) return {};
        connection->setLocalDescription(type);
        // Measured on the real steady clock, not on the session clock, so a clock given to the
        // constructor does not change the timeout.
        const auto deadline = std::chrono::steady_clock::now() + kDescriptionTimeout;
        while (!closed && !transportClosed) {
            // Waiting for completion puts all gathered candidates into the one SDP text. It is
            // tested before the deadline, so completion seen in the last round still counts.
            if (connection->gatheringState() == rtc::PeerConnection::GatheringState::Complete) {
                const auto description = connection->localDescription();
                if (!description) return {};
                std::string sdp = description->generateSdp("\r\n");
                if (sdp.size() > kMaxSdpBytes) return {};
                return sdp;
            }
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(kPollInterval);
        }
    } catch (const std::exception& error) {
        FormatLog("[Pondrell Screen][RTP] SDP generation failed error=%s", error.what());
    }
    return {};
}

bool ShareScreenRtpSession::Impl::ApplyRemoteDescription(const std::string& sdp, rtc::Description::Type type) {
    // Only the filtered text is used from here on. For a link-local peer its candidates now carry
    // this side's scopeId, which the local system needs to pick the interface.
    const std::string filtered = FilterHostCandidates(sdp, remoteAddress, scopeId);
    if (filtered.empty()) {
        FormatLog("[Pondrell Screen][RTP] rejected SDP without candidate on selected network path");
        return false;
    }
    try {
        auto connection = Connection();
        if (!connection) return false;
        connection->setRemoteDescription(rtc::Description(filtered, type));
        return true;
    } catch (const std::exception& error) {
        // The layer's error texts name the broken rule only, never SDP content.
        FormatLog("[Pondrell Screen][RTP] remote SDP rejected error=%s", error.what());
        return false;
    }
}

bool ShareScreenRtpSession::Impl::WaitConnected() {
    const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
    while (!transportClosed && !closed) {
        auto connection = Connection();
        auto track = VideoTrack();
        auto channel = Channel();
        if (!connection) return false;
        // All three must be open in the same round; until then the loop sleeps and looks again.
        if (connection->state() == State::Connected && track && track->isOpen() && channel && channel->isOpen()) {
            rtc::Candidate local;
            rtc::Candidate remote;
            // From here the result is final: a connection over any other address pair returns
            // false at once instead of waiting for the deadline.
            if (!connection->getSelectedCandidatePair(&local, &remote)) return false;
            const auto localSelected = local.address();
            const auto remoteSelected = remote.address();
            // Compared without scopes, so a link-local address matches with or without its "%"
            // part.
            return localSelected && remoteSelected && SameIpv6Address(*localSelected, localAddress) &&
                   SameIpv6Address(*remoteSelected, remoteAddress);
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(kPollInterval);
    }
    return false;
}

bool ShareScreenRtpSession::Impl::IsExpectedTrack(const rtc::Track& track) const {
    if (track.mid() != "video") return false;
    const rtc::Description::Media description = track.description();
    const rtc::Description::RtpMap* map = description.rtpMap(kPayloadType);
    if (!map) return false;
    // Payload type, clock rate and codec name must all match; an H264 track is refused in an H.265
    // session.
    return map->clockRate == static_cast<int>(kVideoClockRate) && map->format == (IsH265() ? "H265" : "H264");
}

void ShareScreenRtpSession::Impl::AttachRemoteTrack(const std::shared_ptr<rtc::Track>& track) {
    if (role == Role::Sender || closed || !track) return;
    try {
        if (!IsExpectedTrack(*track)) {
            FormatLog("[Pondrell Screen][RTP] rejected unexpected track mid=%s", track->mid().c_str());
            // Only this track is closed. The session stays up and videoTrack is left as it was.
            track->close();
            return;
        }
        // The handlers come first, then the frame callback, and the track is published last.
        // WaitConnected can therefore not report success before pictures have somewhere to go.
        SetUpReceiverHandlers(track);
        const std::weak_ptr<Impl> weak = weak_from_this();
        track->onFrame([weak](rtc::binary picture, rtc::FrameInfo) {
            if (auto self = weak.lock()) self->OnRemoteFrame(picture);
        });
        std::lock_guard lock(trackLock);
        videoTrack = track;
    } catch (const std::exception& error) {
        FormatLog("[Pondrell Screen][RTP] track setup failed error=%s", error.what());
        // A receiver without a working track is treated like a lost transport, which also ends
        // WaitConnected early.
        OnTransportClosed();
    }
}

void ShareScreenRtpSession::Impl::SetUpReceiverHandlers(const std::shared_ptr<rtc::Track>& track) {
    std::shared_ptr<rtc::MediaHandler> depacketizer;
    if (IsH265()) {
        depacketizer = std::make_shared<rtc::H265RtpDepacketizer>(rtc::NalUnit::Separator::LongStartSequence);
    } else {
        depacketizer = std::make_shared<rtc::H264RtpDepacketizer>(rtc::NalUnit::Separator::LongStartSequence);
    }
    // Incoming packets pass the chain from its end to its start: receiving session, then assembly,
    // then depacketizer. Chained the other way round, the depacketizer would get packets before
    // they were put in order.
    track->setMediaHandler(depacketizer);
    const std::weak_ptr<Impl> weak = weak_from_this();
    track->chainMediaHandler(std::make_shared<VideoPacketAssembly>(
        IsH265(),
        [weak] {
            if (auto self = weak.lock()) self->RequestKeyFrame();
        },
        now));
    // Being last in the chain, it sees each packet on arrival, before the assembly holds it back,
    // so it can notice gaps and ask for resends in time.
    track->chainMediaHandler(std::make_shared<rtc::RtcpReceivingSession>());
}

void ShareScreenRtpSession::Impl::OnTransportClosed(bool closedByPeer) {
    // Set before the early return, so the set-up loops stop even when no callback is due. Before
    // peer-ready the caller learns of the loss from their results instead.
    transportClosed = true;
    if (!peerReady || closed) return;
    ClosedCallback callback;
    {
        std::lock_guard lock(callbackLock);
        callback = closedCallback;
    }
    if (callback) callback(closedByPeer);
}

void ShareScreenRtpSession::Impl::Close() {
    // Only the first call goes on. Since closed is set before the connection closes,
    // OnTransportClosed returns early and the session's own closing is not reported.
    if (closed.exchange(true)) return;
    {
        std::lock_guard lock(callbackLock);
        peerReady = false;
        pendingCursorImage.clear();
        pendingCursorState.clear();
    }
    // Connection() has released trackLock by the time close() runs, so callbacks fired by the
    // closing can take that lock.
    if (auto connection = Connection()) connection->close();
}

void ShareScreenRtpSession::Impl::ReleaseConnection(std::shared_ptr<rtc::PeerConnection>& connection,
                                                    std::shared_ptr<rtc::Track>& track,
                                                    std::shared_ptr<rtc::DataChannel>& channel) {
    // Moves the pointers out, so the caller can destroy the objects after the lock is released.
    // Afterwards the accessors return null, which their callers check.
    std::lock_guard lock(trackLock);
    connection = std::move(peerConnection);
    track = std::move(videoTrack);
    channel = std::move(dataChannel);
}

std::shared_ptr<rtc::PeerConnection> ShareScreenRtpSession::Impl::Connection() const {
    std::lock_guard lock(trackLock);
    // Returns a shared copy: the connection stays alive for the caller even if ReleaseConnection
    // runs in between.
    return peerConnection;
}

std::shared_ptr<rtc::Track> ShareScreenRtpSession::Impl::VideoTrack() const {
    std::lock_guard lock(trackLock);
    return videoTrack;
}

std::shared_ptr<rtc::DataChannel> ShareScreenRtpSession::Impl::Channel() const {
    std::lock_guard lock(trackLock);
    return dataChannel;
}

}  // namespace Share
