// The media handshake on the Control and Media connections, on both sides.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ShareManagerFixture.h"
#include "ShareScreen/Engine/ShareScreenManagerTesting.h"
#include "ShareTestPackets.h"
#include "Support/CaseName.h"
#include "Support/WaitUntil.h"

namespace Share::Test {
namespace {

using namespace std::chrono_literals;
using Handshake = MediaHandshakeType;

// Reads the flag once without waiting. It suits places where an earlier wait has already fixed the
// order; otherwise use WaitEngineMediaReady.
bool EngineMediaReady(ShareScreen::ShareScreenManager& engine) {
    return ShareScreen::ShareScreenManagerTesting::ImplOf(engine).mediaConnectionReady.load();
}

// The receiver tells the engine after its Ready went out.
bool WaitEngineMediaReady(ShareScreen::ShareScreenManager& engine) {
    // The deadline is in real time, because the manual clock stands still unless the test moves it
    // and would never end the loop.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!EngineMediaReady(engine)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// This PC receives: the peer sends Offer on one connection and Open on another.
using ReceiverHandshakeTest = ShareManagerTest;

TEST_F(ReceiverHandshakeTest, OfferThenOpenMakesTheMediaConnectionAndAnswersReady) {
    auto control = Connect();
    auto media = Connect();
    ASSERT_TRUE(peer.SendHandshake(control, Handshake::Offer, 41));
    // Waiting for the received Offer fixes the order: only then is Open sent on the other
    // connection, so this test takes the plain path and not the one for early Opens.
    ASSERT_TRUE(log.WaitFor("Control TCP receive type=" + Network::PacketTypeName(0x53434D48) +
                            " handshake=Offer session=41 payloadBytes=20 endpoint=[::1]:"));
    EXPECT_TRUE(listener->WaitFor("controlPeer [::1]:"));
    EXPECT_EQ(log.Count("cursor UDP awaiting Discovery port for TCP peer=[::1]:"), 1u);
    ASSERT_TRUE(peer.SendHandshake(media, Handshake::Open, 41));
    const auto ready = peer.WaitForHandshake(media, Handshake::Ready);
    ASSERT_TRUE(ready);
    // Ready echoes the session of the Offer and the Open, which is how the sender matches it to
    // its own wait.
    EXPECT_EQ(ready->sessionId, 41u);
    EXPECT_TRUE(log.WaitFor("Media TCP send type=" + Network::PacketTypeName(0x53434D48) +
                            " handshake=Ready session=41 payloadBytes=20 endpoint=[::1]:"));
    ASSERT_TRUE(Media());
    ASSERT_TRUE(Control());
    EXPECT_NE(Media(), Control());
    EXPECT_TRUE(WaitEngineMediaReady(Engine()));
}

TEST_F(ReceiverHandshakeTest, AnOpenBeforeItsOfferIsQueuedAndAnsweredWhenTheOfferComes) {
    auto control = Connect();
    auto media = Connect();
    ASSERT_TRUE(peer.SendHandshake(media, Handshake::Open, 42));
    // Without this wait the Offer, which travels on another connection, could be handled before
    // the Open, and the queue would not be exercised.
    ASSERT_TRUE(log.WaitFor("TCP media Open pending: awaiting matching Offer session=42"));
    ASSERT_TRUE(peer.SendHandshake(control, Handshake::Offer, 42));
    // The peer sends no second Open: the arrival of the Offer alone has to produce the Ready for
    // the queued one.
    ASSERT_TRUE(peer.WaitForHandshake(media, Handshake::Ready));
    EXPECT_EQ(log.Count("TCP media pending Open matched Offer session=42"), 1u);
    EXPECT_TRUE(Media());
}

// One host's early Opens take at most two places, so that it cannot crowd out another's
// (all eight places and several hosts: ShareRequesterHostTests).
TEST_F(ReceiverHandshakeTest, AtMostTwoOpensOfOneHostWaitForTheirOffer) {
    std::vector<TestSupport::ScriptedSharePeer::Connection> opens;
    for (int i = 0; i < 3; ++i) {
        opens.push_back(Connect());
        ASSERT_TRUE(peer.SendHandshake(opens.back(), Handshake::Open, 100 + i));
        // Sessions 100 and 101 are each confirmed as queued before the next Open goes out, so it
        // is surely session 102 that finds both places taken. Sent without waiting, the three
        // could be handled in a different order.
        if (i < 2) {
            ASSERT_TRUE(log.WaitFor("TCP media Open pending: awaiting matching Offer session=" + std::to_string(100 + i)));
        }
    }
    EXPECT_TRUE(log.WaitFor("TCP media Open rejected session=102"));
    EXPECT_EQ(log.Count("TCP media Open pending"), 2u);
}

// A waiting early Open is held: newer connections from its address take the places of others
// at the address's limit. Once its five seconds are over the sweep drops it with no handshake
// coming, and the hold with it: the next newcomer takes its place.
TEST_F(ReceiverHandshakeTest, AWaitingEarlyOpenKeepsItsPlaceAtTheAddressLimitForItsFiveSeconds) {
    // Taken from the default limits, so the test follows a changed limit by itself.
    constexpr std::size_t kPerAddress = Network::NetworkLimits{}.connectionsPerAddress;
    auto early = Connect();
    ASSERT_TRUE(peer.SendHandshake(early, Handshake::Open, 47));
    ASSERT_TRUE(log.WaitFor("TCP media Open pending: awaiting matching Offer session=47"));
    std::vector<TestSupport::ScriptedSharePeer::Connection> others;
    // With a limit of N, the early connection and these N others make N + 1. The early one is the
    // oldest, but it is held, so the place lost is that of the first of the others.
    for (std::size_t i = 0; i < kPerAddress; ++i) others.push_back(Connect());
    // One beyond the limit: the oldest place not held goes.
    EXPECT_TRUE(peer.WaitClosed(others.front()));
    EXPECT_FALSE(peer.IsClosed(early));
    EXPECT_EQ(ShareManagerTesting::PendingOpenCount(*manager), 1u);

    clock->Advance(6s);
    // The sweep runs apart from this thread, so the count is polled. Connecting before it reaches
    // 0 could still find the early connection held.
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return ShareManagerTesting::PendingOpenCount(*manager) == 0; }));
    others.push_back(Connect());
    // After the first eviction N connections were left, and the newcomer makes N + 1 again. The
    // early one is still the oldest and no longer held, so this time it goes.
    EXPECT_TRUE(peer.WaitClosed(early));
    // Starts at 1 because the connection at index 0 was closed by the first eviction.
    for (std::size_t i = 1; i < others.size(); ++i) EXPECT_FALSE(peer.IsClosed(others[i])) << i;
}

