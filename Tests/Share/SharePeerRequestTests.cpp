// A peer asking this PC to send its screen, through the engine to TCP media.
#include <gtest/gtest.h>

#include <atomic>

#include "ShareEngineFlowFixture.h"
#include "Support/Share/ScriptedPeerNegotiator.h"

namespace Share::Test {
namespace {

using ShareScreen::ScreenCommandKind;
using ShareScreen::VideoNegotiationMessageType;

// The bits of 0x17A contain the three masks above it: 0x8 + 0x30 + 0x40 = 0x78, and the remaining
// 0x102 makes 0x17A.
constexpr std::uint32_t kRequired = 0x8;
// Two bits wide, so a test for its presence compares the masked value with the whole mask; a
// nonzero result could come from one bit alone.
constexpr std::uint32_t kRtpV2 = 0x30;
constexpr std::uint32_t kNegotiated = 0x40;
constexpr std::uint32_t kNegotiatedRequest = 0x17A;
// The Offer and the later Media connection both carry this number, so that they belong to one
// session.
constexpr std::uint64_t kSession = 81;

// The scripted peer asks this PC to send its screen, as a peer's remote start does (Offer on
// the Control connection, Request Start Server, then its Media connection), and the user says Yes.
class PeerRequestTest : public ShareEngineFlowTest {
protected:
    // The approval callback is installed before the peer connects, so no request can arrive while
    // there is none.
    void SetUp() override {
        manager->SetMirrorRequestApproval([this](const Network::NetworkEndpoint&) {
            ++questions;
            return true;
        });
        control = Connect();
        ASSERT_TRUE(control);
    }

    // Offer, then the request; the engine's Accepted is returned.
    std::optional<ShareScreen::ScreenCommand> Request(std::uint32_t flags, std::uint32_t requestId) {
        // The Offer goes ahead of the request on the same connection. Only Accepted is waited for,
        // so a test that expects a rejection sends its command itself.
        if (!peer.SendHandshake(control, MediaHandshakeType::Offer, kSession)) return std::nullopt;
        if (!peer.SendCommand(control, ScreenCommandKind::RequestStartServer, flags, requestId, 1280, 720)) {
            return std::nullopt;
        }
        return peer.WaitForCommand(control, ScreenCommandKind::RequestStartAccepted);
    }
    Connection OpenMedia() { return ShareEngineFlowTest::OpenMedia(kSession); }
    // An allowed request with RTP V2 (not negotiated): the sender offers RTP V2 in its Start
    // Client and waits for it first, with the Media connection Ready.
    void StartWithRtpV2(std::uint32_t requestId, Connection& media) {
        // A failed ASSERT returns from this helper only, not from the test. Callers therefore
        // check HasFatalFailure() before going on, and the connection is handed back through a
        // parameter because ASSERT needs a void function.
        ASSERT_TRUE(Request(kRequired | kRtpV2, requestId));
        const auto start = peer.WaitForCommand(control, ScreenCommandKind::StartClient);
        ASSERT_TRUE(start);
        ASSERT_EQ(start->flags & kRtpV2, kRtpV2);
        media = OpenMedia();
        ASSERT_TRUE(media);
    }

    // Monitor passes for `passes` x 100 ms. After a pass that pinged, the peer answers the
    // Ping, then asks for a time sample: the sample's answer shows that the Pong before it was
    // handled before the clock moves on.
    void PassAnsweringPings(int passes) {
        for (int pass = 0; pass < passes; ++pass) {
            Pass();
            if (HasFatalFailure()) return;
            bool pinged = false;
            {
                // Held just for this read. The waits below depend on the engine handling the
                // peer's packets, so they run without the lock.
                std::lock_guard lock(EngineImpl().heartbeatMutex);
                pinged = EngineImpl().heartbeat.awaitingPong;
            }
            if (!pinged) continue;
            // A running total kept across calls. On the third Ping it is 3: three Pings must have
            // arrived, the time request is numbered 3, and three responses are awaited.
            ++answered;
            ASSERT_TRUE(WaitForCommands(control, ScreenCommandKind::Ping, answered));
            ASSERT_TRUE(peer.SendCommand(control, ScreenCommandKind::Pong, 0, 0));
            const auto request = ShareScreen::MakeTimeSyncCommand(ScreenCommandKind::TimeSyncRequest,
                                                                  static_cast<std::uint32_t>(answered), 1, 0, 0);
            ASSERT_TRUE(peer.Send(control, kScrc, ShareScreen::SerializeScreenCommand(request)));
            ASSERT_TRUE(WaitForCommands(control, ScreenCommandKind::TimeSyncResponse, answered));
        }
    }

