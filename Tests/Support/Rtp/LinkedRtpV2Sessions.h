#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "Rtp/Transport/RtpV2Session.h"
#include "Support/PipeLane.h"
#include "Support/Rtp/FakeRtpV2Session.h"

namespace RtpTest {

// Which of the two peers a session belongs to: each peer's transport takes its own side's
// factory.
enum class LinkSide { A = 0, B = 1 };

// What a session's WaitConnected does from now on; sessions already waiting follow a change.
enum class LinkConnect {
    Connect,         // true once the answer has been applied on the offering side
    StayConnecting,  // blocks until the mode changes, the session fails or closes
    Fail,            // false at once
};

// Two sides of in-memory RTP V2 sessions that reach each other, for tests that run two
// transports, engines or share managers in one process.
//
// An offering session and the session answering its offer on the other side form a link.
// The offer and answer texts name the link, so a link only forms when the exchange carries
// them across, as the engine does on its Control connection: the test routes the signals
// (e.g. through an EnginePipe) and the pair routes the media. A link connects only when
// each side's remote address is the other's local address (scopes aside). It carries
// pictures (each framed picture's access unit), data-channel messages and the receiver's
// key-frame requests, each direction on its own PipeLane, delivered on the lane's thread.
//
// As in the WebRTC session: no media is sent before MarkPeerReady; the receiver holds what
// arrives before it and hands it on then (here all of it, in order); a picture without a
// usable access unit is dropped with a key-frame request; when one session closes, the
// other fails its wait, or fires its closed callback once past peer-ready. Unlike it:
// a connection lost between the wait and MarkPeerReady is reported there rather than not
// at all, key-frame requests are not limited, and the sender passes every picture on.
//
// Each side's sessions are kept by a FakeRtpV2SessionFactory, whose script still applies
// (its offer and answer texts are replaced; an empty one still fails).
//
// Two engines:
//     RtpTest::LinkedRtpV2Sessions rtp;  // before the engines: outlives their sessions
//     optionsA.rtpSessions = rtp.Factory(RtpTest::LinkSide::A);
//     optionsB.rtpSessions = rtp.Factory(RtpTest::LinkSide::B);
//     ... make both engines and the EnginePipe that carries their 'SCRT' signals;
//     a.SetRtcAddresses(addressA, addressB); b.SetRtcAddresses(addressB, addressA);
//     rtp.SetConnect(RtpTest::LinkConnect::StayConnecting);  // before a start: hold Connecting
//     rtp.WaitConnecting(2);                                  // both sessions wait
//     rtp.Fail(RtpTest::LinkSide::B);                         // B's connection is lost
class LinkedRtpV2Sessions {
public:
    // Packet types on the lanes.
    static constexpr std::uint32_t kVideo = 1;            // an access unit
    static constexpr std::uint32_t kWireMessage = 2;      // a serialised data-channel message
    static constexpr std::uint32_t kKeyFrameRequest = 3;  // receiver to sender
    static constexpr std::uint32_t kClosed = 4;           // the far session closed

    LinkedRtpV2Sessions();
    // Ends the lanes' threads; sessions that live on send nothing more.
    ~LinkedRtpV2Sessions();
    LinkedRtpV2Sessions(const LinkedRtpV2Sessions&) = delete;
    LinkedRtpV2Sessions& operator=(const LinkedRtpV2Sessions&) = delete;

    ShareScreen::RtpV2SessionFactory Factory(LinkSide side);
    // The sessions one side has made, with their records and script.
    FakeRtpV2SessionFactory& Sessions(LinkSide side);

    void SetConnect(LinkConnect connect);
    // The side's open sessions lose their connection: a waiting or later WaitConnected
    // fails, a session past peer-ready fires its closed callback on this thread, and
    // sends fail. The far side learns nothing of it.
    void Fail(LinkSide side);
    void FailBoth();

    // Links made so far (an offer answered across the pair).
    std::size_t LinkCount() const;
    // Waits until `count` sessions are inside WaitConnected at once; false after 10 s.
    bool WaitConnecting(std::size_t count) const;
    // Waits until the side's latest session was marked peer-ready, from which on it sends
    // media; false after 10 s. The transport reports Connected just before.
    bool WaitPeerReady(LinkSide side) const;
    // What the latest link carries from `from`'s session; empty before the first link.
    std::shared_ptr<TestSupport::PipeLane> Lane(LinkSide from) const;

    struct State;

private:
    std::shared_ptr<State> state_;
    std::array<std::unique_ptr<FakeRtpV2SessionFactory>, 2> sides_;
};

}  // namespace RtpTest