TEST_F(ReceiverHandshakeTest, AnOpenOlderThanFiveSecondsIsDroppedAtTheNextHandshake) {
    auto control = Connect();
    auto media = Connect();
    ASSERT_TRUE(peer.SendHandshake(media, Handshake::Open, 43));
    ASSERT_TRUE(log.WaitFor("TCP media Open pending: awaiting matching Offer session=43"));
    // Six seconds is past the five that an early Open may wait, so the Offer that follows must
    // find nothing to match although the session is the same.
    clock->Advance(6s);
    ASSERT_TRUE(peer.SendHandshake(control, Handshake::Offer, 43));
    // This line shows that the Offer has been handled. Only then does a count of zero for the
    // matching line prove that the old Open was dropped.
    ASSERT_TRUE(log.WaitFor("cursor UDP awaiting Discovery port"));
    EXPECT_EQ(log.Count("TCP media pending Open matched Offer"), 0u);
    EXPECT_FALSE(Media());
    // The Offer now waits; a fresh Open of its session is taken.
    ASSERT_TRUE(peer.SendHandshake(media, Handshake::Open, 43));
    EXPECT_TRUE(peer.WaitForHandshake(media, Handshake::Ready));
}

TEST_F(ReceiverHandshakeTest, OpensOfAnotherSessionAndOpensOnTheControlConnectionAreRejected) {
    auto control = Connect();
    auto media = Connect();
    auto stray = Connect();
    ASSERT_TRUE(peer.SendHandshake(control, Handshake::Offer, 44));
    ASSERT_TRUE(log.WaitFor("cursor UDP awaiting Discovery port"));
    // While the Offer of session 44 is waiting, an Open of another session is refused at once and
    // not queued.
    ASSERT_TRUE(peer.SendHandshake(stray, Handshake::Open, 45));
    ASSERT_TRUE(log.WaitFor("TCP media Open rejected session=45"));
    // The session is the right one here, but the connection is the one that carried the Offer, and
    // Media must be a different connection from Control.
    ASSERT_TRUE(peer.SendHandshake(control, Handshake::Open, 44));
    ASSERT_TRUE(log.WaitFor("TCP media Open rejected session=44"));
    ASSERT_TRUE(peer.SendHandshake(media, Handshake::Open, 44));
    // Neither refusal used up the waiting Offer: a proper Open of session 44 is still answered.
    ASSERT_TRUE(peer.WaitForHandshake(media, Handshake::Ready));
    // With no Offer waiting, an Open of another session is queued.
    ASSERT_TRUE(peer.SendHandshake(stray, Handshake::Open, 46));
    EXPECT_TRUE(log.WaitFor("TCP media Open pending: awaiting matching Offer session=46"));
    // Refused and queued Opens get no reply, so the peer has received nothing on either
    // connection.
    EXPECT_EQ(peer.Received(stray).size(), 0u);
    EXPECT_EQ(peer.Received(control).size(), 0u);
}