    Connection control;
    std::atomic<int> questions{0};
    std::size_t answered = 0;
};

// Follows a plain request from acceptance to the first picture. It holds back the Media connection
// at first, to show that sending has started but no transport is chosen until that connection is
// Ready.
TEST_F(PeerRequestTest, AnAllowedRequestStartsSendingAndPicturesGoOverTcpMediaOnceItIsReady) {
    const auto accepted = Request(kRequired, 41);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->requestId, 41u);
    // A request without the negotiated bit is accepted with no flags; the negotiated test below
    // gets that bit back.
    EXPECT_EQ(accepted->flags, 0u);
    const auto start = peer.WaitForCommand(control, ScreenCommandKind::StartClient);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->requestId, 41u);
    EXPECT_EQ(start->width, 1280u);
    EXPECT_EQ(start->height, 720u);
    EXPECT_EQ(start->flags & kRtpV2, 0u);
    ASSERT_TRUE(listener->WaitFor("mirrorSenderStarted [::1]:"));
    EXPECT_TRUE(Engine().IsSending());
    EXPECT_EQ(questions.load(), 1);

    // No media before the Media connection is Ready.
    Pass();
    Pass();
    EXPECT_EQ(log.Count("media transport selected="), 0u);
    const Connection media = OpenMedia();
    ASSERT_TRUE(media);
    ASSERT_TRUE(PassUntilLogged("media transport selected=TCP (Media Ready confirmed)", 3));
    EXPECT_TRUE(Engine().IsTcpMediaSelected());

    // The frame is delivered after the transport is selected, so the picture the peer receives
    // must have gone that way. The first one has to be a key frame, as a decoder has nothing
    // earlier to build on.
    ASSERT_TRUE(components->capture->DeliverFrame());
    const auto picture = WaitForPicture(media);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->keyFrame, 1u);
    EXPECT_EQ(picture->width, 1280u);
    EXPECT_EQ(picture->height, 720u);
    // Pictures belong on the Media connection, so the Control connection must not have carried
    // one.
    for (const ScreenPacket& packet : peer.Received(control)) EXPECT_NE(packet.type, kScrf);

    EXPECT_EQ(listener->Count("mirrorSenderStarted"), 1u);
    EXPECT_EQ(log.Count("mirror screen started as sender endpoint=[::1]:"), 1u);
    EXPECT_TRUE(Control());
}

TEST_F(PeerRequestTest, WhenRtpV2DoesNotConnectTheSenderFallsBackToTheReadyTcpMediaAfterTenSeconds) {
    Connection media;
    StartWithRtpV2(46, media);
    if (HasFatalFailure()) return;
    // 99 passes of 100 ms make 9,900 ms, just short of the ten seconds. The two passes allowed
    // below reach 10,100 ms, so the fallback must fall in between.
    PassAnsweringPings(99);
    EXPECT_EQ(log.Count("media transport selected="), 0u);
    // Shows that the heartbeat really pinged during the wait; without that, finding no heartbeat
    // disconnect would prove little.
    EXPECT_GT(answered, 0u);
    ASSERT_TRUE(PassUntilLogged("media transport selected=TCP (Media Ready confirmed)", 2));
    EXPECT_EQ(log.Count("heartbeat disconnect"), 0u);
    ASSERT_TRUE(components->capture->DeliverFrame());
    const auto picture = WaitForPicture(media);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->keyFrame, 1u);
    EXPECT_TRUE(Engine().IsSending());
    EXPECT_EQ(listener->Count("mirrorSenderStarted"), 1u);
}

TEST_F(PeerRequestTest, ARequestWhileThisPcSendsIsRejectedByTheEngineWithoutAskingTheUser) {
    ASSERT_TRUE(Request(kRequired, 42));
    ASSERT_TRUE(listener->WaitFor("mirrorSenderStarted"));
    // Sent directly, because Request() would wait for an Accepted that doesn't come.
    ASSERT_TRUE(peer.SendCommand(control, ScreenCommandKind::RequestStartServer, kRequired, 43, 1280, 720));
    const auto rejected = peer.WaitForCommand(control, ScreenCommandKind::RequestStartRejected);
    ASSERT_TRUE(rejected);
    EXPECT_EQ(rejected->requestId, 43u);
    EXPECT_EQ(log.Count("RequestStartServer rejected: sender/receiver already active"), 1u);
    // The one question belongs to the first request. The second is turned down by the engine
    // before the user is asked, so it also leaves no "refused" line.
    EXPECT_EQ(log.Count("RequestStartServer awaiting local confirmation"), 1u);
    EXPECT_EQ(log.Count("RequestStartServer refused"), 0u);
    EXPECT_EQ(questions.load(), 1);
    EXPECT_TRUE(Engine().IsSending());
    EXPECT_EQ(listener->Count("mirrorSenderStarted"), 1u);
}

