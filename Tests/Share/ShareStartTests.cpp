// Starting a share to a scripted peer: sizes, negotiation and refusals.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "RefusingPort.h"
#include "ShareManagerFixture.h"
#include "ShareTestPackets.h"
#include "Support/CaseName.h"
#include "Support/Share/ScriptedPeerNegotiator.h"

namespace Share::Test {
namespace {

using namespace std::chrono_literals;
using ShareScreen::ScreenCommandKind;
using ShareScreen::VideoNegotiationMessage;
using ShareScreen::VideoNegotiationMessageType;
using Handshake = MediaHandshakeType;

// Waits for the first kScvn packet on the connection that both parses and has the wanted type;
// packets that fail either test are passed over. Returns nullopt when no such packet comes.
std::optional<VideoNegotiationMessage> WaitForNegotiation(TestSupport::ScriptedSharePeer& peer,
                                                          const TestSupport::ScriptedSharePeer::Connection& connection,
                                                          VideoNegotiationMessageType type) {
    // The predicate can only answer yes or no, so the message it parses is lost and the matching
    // payload is parsed a second time below. That second result goes unchecked because the same
    // bytes have just parsed.
    const auto packet = peer.WaitFor(connection, [type](const ScreenPacket& received) {
        VideoNegotiationMessage message;
        return received.type == kScvn && ShareScreen::ParseVideoNegotiationMessage(received.payload, message, nullptr) &&
               message.type == type;
    });
    if (!packet) return std::nullopt;
    VideoNegotiationMessage message;
    ShareScreen::ParseVideoNegotiationMessage(packet->payload, message, nullptr);
    return message;
}

// 1000x600 differs from every primary size used in the size cases, so a peer that is told this
// size can only have been given the config's and not the display's.
ShareScreen::ShareScreenConfig SomeConfig() {
    ShareScreen::ShareScreenConfig config;
    config.width = 1000;
    config.height = 600;
    config.fps = 30;
    return config;
}

// One start and the size the peer must be told: primary is what this PC's display reports, the
// advertised pair is what must arrive in the capabilities message.
struct StartSizeCase {
    const char* name;
    bool mirror;
    ShareScreen::PrimaryDisplaySizeValue primary;
    std::uint32_t advertisedWidth;
    std::uint32_t advertisedHeight;
};

class StartSizeTest : public ShareManagerTest, public ::testing::WithParamInterface<StartSizeCase> {};

// The size reaches the peer in the sender's capability advertisement.
TEST_P(StartSizeTest, AStartConnectsAdoptsTheControlConnectionAndNegotiatesAtItsSize) {
    const StartSizeCase& c = GetParam();
    // Has to be set before the start, since a mirror takes its size from the primary display and
    // is refused without a usable one.
    components->primarySize = c.primary;
    const bool started = c.mirror ? manager->StartMirrorScreenTo(peer.Endpoint(), 0, SomeConfig())
                                  : manager->StartExtendScreenTo(peer.Endpoint(), 0, SomeConfig());
    ASSERT_TRUE(started);
    EXPECT_EQ(log.Count(std::string(c.mirror ? "Mirror" : "Extend") + " sender negotiation started"), 1u);
    EXPECT_TRUE(listener->WaitFor("peerConnected [::1]:" + std::to_string(peer.Port())));
    // Connections are numbered from 0 in the order the peer accepted them, so this is the one the
    // start made.
    const auto accepted = peer.Accepted(0);
    ASSERT_TRUE(accepted);
    ASSERT_TRUE(Control());
    // A start that returns true has only begun negotiating: the Control connection is adopted, but
    // no sender runs yet.
    EXPECT_TRUE(manager->IsNegotiationActive());
    EXPECT_FALSE(manager->IsSending());
    const auto capabilities = WaitForNegotiation(peer, accepted, VideoNegotiationMessageType::VideoCapabilities);
    ASSERT_TRUE(capabilities);
    // For a mirror of 1367x769 each odd side drops by one, giving 1366x768, while 1920x1080 is
    // already even and passes unchanged. An extend sends the config's 1000x600 whatever the
    // primary is, even 0x0.
    EXPECT_EQ(capabilities->capabilities.pixelWidth, c.advertisedWidth);
    EXPECT_EQ(capabilities->capabilities.pixelHeight, c.advertisedHeight);
    EXPECT_EQ(capabilities->capabilities.operation, c.mirror ? ShareScreen::VideoNegotiationOperation::Mirror
                                                             : ShareScreen::VideoNegotiationOperation::Extend);
}

INSTANTIATE_TEST_SUITE_P(Starts, StartSizeTest,
                         ::testing::Values(StartSizeCase{"MirrorTakesTheEvenPrimarySize", true, {1367, 769}, 1366, 768},
                                           StartSizeCase{"MirrorOfAnEvenPrimary", true, {1920, 1080}, 1920, 1080},
                                           StartSizeCase{"ExtendKeepsTheConfigSize", false, {1367, 769}, 1000, 600},
                                           StartSizeCase{"ExtendWithoutAPrimary", false, {0, 0}, 1000, 600}),
                         TestSupport::ByName());

class InvalidPrimaryTest : public ShareManagerTest,
                           public ::testing::WithParamInterface<ShareScreen::PrimaryDisplaySizeValue> {};

// The primary size is checked before anything is connected, so a refused mirror leaves no
// connection, no Control and no negotiation behind.
TEST_P(InvalidPrimaryTest, AMirrorWithoutAUsablePrimaryDisplayConnectsNothing) {
    components->primarySize = GetParam();
    EXPECT_FALSE(manager->StartMirrorScreenTo(peer.Endpoint(), 0, SomeConfig()));
    EXPECT_EQ(log.Count("StartMirrorScreenTo failed: local primary display geometry is unavailable"), 1u);
    // That no connection comes can only be shown by waiting a while; 300 ms bounds what each case
    // costs.
    EXPECT_FALSE(peer.Accepted(0, 300ms));
    EXPECT_FALSE(Control());
    EXPECT_FALSE(manager->IsNegotiationActive());
}

// The sizes are both sides zero, one side zero, a width of 1, which would round down to an even 0,
// and a width of 16386, which is even and so is refused for its size rather than for being odd.
INSTANTIATE_TEST_SUITE_P(Sizes, InvalidPrimaryTest,
                         ::testing::Values(ShareScreen::PrimaryDisplaySizeValue{0, 0},
                                           ShareScreen::PrimaryDisplaySizeValue{1920, 0},
                                           ShareScreen::PrimaryDisplaySizeValue{1, 1080},
                                           ShareScreen::PrimaryDisplaySizeValue{16386, 1080}));

TEST_F(ShareManagerTest, AStartThatCannotConnectReturnsFalseWithTheEarlierShareStopped) {
    ASSERT_TRUE(manager->StartMirrorScreenTo(peer.Endpoint(), 0, SomeConfig()));
    // Kept here because Control() no longer returns this connection once the second start has
    // dropped it, and the last check still needs it.
    const auto first = Control();
    ASSERT_TRUE(first);
    RefusingPort refusing;
    ASSERT_NE(refusing.Port(), 0);
    // Only the port differs from the working endpoint, so the failure comes from the connect and
    // not from the address or the config, which served the first start.
    Network::NetworkEndpoint nowhere = peer.Endpoint();
    nowhere.port = refusing.Port();
    EXPECT_FALSE(manager->StartMirrorScreenTo(nowhere, 0, SomeConfig()));
    EXPECT_FALSE(Control());
    EXPECT_FALSE(manager->IsNegotiationActive());
    EXPECT_TRUE(first->IsConnected());  // forgotten, not closed
}

// Cancelled at the program's end while the engine probes its encoders, a start fails rather
// than fall back to a start without the negotiation; a later start fails before connecting.
TEST_F(ShareManagerTest, CancelledStartsFailWithoutAFallBackAndLaterOnesAtOnce) {
    // Two signals in opposite directions: probing tells the test that the engine is inside its
    // probe, release lets that probe return.
    std::promise<void> probing;
    std::promise<void> release;
    // A shared_future can be copied into the hook, which a plain future cannot.
    std::shared_future<void> released = release.get_future().share();
    components->onEncodeCapabilities = [&probing, released] {
        probing.set_value();
        released.wait();
    };
    // The start blocks inside the probe, so it needs a thread of its own. Without launch::async
    // the call could be deferred until get(), and the probe awaited next would never begin.
    auto start = std::async(std::launch::async,
                            [this] { return manager->StartMirrorScreenTo(peer.Endpoint(), 0, SomeConfig()); });
    // The cancel must land while the probe is running. Any earlier, the start would be refused at
    // the outset, which is the other case, tested further down.
    ASSERT_EQ(probing.get_future().wait_for(30s), std::future_status::ready);
    manager->CancelShareStarts();
    // Released only after the cancel, so the probe returns into a start that is already cancelled.
    release.set_value();
    ASSERT_EQ(start.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(start.get());
    EXPECT_EQ(log.Count("[Pondrell Screen][ShareScreen] StartSender cancelled: capability probes stopped"), 1u);
    // No attempt at any sender mode was logged, which is how the test sees that the start did not
    // fall back.
    EXPECT_EQ(log.Count("sender mode attempt"), 0u);
    EXPECT_FALSE(Control());

    // The hook's promise is already fulfilled, and a second set_value would throw, so the hook is
    // removed before another start.
    components->onEncodeCapabilities = nullptr;
    EXPECT_FALSE(manager->StartExtendScreenTo(peer.Endpoint(), 0, SomeConfig()));
    EXPECT_EQ(log.Count("[Pondrell Screen][ShareManager] share start refused: the program is ending"), 1u);
    // Index 1 would be a second accepted connection, one more than the first start could have
    // made.
    EXPECT_FALSE(peer.Accepted(1, 0ms));
}

// The first start's TCP media thread waits for a Ready that never comes (the manual
// clock does not move); a second start, like a stop, must not wait for it.
TEST_F(ShareManagerTest, ASecondStartEndsTheFirstsMediaConnectionAndThreadBeforeConnecting) {
    ASSERT_TRUE(manager->StartMirrorScreenTo(peer.Endpoint(), 0, SomeConfig()));
    const auto firstControl = Control();
    const auto peerControl = peer.Accepted(0);
    ASSERT_TRUE(firstControl && peerControl);
    // What the engine's handshake does once the negotiation has chosen TCP media.
    const std::uint64_t session = ShareManagerTesting::OpenSenderSession(*manager, firstControl);
    // This makes the second connection to the peer, on which the Open arrives. The peer leaves it
    // unanswered, so the media thread stays in its wait.
    ASSERT_TRUE(ShareManagerTesting::SendMediaOffer(*manager, firstControl, peer.Endpoint(), 0, session));
    const auto peerMedia = peer.Accepted(1);
    ASSERT_TRUE(peerMedia);
    ASSERT_TRUE(peer.WaitForHandshake(peerMedia, Handshake::Open));

    ASSERT_TRUE(manager->StartExtendScreenTo(peer.Endpoint(), 0, SomeConfig()));
    // The two connections of the first share end differently: Media is closed, while Control is
    // merely dropped by the manager and stays open at the peer.
    EXPECT_TRUE(peer.WaitClosed(peerMedia));
    EXPECT_FALSE(peer.IsClosed(peerControl));
    // Index 2, because the first share's Control and Media connections took 0 and 1.
    const auto secondControl = peer.Accepted(2);
    ASSERT_TRUE(secondControl);
    EXPECT_NE(Control(), firstControl);
    EXPECT_TRUE(WaitForNegotiation(peer, secondControl, VideoNegotiationMessageType::VideoCapabilities));

    manager->StopShareScreen();
    EXPECT_FALSE(Control());
    EXPECT_FALSE(manager->IsNegotiationActive());
    EXPECT_FALSE(peer.IsClosed(secondControl));
}

enum class PeerAnswer { StaysSilent, Aborts };

// One way for the negotiation to end, followed by a request from the peer. asked says whether the
// user must be questioned about it; if not, the request is accepted on the strength of the
// invitation.
struct InvitationCase {
    const char* name;
    bool mirror;
    PeerAnswer answer;
    std::chrono::seconds requestAfterOffer;  // counted from the capability offer
    bool asked;
};

class StartInvitationTest : public ShareManagerTest, public ::testing::WithParamInterface<InvitationCase> {};

// The start's negotiation ends: the peer says nothing until the capability wait is over (as an
// older peer that answers with a request does), or it turns the negotiation down. Then the peer
// asks this PC to send on the same connection.
TEST_P(StartInvitationTest, APeersRequestAfterTheNegotiationIsAskedUnlessASilentMirrorPeerAnswersInItsWindow) {
    const InvitationCase& c = GetParam();
    int questions = 0;
    // The answer is always no, so a request that reaches the user ends in a RequestStartRejected,
    // which the peer can wait for before the questions are counted.
    manager->SetMirrorRequestApproval([&](const Network::NetworkEndpoint&) {
        ++questions;
        return false;
    });
    const bool started = c.mirror ? manager->StartMirrorScreenTo(peer.Endpoint(), 0, SomeConfig())
                                  : manager->StartExtendScreenTo(peer.Endpoint(), 0, SomeConfig());
    ASSERT_TRUE(started);
    const auto connection = peer.Accepted(0);
    ASSERT_TRUE(connection);
    const auto capabilities = WaitForNegotiation(peer, connection, VideoNegotiationMessageType::VideoCapabilities);
    ASSERT_TRUE(capabilities);
    // How far the manual clock has moved since the capability offer. It stays at zero when the
    // peer aborts, since that path needs no time to pass.
    std::chrono::milliseconds advanced{0};
    if (c.answer == PeerAnswer::Aborts) {
        VideoNegotiationMessage answer;
        ASSERT_TRUE(ShareScreen::ParseVideoNegotiationMessage(
            Capabilities(ShareScreen::VideoCapabilityDirection::Decode), answer, nullptr));
        // The ready-made capabilities take over the request id and operation of the engine's own
        // message, so they answer this negotiation and an offer follows.
        answer.requestId = capabilities->requestId;
        answer.capabilities.operation = capabilities->capabilities.operation;
        ASSERT_TRUE(peer.Send(connection, kScvn, ShareScreen::SerializeVideoNegotiationMessage(answer)));
        const auto offer = WaitForNegotiation(peer, connection, VideoNegotiationMessageType::VideoOffer);
        ASSERT_TRUE(offer);
        // Copied from the offer so that everything identifying it is kept; only the type and the
        // reason change.
        VideoNegotiationMessage abort = *offer;
        abort.type = VideoNegotiationMessageType::VideoAbort;
        abort.reason = "peer_cancelled";
        ASSERT_TRUE(peer.Send(connection, kScvn, ShareScreen::SerializeVideoNegotiationMessage(abort)));
    } else {
        // The engine's poll may go back to sleep just after an advance and then sleeps from the
        // new time on: past the 12 s wait, the clock moves in small steps until the wait ends.
        ASSERT_TRUE(clock->WaitForSleepers(1));
        // Advanced only once a sleeper is there: a sleep begun after the jump would count its time
        // from the new clock value and the wait would not run out.
        clock->Advance(12s);
        advanced += 12s;
        const std::string aborted = "video negotiation aborted reason=negotiation_timeout";
        // At most 20 steps of 100 ms, so the clock can reach 14 s at the furthest. The 14 s case
        // needs to stay below that, so the wait must end within 19 steps, at 13.9 s.
        for (int step = 0; step < 20 && !log.WaitFor(aborted, 1, 100ms); ++step) {
            clock->Advance(100ms);
            advanced += 100ms;
        }
        ASSERT_TRUE(log.WaitFor(aborted));
    }
    // The abort is logged before the negotiation is necessarily over, so its state is polled in
    // real time, for up to 5 s, without moving the manual clock.
    for (int i = 0; i < 500 && manager->IsNegotiationActive(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(manager->IsNegotiationActive());
    ASSERT_LT(advanced, c.requestAfterOffer);
    // Moves the clock by what is left. If the wait ended at 12.1 s, the 14 s case advances 1.9 s
    // more; after an abort the whole time is still to come.
    clock->Advance(std::chrono::duration_cast<std::chrono::milliseconds>(c.requestAfterOffer) - advanced);

    ASSERT_TRUE(peer.SendCommand(connection, ScreenCommandKind::RequestStartServer, 0x17A, 41));
    if (c.asked) {
        ASSERT_TRUE(peer.WaitForCommand(connection, ScreenCommandKind::RequestStartRejected));
        EXPECT_EQ(questions, 1);
        EXPECT_EQ(log.Count("RequestStartServer awaiting local confirmation endpoint=[::1]:"), 1u);
    } else {
        // The request must be known to have arrived first, or the zero counts below would hold
        // simply because nothing had happened yet.
        ASSERT_TRUE(log.WaitFor("command=Request Start Server requestId=41"));
        EXPECT_EQ(questions, 0);
        EXPECT_EQ(log.Count("RequestStartServer awaiting local confirmation"), 0u);
        EXPECT_EQ(log.Count("RequestStartServer refused"), 0u);
        EXPECT_TRUE(log.WaitFor("RequestStartServer accepted consent=invitation requestId=41"));
    }
}

// A peer that turned the negotiation down has answered: the invitation ended with the start.
INSTANTIATE_TEST_SUITE_P(
    Starts, StartInvitationTest,
    ::testing::Values(InvitationCase{"SilentMirrorPeerWithinTheWindow", true, PeerAnswer::StaysSilent, 14s, false},
                      InvitationCase{"SilentMirrorPeerAfterTheWindow", true, PeerAnswer::StaysSilent, 16s, true},
                      InvitationCase{"MirrorPeerThatAborted", true, PeerAnswer::Aborts, 14s, true},
                      InvitationCase{"ExtendPeerThatAborted", false, PeerAnswer::Aborts, 1s, true}),
    TestSupport::ByName());

TEST_F(ShareManagerTest, SettingsReachTheEngine) {
    // Both settings are made before the start, whose capability advertisement must then carry the
    // performance priority.
    manager->SetShowVideoInfo(true);
    manager->SetPerformancePriority(true);
    EXPECT_EQ(log.Count("performance priority enabled=YES advertisedChroma=420-only"), 1u);
    ASSERT_TRUE(manager->StartMirrorScreenTo(peer.Endpoint(), 0, SomeConfig()));
    EXPECT_EQ(log.Count("video capability advertisement direction=encode performancePriority=YES"), 1u);
    EXPECT_FALSE(manager->IsReceiving());
    EXPECT_FALSE(manager->IsRemoteSenderStartPending());
}

enum class EarlyEnd { PeerAborts, NoOfferStarts, SilentPeerAndOlderStartFails, PeerStopsClient, PeerStopsServer };

struct EarlyEndCase {
    const char* name;
    EarlyEnd end;
};

// Each case stops the negotiation at a different point; all of them share the checks after the
// switch.
class EarlyEndTest : public ShareManagerTest, public ::testing::WithParamInterface<EarlyEndCase> {};

// An Extend whose sender never ran ends as a stopped sender does: the owner hears "not
// running" once, and nothing else would tell it the share is over.
TEST_P(EarlyEndTest, AnExtendThatEndsBeforeItsSenderRanIsReportedAsNotRunningOnce) {
    const EarlyEndCase& c = GetParam();
    // Attaching a virtual display succeeds only where the peer aborts. In the other cases it
    // fails, so an offer or a later start that gets that far still cannot bring up a sender.
    components->virtualDisplays->attachResult = c.end == EarlyEnd::PeerAborts;
    ASSERT_TRUE(manager->StartExtendScreenTo(peer.Endpoint(), 0, SomeConfig()));
    const auto connection = peer.Accepted(0);
    ASSERT_TRUE(connection);
    TestSupport::ScriptedPeerNegotiator negotiator(peer, connection, false);
    switch (c.end) {
        case EarlyEnd::PeerAborts: {
            // Answers no further than the capabilities, which leaves the offer to the test, to be
            // turned into an abort.
            ASSERT_TRUE(negotiator.AnswerThrough(VideoNegotiationMessageType::VideoCapabilities));
            auto offer = WaitForNegotiation(peer, connection, VideoNegotiationMessageType::VideoOffer);
            ASSERT_TRUE(offer);
            offer->type = VideoNegotiationMessageType::VideoAbort;
            offer->reason = "peer_cancelled";
            ASSERT_TRUE(peer.Send(connection, kScvn, ShareScreen::SerializeVideoNegotiationMessage(*offer)));
            break;
        }
        case EarlyEnd::NoOfferStarts:
            // Every offer the peer takes fails at the virtual display, until none is left.
            ASSERT_TRUE(negotiator.AnswerThrough(VideoNegotiationMessageType::VideoCapabilities));
            ASSERT_TRUE(negotiator.AnswerThrough(VideoNegotiationMessageType::VideoAbort));
            // More than one attach shows that the engine went on to another offer after the first
            // had failed.
            EXPECT_GT(components->virtualDisplays->attaches, 1);
            break;
        case EarlyEnd::SilentPeerAndOlderStartFails:
            ASSERT_TRUE(WaitForNegotiation(peer, connection, VideoNegotiationMessageType::VideoCapabilities));
            ASSERT_TRUE(clock->WaitForSleepers(1));
            // One jump past the 12 s capability wait. The start that follows without negotiation
            // then fails too, because attaching is set to fail.
            clock->Advance(13s);
            break;
        // The engine stops its receiver for a Stop Client, which resets the one negotiator.
        case EarlyEnd::PeerStopsClient:
        case EarlyEnd::PeerStopsServer:
            ASSERT_TRUE(negotiator.AnswerThrough(VideoNegotiationMessageType::VideoCapabilities));
            // The offer is awaited first so that the stop command arrives in the middle of the
            // negotiation.
            ASSERT_TRUE(WaitForNegotiation(peer, connection, VideoNegotiationMessageType::VideoOffer));
            ASSERT_TRUE(peer.SendCommand(connection,
                                         c.end == EarlyEnd::PeerStopsClient ? ScreenCommandKind::StopClient
                                                                            : ScreenCommandKind::RequestStopServer,
                                         0, 0));
            break;
    }
    ASSERT_TRUE(listener->WaitFor("stopped"));
    EXPECT_FALSE(manager->IsNegotiationActive());
    EXPECT_FALSE(Engine().IsSending());
    // The stop waits for the engine's thread that reported, and adds no report of its own.
    manager->StopShareScreen();
    // Counted after the stop, so a second report made by the stop itself would show here.
    EXPECT_EQ(listener->Count("stopped"), 1u);
    EXPECT_EQ(listener->Count("running"), 0u);
    // Also holds where attaching would have succeeded: no virtual display is left behind by a
    // share that never ran.
    EXPECT_EQ(components->virtualDisplays->attached, 0);
}

INSTANTIATE_TEST_SUITE_P(Ends, EarlyEndTest,
                         ::testing::Values(EarlyEndCase{"PeerAborts", EarlyEnd::PeerAborts},
                                           EarlyEndCase{"NoOfferStarts", EarlyEnd::NoOfferStarts},
                                           EarlyEndCase{"SilentPeerAndOlderStartFails",
                                                        EarlyEnd::SilentPeerAndOlderStartFails},
                                           EarlyEndCase{"PeerStopsClient", EarlyEnd::PeerStopsClient},
                                           EarlyEndCase{"PeerStopsServer", EarlyEnd::PeerStopsServer}),
                         TestSupport::ByName());

// A user's stop during the negotiation ends it too; that is reported, and only once.
TEST_F(ShareManagerTest, AStopDuringTheNegotiationReportsNotRunningOnce) {
    ASSERT_TRUE(manager->StartExtendScreenTo(peer.Endpoint(), 0, SomeConfig()));
    ASSERT_TRUE(manager->IsNegotiationActive());
    manager->StopShareScreen();
    // Counted without waiting: the report has been made by the time the stop returns. The second
    // stop finds nothing left to end, so the count stays at 1.
    EXPECT_EQ(listener->Count("stopped"), 1u);
    manager->StopShareScreen();
    EXPECT_EQ(listener->Count("stopped"), 1u);
}

}  // namespace
}  // namespace Share::Test