TEST_F(ReceiverHandshakeTest, AMalformedHandshakeChangesNothing) {
    auto connection = Connect();
    // Three bytes, where the well-formed handshakes above are logged with 20. The packet is logged
    // as malformed, and the connection does not become the Control connection.
    ASSERT_TRUE(peer.Send(connection, 0x53434D48, {1, 2, 3}));
    EXPECT_TRUE(log.WaitFor("TCP receive type=" + Network::PacketTypeName(0x53434D48) +
                            " handshake=Malformed payloadBytes=3 endpoint=[::1]:"));
    EXPECT_FALSE(Control());
}

// What a peer sends on the Media connection that would make it a new session's Control
// connection: while the engine is idle, and only then, a Control connection is taken up.
struct MediaMisuseCase {
    const char* name;
    // A plain function pointer, so the lambdas in the case list cannot capture anything; each one
    // carries its own session number and values.
    bool (*send)(TestSupport::ScriptedSharePeer& peer, const TestSupport::ScriptedSharePeer::Connection& media);
    // Text that must be logged exactly once, which shows that the packet was refused for the
    // expected reason and not merely lost.
    const char* logged;
};

// The fixture already derives from the test base class, so only the parameter interface is added.
class MediaMisuseTest : public ShareManagerTest, public ::testing::WithParamInterface<MediaMisuseCase> {};

TEST_P(MediaMisuseTest, ARequestOrStartOnTheMediaConnectionIsNotTakenUp) {
    std::atomic<int> questions{0};
    // Counts how often the user would be asked. The counter is atomic because the callback may run
    // on one of the manager's threads.
    manager->SetMirrorRequestApproval([&](const Network::NetworkEndpoint&) {
        ++questions;
        return false;
    });
    auto control = Connect();
    auto media = Connect();
    ASSERT_TRUE(peer.SendHandshake(control, Handshake::Offer, 50));
    ASSERT_TRUE(peer.SendHandshake(media, Handshake::Open, 50));
    ASSERT_TRUE(peer.WaitForHandshake(media, Handshake::Ready));
    const auto controlBefore = Control();
    const auto mediaBefore = Media();
    ASSERT_TRUE(controlBefore && mediaBefore);
    // An idle engine is the state in which a Control connection is taken up. If it were receiving,
    // the checks below would pass without testing the rule.
    ASSERT_FALSE(Engine().IsReceiving());

    ASSERT_TRUE(GetParam().send(peer, media));
    // One receive thread handles a connection's packets in order: once this one is logged,
    // the packet before it has been handled.
    ASSERT_TRUE(peer.Send(media, 0x53434D48, {1, 2, 3}));
    ASSERT_TRUE(log.WaitFor(" handshake=Malformed payloadBytes=3 endpoint=[::1]:"));
    EXPECT_EQ(log.Count(GetParam().logged), 1u);
    EXPECT_EQ(questions.load(), 0);
    EXPECT_EQ(log.Count("RequestStartServer awaiting local confirmation"), 0u);
    EXPECT_TRUE(Control() == controlBefore);
    EXPECT_TRUE(Media() == mediaBefore);
    // The one event belongs to the Offer of session 50 from the set-up; a second would mean that
    // the Media connection had been taken up as Control.
    EXPECT_EQ(listener->Count("controlPeer"), 1u);
    EXPECT_EQ(peer.Received(media).size(), 1u);  // its Ready only
}