TEST_F(PeerRequestTest, ANegotiatedRequestToAPeerWithoutRtpV2SendsOverTcpMediaAndReportsTheStartOnce) {
    // The negotiator plays the peer's side and is told how far to answer, which lets the test stop
    // between the capabilities and the offer.
    TestSupport::ScriptedPeerNegotiator negotiator(peer, control, false);
    const auto accepted = Request(kNegotiatedRequest, 44);
    ASSERT_TRUE(accepted);
    // The request also carried the RTP V2 and other bits, but the acceptance returns the
    // negotiated bit alone.
    EXPECT_EQ(accepted->flags, kNegotiated);
    ASSERT_TRUE(negotiator.AnswerThrough(VideoNegotiationMessageType::VideoCapabilities));
    // The offer is awaited but not yet answered, so the engine is held in mid-negotiation for the
    // checks that follow.
    const auto offer = peer.WaitFor(control, [](const ScreenPacket& packet) {
        ShareScreen::VideoNegotiationMessage message;
        return packet.type == kScvn && ShareScreen::ParseVideoNegotiationMessage(packet.payload, message, nullptr) &&
               message.type == VideoNegotiationMessageType::VideoOffer;
    });
    ASSERT_TRUE(offer);
    // Negotiating, not sending yet: nothing reported.
    EXPECT_TRUE(Engine().IsNegotiationActive());
    EXPECT_FALSE(Engine().IsSending());
    EXPECT_EQ(listener->Count("mirrorSenderStarted"), 0u);
    EXPECT_EQ(log.Count("mirror screen started as sender"), 0u);

    ASSERT_TRUE(negotiator.AnswerThrough(VideoNegotiationMessageType::VideoOffer));
    EXPECT_EQ(negotiator.Negotiator().SelectedConfiguration().transport, "tcp-media-v1");
    ASSERT_TRUE(log.WaitFor("video candidate codec="));
    const auto candidates = log.Matching("video candidate codec=");
    // The request's flags include RTP V2, yet each candidate must use TCP, because the peer
    // doesn't support the other transport.
    for (const std::string& line : candidates) EXPECT_NE(line.find(" transport=tcp-media-v1"), std::string::npos) << line;
    const auto start = peer.WaitForCommand(control, ScreenCommandKind::StartClient);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->flags & kNegotiated, kNegotiated);
    EXPECT_EQ(start->flags & kRtpV2, 0u);
    // The size in Start Client has to agree with the offer the peer accepted, not merely with the
    // size it first asked for.
    EXPECT_TRUE(negotiator.Negotiator().MatchesAcceptedOffer(start->width, start->height, true));
    ASSERT_TRUE(listener->WaitFor("mirrorSenderStarted [::1]:"));
    EXPECT_TRUE(Engine().IsSending());

    // Later routed packets and the TCP media connection report nothing more.
    negotiator.Negotiator().SendProbeReady();
    const Connection media = OpenMedia();
    ASSERT_TRUE(media);
    ASSERT_TRUE(PassUntilLogged("media transport selected=TCP (Media Ready confirmed)", 3));
    ASSERT_TRUE(components->capture->DeliverFrame());
    ASSERT_TRUE(WaitForPicture(media));
    // Counted after the probe message, the Media connection and a picture, so a second report
    // caused by any of them would show up here.
    EXPECT_EQ(listener->Count("mirrorSenderStarted"), 1u);
    EXPECT_EQ(log.Count("mirror screen started as sender endpoint=[::1]:"), 1u);
    EXPECT_EQ(questions.load(), 1);
}

// The opposite of the fallback test: RTP V2 connects, so the TCP Media connection is only a spare,
// and losing it must not end the session.
TEST_F(PeerRequestTest, ClosingTheMediaConnectionWhileRtpV2CarriesThePicturesKeepsTheSession) {
    Connection media;
    StartWithRtpV2(45, media);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(ConnectSenderRtp(control));
    ASSERT_TRUE(WaitUntil([this] { return Engine().IsRtpTransportConnected(); }));
    // 20 passes are at most 2 seconds, well before the ten-second fallback to TCP could happen.
    ASSERT_TRUE(PassUntilLogged("media transport selected=RTP/SRTP V2", 20));
    ASSERT_FALSE(Engine().IsTcpMediaSelected());
    // Kept for comparison, so that the check below proves it is the same Control connection and
    // not a replacement.
    const auto session = Control();

    media->Close("media leaves");
    // The listener's report shows that the close was noticed. The pass after it gives the monitor
    // a chance to react before the checks that nothing was stopped.
    ASSERT_TRUE(listener->WaitFor("peerDisconnected"));
    Pass();
    EXPECT_EQ(log.Count("active socket closed"), 0u);
    EXPECT_EQ(log.Count("receiver graceful stop"), 0u);
    EXPECT_EQ(listener->Count("sessionPeerDisconnected"), 0u);
    EXPECT_EQ(Control(), session);
    EXPECT_TRUE(Engine().IsSending());
    // The Media connection's own state must still be cleared, even though sending goes on.
    EXPECT_FALSE(EngineImpl().mediaConnectionReady.load());
    EXPECT_FALSE(peer.IsClosed(control));
}

}  // namespace
}  // namespace Share::Test
