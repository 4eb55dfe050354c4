#pragma once

#include "Rtc/Sdp/Candidate.h"
#include "Configuration.h"
#include "Rtc/Sctp/DataChannel.h"
#include "Rtc/Sdp/Description.h"
#include "Track.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace rtc {

// One WebRTC session with one peer: ICE on the bound address, DTLS-SRTP, the media tracks
// and at most one pre-negotiated data channel, all bundled on one transport. Signalling
// is explicit (offer, answer) and without trickle: the local description appears once
// gathering is complete and carries the one host candidate.
//
// Threads: each connection has its own loop thread, which runs ICE, DTLS, the incoming
// media chains and the state, track and frame callbacks. The data channel's callbacks run
// on the SCTP threads. No lock of this layer is held while a callback runs, so callbacks
// may call back in, close() included. close() never waits for a callback.
class PeerConnection {
public:
    enum class State { New, Connecting, Connected, Disconnected, Failed, Closed };
    enum class GatheringState { New, InProgress, Complete };
    enum class SignalingState { Stable, HaveLocalOffer, HaveRemoteOffer };

    // Throws std::invalid_argument for ICE servers, a missing or non-numeric bind address,
    // or automatic negotiation.
    explicit PeerConnection(Configuration config);
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    void onStateChange(std::function<void(State)> callback);
    void onGatheringStateChange(std::function<void(GatheringState)> callback);
    void onTrack(std::function<void(std::shared_ptr<Track>)> callback);

    // Only one channel, negotiated with an explicit id, before the offer or answer is made.
    // Throws std::invalid_argument for another init, std::logic_error when too late or a
    // second time.
    std::shared_ptr<DataChannel> createDataChannel(std::string label, DataChannelInit init = {});
    // A sending track, before the offer is made; throws std::logic_error when too late.
    std::shared_ptr<Track> addTrack(Description::Video description);

    // Offer when stable; Answer after a remote offer (Unspec picks the one that fits).
    // Throws std::logic_error in any other signalling state and std::invalid_argument
    // when the tracks cannot be offered.
    void setLocalDescription(Description::Type type = Description::Type::Unspec);
    // An offer when stable, an answer after our offer; std::logic_error otherwise, and
    // std::invalid_argument when the description cannot be used. A remote offer creates
    // one track per accepted video section and calls onTrack before returning.
    void setRemoteDescription(Description description);

    std::optional<Description> localDescription() const;
    std::optional<Description> remoteDescription() const;

    State state() const;
    GatheringState gatheringState() const;
    SignalingState signalingState() const;
    // The selected pair's two candidates, addresses without a zone; false before one is
    // selected.
    bool getSelectedCandidatePair(Candidate* local, Candidate* remote);

    // Idempotent; the connection ends on its loop thread and reports Closed.
    void close();

private:
    class Impl;
    std::shared_ptr<Impl> mImpl;
};

}  // namespace rtc