// The two screen commands are ignored with the same log text because of the connection they came
// on. The Offer is a handshake and takes another path, ending in the refusal that a second peer's
// Offer gets.
INSTANTIATE_TEST_SUITE_P(
    OnMedia, MediaMisuseTest,
    ::testing::Values(
        MediaMisuseCase{"RequestStartServer",
                        [](auto& peer, const auto& media) {
                            return peer.SendCommand(media, ShareScreen::ScreenCommandKind::RequestStartServer,
                                                    (4242u << 16) | 0x17A, 51);
                        },
                        "screen packet ignored: Media TCP connection type="},
        MediaMisuseCase{"StartClient",
                        [](auto& peer, const auto& media) {
                            return peer.SendCommand(media, ShareScreen::ScreenCommandKind::StartClient, 0x8, 52);
                        },
                        "screen packet ignored: Media TCP connection type="},
        MediaMisuseCase{"Offer",
                        [](auto& peer, const auto& media) { return peer.SendHandshake(media, Handshake::Offer, 53); },
                        "TCP media Offer rejected from different active peer session=53"}),
    TestSupport::ByName());

// This PC sends: the share manager opens Control and Media to the peer.
class SenderHandshakeTest : public ShareManagerTest {
protected:
    // Opens the Control connection to the peer and sends the Offer; returns the session.
    std::uint64_t StartOffer() {
        auto connection = ShareManagerTesting::Network(*manager).Connect("::1", peer.Port(), {});
        EXPECT_TRUE(connection);
        // ASSERT cannot be used in a function that returns a value, so the failure is recorded and
        // the function leaves by hand. peerControl then stays empty, which the callers can check.
        if (!connection) return 0;
        control = connection;
        const std::uint64_t session = ShareManagerTesting::OpenSenderSession(*manager, connection);
        EXPECT_TRUE(ShareManagerTesting::SendMediaOffer(*manager, connection, peer.Endpoint(), 0, session));
        peerControl = peer.Accepted(0);
        return session;
    }

    // The index-th connection the share manager opened, once Open came on it.
    TestSupport::ScriptedSharePeer::Connection OpenedMedia(std::size_t index) {
        // Index 0 is the Control connection, so the first media connection is 1, and a repeated
        // Offer opens number 2. Returns empty if no connection or no Open came.
        auto media = peer.Accepted(index);
        if (!media || !peer.WaitForHandshake(media, Handshake::Open)) return nullptr;
        return media;
    }

    std::shared_ptr<Network::TcpConnection> control;
    TestSupport::ScriptedSharePeer::Connection peerControl;
};

TEST_F(SenderHandshakeTest, OfferOpenReadyMakesTheMediaConnectionReady) {
    const std::uint64_t session = StartOffer();
    ASSERT_TRUE(peerControl);
    const auto offer = peer.WaitForHandshake(peerControl, Handshake::Offer);
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->sessionId, session);
    auto peerMedia = peer.Accepted(1);
    ASSERT_TRUE(peerMedia);
    const auto open = peer.WaitForHandshake(peerMedia, Handshake::Open);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->sessionId, session);
    // Having sent the Open is not enough: the engine may count on the connection only after the
    // peer's Ready.
    EXPECT_FALSE(EngineMediaReady(Engine()));
    ASSERT_TRUE(peer.SendHandshake(peerMedia, Handshake::Ready, session));
    ASSERT_TRUE(log.WaitFor("dedicated TCP media ready session=" + std::to_string(session) + " local=::1 remote=::1:" +
                            std::to_string(peer.Port())));
    // Read once, without polling, so the sending side has to tell the engine before it writes the
    // log line awaited above.
    EXPECT_TRUE(EngineMediaReady(Engine()));
    EXPECT_EQ(Control(), control);
    ASSERT_TRUE(Media());
}

TEST_F(SenderHandshakeTest, NoReadyWithinFiveSecondsClosesTheMediaConnection) {
    const std::uint64_t session = StartOffer();
    auto peerMedia = OpenedMedia(1);
    ASSERT_TRUE(peerMedia);
    // The two advances add up to 5100 ms. At 4900 ms the wait must still be running, and the last
    // 200 ms take it past the limit of 5000 ms.
    clock->Advance(4900ms);
    ASSERT_TRUE(peer.SendHandshake(peerMedia, Handshake::Ready, session + 1));  // another session: ignored
    // Waits 200 ms of real time for a line that must not come. The Ready of the wrong session
    // neither completes the handshake nor ends it early.
    EXPECT_FALSE(log.WaitFor("TCP media handshake timed out", 1, 200ms));
    clock->Advance(200ms);
    EXPECT_TRUE(log.WaitFor("TCP media handshake timed out session=" + std::to_string(session)));
    EXPECT_TRUE(peer.WaitClosed(peerMedia));
    EXPECT_FALSE(Media());
    // Only the media connection is given up; the Control connection outlives the failed handshake.
    EXPECT_FALSE(peer.IsClosed(peerControl));
}

TEST_F(SenderHandshakeTest, StopShareScreenEndsTheWaitAtOnce) {
    const std::uint64_t session = StartOffer();
    auto peerMedia = OpenedMedia(1);
    ASSERT_TRUE(peerMedia);
    manager->StopShareScreen();
    // The clock was never moved, so it is the stop that ended the wait, although the log uses the
    // time-out wording. The count is read without waiting, so the line has to be written before
    // StopShareScreen returns.
    EXPECT_EQ(log.Count("TCP media handshake timed out session=" + std::to_string(session)), 1u);
    EXPECT_TRUE(peer.WaitClosed(peerMedia));
    EXPECT_FALSE(Control());
    // Forgotten, not closed.
    EXPECT_FALSE(peer.IsClosed(peerControl));
}

TEST_F(SenderHandshakeTest, ARepeatedOfferOfOneSessionWaitsForItsOwnReady) {
    const std::uint64_t session = StartOffer();
    auto firstMedia = OpenedMedia(1);
    ASSERT_TRUE(firstMedia);
    ASSERT_TRUE(peer.SendHandshake(firstMedia, Handshake::Ready, session));
    ASSERT_TRUE(log.WaitFor("dedicated TCP media ready session="));

    // The same session and Control connection are offered again, which opens a new media
    // connection. The session id alone therefore cannot tell the second handshake from the first.
    ASSERT_TRUE(ShareManagerTesting::SendMediaOffer(*manager, control, peer.Endpoint(), 0, session));
    auto secondMedia = OpenedMedia(2);
    ASSERT_TRUE(secondMedia);
    // The new Offer has to clear the flag left by the first Ready, or the engine would treat the
    // second connection as ready too soon.
    EXPECT_FALSE(EngineMediaReady(Engine()));
    // The count of 2 includes the line from the first handshake. No second one may appear in 200
    // ms of real time, since the Ready already received must not complete the new wait.
    EXPECT_FALSE(log.WaitFor("dedicated TCP media ready session=", 2, 200ms));
    ASSERT_TRUE(peer.SendHandshake(secondMedia, Handshake::Ready, session));
    EXPECT_TRUE(log.WaitFor("dedicated TCP media ready session=", 2));
    EXPECT_TRUE(EngineMediaReady(Engine()));
}

}  // namespace
}  // namespace Share::Test
