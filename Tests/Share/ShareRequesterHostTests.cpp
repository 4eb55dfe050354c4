// Peers at two addresses of one simulated host: while a peer's request to make this PC send
// waits, or this PC's own start to a peer runs, another address cannot set up the media, and
// once the user says Yes the media goes only to the requester's address; once this PC's own
// start has ended, another address's request reaches the user at once. Early Opens are kept per
// address, and a full list gives way to an address with fewer, so no address, nor several, can
// crowd out a requester's.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "ShareManagerFixture.h"
#include "ShareTestPackets.h"
#include "Support/CaseName.h"
#include "Support/Net/NetNamespace.h"
#include "Support/Share/ScriptedPeerNegotiator.h"

namespace Share::Test {
namespace {

using namespace std::chrono_literals;
using ShareScreen::ScreenCommandKind;
using Handshake = MediaHandshakeType;
using Connection = TestSupport::ScriptedSharePeer::Connection;

const std::string kInstanceAddress = "fd42::1";
const std::string kRequesterAddress = "fd42::11";
const std::string kOtherAddress = "fd42::12";
const std::string kThirdAddress = "fd42::13";
const std::string kFourthAddress = "fd42::14";
const std::string kFifthAddress = "fd42::15";
// The addresses that send early Opens of sessions nobody offers.
const std::vector<std::string> kEarlySenders = {kOtherAddress, kThirdAddress, kFourthAddress, kFifthAddress,
                                                "fd42::16",    "fd42::17",    "fd42::18",     "fd42::19"};
constexpr std::uint64_t kRequesterSession = 11;
constexpr std::uint64_t kOtherSession = 21;
constexpr auto kScmh = static_cast<std::uint32_t>(Network::PacketType::MediaConnectionHandshake);

// A share manager on fake components and the manual clock, and a scripted peer that connects
// from either address; all made and used inside one network namespace.
class RequesterHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        PONDRELL_REQUIRE_NETNS();
        ns_ = std::make_unique<TestSupport::NetNamespace>();
        ns_->AddAddress("lo", kInstanceAddress + "/128");
        ns_->AddAddress("lo", kRequesterAddress + "/128");
        for (const std::string& address : kEarlySenders) ns_->AddAddress("lo", address + "/128");
        ASSERT_TRUE(ns_->WaitNoTentative());
    }

    void InNamespace(const std::function<void()>& body) {
        ns_->Run([&] {
            peer = std::make_unique<TestSupport::ScriptedSharePeer>();
            manager = MakeFakeShareManager(components, clock, sessions, listener, "requester-host-test");
            body();
            manager.reset();
            peer.reset();
        });
    }

    Connection From(const std::string& address) {
        return peer->Connect(kInstanceAddress, manager->ListeningPort(), address);
    }
    std::shared_ptr<Network::TcpConnection> Control() { return ShareManagerTesting::ControlConnection(*manager); }
    std::shared_ptr<Network::TcpConnection> Media() { return ShareManagerTesting::MediaConnection(*manager); }
    bool GotReady(const Connection& connection, std::uint64_t session) {
        const auto ready = peer->WaitForHandshake(connection, Handshake::Ready);
        return ready && ready->sessionId == session;
    }
    std::size_t Count(const Connection& connection, std::uint32_t type,
                      Handshake handshake = Handshake::Ready) const {
        std::size_t count = 0;
        for (const ScreenPacket& packet : peer->Received(connection)) {
            MediaHandshake parsed;
            if (packet.type != type) continue;
            if (type != kScmh || (ParseMediaHandshake(packet.payload, parsed) && parsed.type == handshake)) ++count;
        }
        return count;
    }

    TestSupport::LogCapture log;
    std::unique_ptr<TestSupport::NetNamespace> ns_;
    std::shared_ptr<TestSupport::FakeEngineComponents> components = std::make_shared<TestSupport::FakeEngineComponents>();
    std::shared_ptr<TestSupport::ManualEngineClock> clock = std::make_shared<TestSupport::ManualEngineClock>();
    RtpTest::FakeRtpV2SessionFactory sessions;
    std::shared_ptr<RecordingShareListener> listener = std::make_shared<RecordingShareListener>();
    std::unique_ptr<TestSupport::ScriptedSharePeer> peer;
    std::unique_ptr<ShareManager> manager;
};

enum class Pending { Nothing, UserAsked, InvitedFourteenSecondsAgo, InvitedSixteenSecondsAgo };

struct PendingCase {
    const char* name;
    Pending pending;
    bool refused;
};

class PendingStartTest : public RequesterHostTest, public ::testing::WithParamInterface<PendingCase> {};

// The requester has offered its session; then another address offers and opens its own.
TEST_P(PendingStartTest, AnotherAddressSetsUpNoMediaWhileAStartIsPending) {
    const PendingCase& c = GetParam();
    std::promise<bool> answer;
    std::shared_future<bool> answered = answer.get_future().share();
    InNamespace([&] {
        manager->SetMirrorRequestApproval([&](const Network::NetworkEndpoint&) {
            return answered.wait_for(30s) == std::future_status::ready && answered.get();
        });
        const Connection requester = From(kRequesterAddress);
        ASSERT_TRUE(requester);
        ASSERT_TRUE(peer->SendHandshake(requester, Handshake::Offer, kRequesterSession));
        ASSERT_TRUE(listener->WaitFor("controlPeer [" + kRequesterAddress + "]:"));
        if (c.pending == Pending::UserAsked) {
            ASSERT_TRUE(peer->SendCommand(requester, ScreenCommandKind::RequestStartServer, 0x8, 5, 1280, 720));
            ASSERT_TRUE(log.WaitFor("RequestStartServer awaiting local confirmation endpoint=[" + kRequesterAddress));
        } else if (c.pending != Pending::Nothing) {
            ShareManagerTesting::NoteMirrorInvitation(*manager, Control());
            clock->Advance(c.pending == Pending::InvitedFourteenSecondsAgo ? 14s : 16s);
        }

        const Connection otherControl = From(kOtherAddress);
        const Connection otherMedia = From(kOtherAddress);
        ASSERT_TRUE(otherControl && otherMedia);
        ASSERT_TRUE(peer->SendHandshake(otherControl, Handshake::Offer, kOtherSession));
        ASSERT_TRUE(peer->SendHandshake(otherMedia, Handshake::Open, kOtherSession));
        if (c.refused) {
            EXPECT_TRUE(log.WaitFor("TCP media Offer rejected from different active peer session=21"));
            EXPECT_TRUE(log.WaitFor("TCP media Open rejected session=21"));
            EXPECT_EQ(Count(otherMedia, kScmh), 0u);
            ASSERT_TRUE(Control());
            EXPECT_EQ(Control()->RemoteHost(), kRequesterAddress);
            // The requester's own address still sets up its media.
            const Connection requesterMedia = From(kRequesterAddress);
            ASSERT_TRUE(peer->SendHandshake(requesterMedia, Handshake::Open, kRequesterSession));
            EXPECT_TRUE(GotReady(requesterMedia, kRequesterSession));
        } else {
            EXPECT_TRUE(GotReady(otherMedia, kOtherSession));
            EXPECT_EQ(log.Count("rejected"), 0u);
            ASSERT_TRUE(Control());
            EXPECT_EQ(Control()->RemoteHost(), kOtherAddress);
        }
        answer.set_value(false);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Starts, PendingStartTest,
    ::testing::Values(PendingCase{"NothingPending", Pending::Nothing, false},
                      PendingCase{"UserAsked", Pending::UserAsked, true},
                      PendingCase{"InvitedFourteenSecondsAgo", Pending::InvitedFourteenSecondsAgo, true},
                      PendingCase{"InvitedSixteenSecondsAgo", Pending::InvitedSixteenSecondsAgo, false}),
    TestSupport::ByName());

enum class RequesterMedia { OpenedBeforeTheOtherOffer, OpenedAfterTheOtherOffer, None };

struct TakeUpCase {
    const char* name;
    RequesterMedia media;
};

class RequesterMediaTest : public RequesterHostTest, public ::testing::WithParamInterface<TakeUpCase> {};

// Another address offered and opened after the requester's Offer, before its request came:
// once the user says Yes, the media is the requester's or none, never the other's.
TEST_P(RequesterMediaTest, AfterYesTheMediaGoesOnlyToTheRequestersAddress) {
    const TakeUpCase& c = GetParam();
    InNamespace([&] {
        manager->SetMirrorRequestApproval([](const Network::NetworkEndpoint&) { return true; });
        const Connection requester = From(kRequesterAddress);
        ASSERT_TRUE(requester);
        Connection requesterMedia;
        if (c.media != RequesterMedia::None) {
            ASSERT_TRUE(peer->SendHandshake(requester, Handshake::Offer, kRequesterSession));
            ASSERT_TRUE(listener->WaitFor("controlPeer [" + kRequesterAddress + "]:"));
            requesterMedia = From(kRequesterAddress);
            ASSERT_TRUE(requesterMedia);
        }
        if (c.media == RequesterMedia::OpenedBeforeTheOtherOffer) {
            ASSERT_TRUE(peer->SendHandshake(requesterMedia, Handshake::Open, kRequesterSession));
            ASSERT_TRUE(GotReady(requesterMedia, kRequesterSession));
        }
        // Nothing is pending yet: the other address's handshake goes through.
        const Connection otherControl = From(kOtherAddress);
        const Connection otherMedia = From(kOtherAddress);
        ASSERT_TRUE(otherControl && otherMedia);
        ASSERT_TRUE(peer->SendHandshake(otherControl, Handshake::Offer, kOtherSession));
        ASSERT_TRUE(peer->SendHandshake(otherMedia, Handshake::Open, kOtherSession));
        ASSERT_TRUE(GotReady(otherMedia, kOtherSession));
        if (c.media == RequesterMedia::OpenedAfterTheOtherOffer) {
            ASSERT_TRUE(peer->SendHandshake(requesterMedia, Handshake::Open, kRequesterSession));
            ASSERT_TRUE(log.WaitFor("TCP media Open pending: awaiting matching Offer session=11"));
        }

        ASSERT_TRUE(peer->SendCommand(requester, ScreenCommandKind::RequestStartServer, 0x8, 7, 1280, 720));
        ASSERT_TRUE(peer->WaitForCommand(requester, ScreenCommandKind::RequestStartAccepted));
        ASSERT_TRUE(peer->WaitForCommand(requester, ScreenCommandKind::StartClient));
        ASSERT_TRUE(Control());
        EXPECT_EQ(Control()->RemoteHost(), kRequesterAddress);
        const bool sent = ShareManagerTesting::SendMediaPacket(*manager, kScrf, {1, 2, 3});
        if (c.media == RequesterMedia::None) {
            EXPECT_FALSE(Media());
            EXPECT_FALSE(sent);
            EXPECT_EQ(log.Count("TCP media connection dropped: another host than the Control peer endpoint=[" +
                                kOtherAddress + "]:"),
                      1u);
        } else {
            ASSERT_TRUE(Media());
            EXPECT_EQ(Media()->RemoteHost(), kRequesterAddress);
            EXPECT_TRUE(sent);
            EXPECT_TRUE(peer->WaitFor(requesterMedia, [](const ScreenPacket& packet) { return packet.type == kScrf; }));
            EXPECT_GE(Count(requesterMedia, kScmh), 1u);
            EXPECT_EQ(log.Count("TCP media Offer of the requester taken up again session=11"), 1u);
        }
        for (const Connection& other : {otherControl, otherMedia}) EXPECT_EQ(Count(other, kScrf), 0u);
        EXPECT_EQ(Count(otherMedia, kScmh), 1u) << "one Ready, from before the request";
    });
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RequesterMediaTest,
    ::testing::Values(TakeUpCase{"RequestersOpenMatchedBeforeTheOtherOffer", RequesterMedia::OpenedBeforeTheOtherOffer},
                      TakeUpCase{"RequestersOpenCameAfterTheOtherOffer", RequesterMedia::OpenedAfterTheOtherOffer},
                      TakeUpCase{"RequestWithoutOfferOrOpen", RequesterMedia::None}),
    TestSupport::ByName());

enum class OtherOpener { OnAConnectionOfItsOwn, OnTheControlConnectionItOfferedOn };

struct OpenerCase {
    const char* name;
    OtherOpener where;
};

class OpenerWhileAskedTest : public RequesterHostTest, public ::testing::WithParamInterface<OpenerCase> {};

// While the requester's question is up, another address sends Offer, Open and Start Client on
// connections of its own: its session opener is refused as its Offer is, even on the Control
// connection it offered on before the request came, and once the user says Yes the requester is
// answered and this PC sends to it.
TEST_P(OpenerWhileAskedTest, AnotherAddressesSessionOpenerIsRefusedAndTheRequesterIsServed) {
    const OpenerCase& c = GetParam();
    std::promise<void> asked;
    std::promise<bool> answer;
    std::shared_future<bool> answered = answer.get_future().share();
    InNamespace([&] {
        manager->SetMirrorRequestApproval([&](const Network::NetworkEndpoint&) {
            asked.set_value();
            return answered.wait_for(30s) == std::future_status::ready && answered.get();
        });
        Connection otherControl;
        if (c.where == OtherOpener::OnTheControlConnectionItOfferedOn) {
            // It offered first and its connection is the Control connection as the request comes.
            otherControl = From(kOtherAddress);
            ASSERT_TRUE(peer->SendHandshake(otherControl, Handshake::Offer, kOtherSession));
            ASSERT_TRUE(listener->WaitFor("controlPeer [" + kOtherAddress + "]:"));
        }
        const Connection requester = From(kRequesterAddress);
        ASSERT_TRUE(requester);
        ASSERT_TRUE(peer->SendCommand(requester, ScreenCommandKind::RequestStartServer, 0x8, 7, 1280, 720));
        ASSERT_EQ(asked.get_future().wait_for(30s), std::future_status::ready);
        if (c.where == OtherOpener::OnAConnectionOfItsOwn) {
            otherControl = From(kOtherAddress);
            ASSERT_TRUE(peer->SendHandshake(otherControl, Handshake::Offer, kOtherSession));
            EXPECT_TRUE(log.WaitFor("TCP media Offer rejected from different active peer session=21"));
        }
        const Connection otherMedia = From(kOtherAddress);
        ASSERT_TRUE(peer->SendHandshake(otherMedia, Handshake::Open, kOtherSession));
        EXPECT_TRUE(log.WaitFor("TCP media Open rejected session=21"));
        const Connection opener = c.where == OtherOpener::OnAConnectionOfItsOwn ? From(kOtherAddress) : otherControl;
        ASSERT_TRUE(peer->SendCommand(opener, ScreenCommandKind::StartClient, 0x10A, 0, 1920, 1080));
        ASSERT_TRUE(log.WaitFor("session opener refused: another host's request awaits local confirmation "
                                "type=Screen Command command=Start Client"));
        EXPECT_FALSE(manager->IsReceiving());
        EXPECT_EQ(log.Count("StartReceiver started"), 0u);

        answer.set_value(true);
        ASSERT_TRUE(peer->WaitForCommand(requester, ScreenCommandKind::RequestStartAccepted));
        ASSERT_TRUE(peer->WaitForCommand(requester, ScreenCommandKind::StartClient));
        ASSERT_TRUE(Control());
        EXPECT_EQ(Control()->RemoteHost(), kRequesterAddress);
        EXPECT_FALSE(manager->IsReceiving());
        for (const Connection& other : {otherControl, otherMedia, opener}) {
            EXPECT_EQ(Count(other, kScmh), 0u);
            EXPECT_EQ(Count(other, kScrf), 0u);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(
    Openers, OpenerWhileAskedTest,
    ::testing::Values(OpenerCase{"OnAConnectionOfItsOwn", OtherOpener::OnAConnectionOfItsOwn},
                      OpenerCase{"OnTheControlConnectionItOfferedOn", OtherOpener::OnTheControlConnectionItOfferedOn}),
    TestSupport::ByName());

struct RefusedRequestsCase {
    const char* name;
    bool offerAndOpen;  // each request comes after its Offer and Open, on the Offer's connection
};

class RefusedRequestsTest : public RequesterHostTest, public ::testing::WithParamInterface<RefusedRequestsCase> {};

// Another address asks 30 times and is refused: its lines write the first of each kind only.
// The requester's Offer, Open, Ready and question, of kinds used up by then, are all in the log
// once the user has said Yes to its request: a consented share's own lines are never left out.
TEST_P(RefusedRequestsTest, AfterThirtyRefusedRequestsOfAnotherAddressTheConsentedSharesLinesAreAllWritten) {
    const RefusedRequestsCase& c = GetParam();
    constexpr std::size_t kRefused = 30;
    constexpr std::size_t kStepBurst = 20;
    const std::string handshake = " type=Media Connection Handshake handshake=";
    InNamespace([&] {
        manager->SetMirrorRequestApproval(
            [](const Network::NetworkEndpoint& from) { return from.address == kRequesterAddress; });
        // Offer and Open as a requester sends them when asked to; the connection to ask on.
        const auto prepare = [&](const std::string& address, std::uint64_t session) {
            const Connection control = From(address);
            EXPECT_TRUE(control);
            if (!c.offerAndOpen) return control;
            const Connection media = From(address);
            EXPECT_TRUE(media);
            const std::string taken = "controlPeer [" + address + "]:";
            const std::size_t before = listener->Count(taken);
            EXPECT_TRUE(peer->SendHandshake(control, Handshake::Offer, session));
            EXPECT_TRUE(listener->WaitFor(taken, before + 1));
            EXPECT_TRUE(peer->SendHandshake(media, Handshake::Open, session));
            EXPECT_TRUE(GotReady(media, session)) << session;
            return control;
        };
        for (std::size_t i = 0; i < kRefused; ++i) {
            const Connection control = prepare(kOtherAddress, 500 + i);
            ASSERT_TRUE(peer->SendCommand(control, ScreenCommandKind::RequestStartServer, 0x8,
                                          static_cast<std::uint32_t>(100 + i), 1280, 720));
            ASSERT_TRUE(peer->WaitForCommand(control, ScreenCommandKind::RequestStartRejected)) << i;
        }

        const Connection control = prepare(kRequesterAddress, kRequesterSession);
        ASSERT_TRUE(peer->SendCommand(control, ScreenCommandKind::RequestStartServer, 0x8, 7, 1280, 720));
        ASSERT_TRUE(peer->WaitForCommand(control, ScreenCommandKind::RequestStartAccepted));

        const std::string session = " session=" + std::to_string(kRequesterSession) + " ";
        std::vector<std::string> own = {"RequestStartServer awaiting local confirmation endpoint=[" +
                                        kRequesterAddress + "]:"};
        if (c.offerAndOpen) {
            own.push_back("Control TCP receive" + handshake + "Offer" + session);
            own.push_back("Media TCP receive" + handshake + "Open" + session);
            own.push_back("Media TCP send" + handshake + "Ready" + session);
        }
        for (const std::string& line : own) EXPECT_EQ(log.Count(line), 1u) << line;
        // The other address's lines stay bounded.
        std::vector<std::string> others = {"RequestStartServer awaiting local confirmation endpoint=[" +
                                           kOtherAddress + "]:"};
        if (c.offerAndOpen) {
            others.push_back("Control TCP receive" + handshake + "Offer session=5");
            others.push_back("Media TCP send" + handshake + "Ready session=5");
        }
        for (const std::string& kind : others) {
            EXPECT_GE(log.Count(kind), 1u) << kind;
            EXPECT_LE(log.Count(kind), kStepBurst) << kind;
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Requests, RefusedRequestsTest,
                         ::testing::Values(RefusedRequestsCase{"AfterOfferAndOpen", true},
                                           RefusedRequestsCase{"Alone", false}),
                         TestSupport::ByName());

// An Open of another address than the Control peer's waits for its Offer while no session
// runs, and is turned away while one does.
TEST_F(RequesterHostTest, AnotherAddressesEarlyOpenWaitsOnlyWhileNoSessionRuns) {
    InNamespace([&] {
        const Connection other = From(kOtherAddress);
        ASSERT_TRUE(peer->SendHandshake(other, Handshake::Offer, kOtherSession));
        ASSERT_TRUE(listener->WaitFor("controlPeer [" + kOtherAddress + "]:"));
        const Connection early = From(kRequesterAddress);
        ASSERT_TRUE(peer->SendHandshake(early, Handshake::Open, 31));
        EXPECT_TRUE(log.WaitFor("TCP media Open pending: awaiting matching Offer session=31"));

        ASSERT_TRUE(peer->SendCommand(other, ScreenCommandKind::StartClient, 0x10A, 0, 1920, 1080));
        ASSERT_TRUE(log.WaitFor("StartReceiver started"));
        const Connection late = From(kRequesterAddress);
        ASSERT_TRUE(peer->SendHandshake(late, Handshake::Open, 32));
        EXPECT_TRUE(log.WaitFor("TCP media Open rejected session=32"));
        EXPECT_EQ(Count(early, kScmh) + Count(late, kScmh), 0u);
    });
}

struct EarlyOpenCase {
    const char* name;
    // The early Opens in the order sent, each by its sender's index in kEarlySenders, and what
    // becomes of each: 'p' it waits, 'd' it waits in the place of an older one, 'r' rejected.
    std::vector<int> senders;
    const char* outcomes;
    // The early Opens whose place went to a later one (the requester's included), in order.
    std::vector<int> gaveWay;
};

class EarlyOpenTest : public RequesterHostTest, public ::testing::WithParamInterface<EarlyOpenCase> {};

// Other addresses send early Opens of sessions nobody offers; then the requester's Open comes
// before its Offer. At most two wait per address and eight in all; a full list gives the place
// of the oldest entry of the address with the most to a newcomer whose address has fewer, so
// the requester's Open always waits and is matched, and no address displaces its own entries
// or those of an address that has no more than it.
TEST_P(EarlyOpenTest, EachAddressKeepsAtMostTwoAndAFullListMakesRoomForAnAddressWithFewer) {
    const EarlyOpenCase& c = GetParam();
    ASSERT_EQ(c.senders.size(), std::string(c.outcomes).size());
    InNamespace([&] {
        // More Opens than a flood's bound on their lines lets through: their outcomes come from the hook.
        const HandshakeOutcomes outcomes(*manager);
        const auto sessionOf = [](std::size_t index) { return 1001 + static_cast<std::uint64_t>(index); };
        std::vector<Connection> early;
        for (std::size_t i = 0; i < c.senders.size(); ++i) {
            const Connection connection = From(kEarlySenders.at(c.senders[i]));
            ASSERT_TRUE(connection);
            ASSERT_TRUE(peer->SendHandshake(connection, Handshake::Open, sessionOf(i)));
            const bool waits = c.outcomes[i] != 'r';
            ASSERT_EQ(outcomes.WaitFor(Handshake::Open, sessionOf(i)),
                      waits ? HandshakeOutcome::OpenWaits : HandshakeOutcome::OpenRejected)
                << "early Open " << i;
            early.push_back(connection);
        }
        const Connection requesterMedia = From(kRequesterAddress);
        ASSERT_TRUE(peer->SendHandshake(requesterMedia, Handshake::Open, kRequesterSession));
        ASSERT_EQ(outcomes.WaitFor(Handshake::Open, kRequesterSession), HandshakeOutcome::OpenWaits);
        EXPECT_EQ(outcomes.Count(HandshakeOutcome::OpenRejected),
                  static_cast<std::size_t>(std::count(c.outcomes, c.outcomes + c.senders.size(), 'r')));
        EXPECT_EQ(log.Count("TCP media pending Open gave its place"), c.gaveWay.size());
        for (const int index : c.gaveWay) {
            EXPECT_EQ(log.Count("TCP media pending Open gave its place to another host session=" +
                                std::to_string(sessionOf(index)) + " host=" + kEarlySenders.at(c.senders[index])),
                      1u)
                << "early Open " << index;
            // Not closed by it, and still held: the network's limits do not end it before its Offer.
            EXPECT_FALSE(peer->IsClosed(early[index])) << "early Open " << index;
            EXPECT_EQ(ShareManagerTesting::HeldWaitingOpens(*manager, sessionOf(index)), 1u)
                << "early Open " << index;
        }

        const Connection requester = From(kRequesterAddress);
        ASSERT_TRUE(peer->SendHandshake(requester, Handshake::Offer, kRequesterSession));
        EXPECT_TRUE(GotReady(requesterMedia, kRequesterSession));
        EXPECT_EQ(log.Count("TCP media pending Open matched Offer session=11"), 1u);
        ASSERT_TRUE(Media());
        EXPECT_EQ(Media()->RemoteHost(), kRequesterAddress);
        for (const Connection& connection : early) EXPECT_EQ(Count(connection, kScmh), 0u);
    });
}

// An early Open that gave its place to another host's keeps its hold, and its Offer still finds it.
TEST_F(RequesterHostTest, AnEarlyOpenThatGaveItsPlaceIsStillMatchedByItsOffer) {
    InNamespace([&] {
        const HandshakeOutcomes outcomes(*manager);
        std::vector<Connection> early;
        for (int i = 0; i < 8; ++i) {
            early.push_back(From(kEarlySenders.at(static_cast<std::size_t>(i / 2))));
            ASSERT_TRUE(peer->SendHandshake(early.back(), Handshake::Open, 1001 + i));
            ASSERT_EQ(outcomes.WaitFor(Handshake::Open, 1001 + i), HandshakeOutcome::OpenWaits);
        }
        const Connection requesterMedia = From(kRequesterAddress);
        ASSERT_TRUE(peer->SendHandshake(requesterMedia, Handshake::Open, kRequesterSession));
        ASSERT_EQ(outcomes.WaitFor(Handshake::Open, kRequesterSession), HandshakeOutcome::OpenWaits);
        ASSERT_EQ(log.Count("TCP media pending Open gave its place to another host session=1001 host=" + kOtherAddress),
                  1u);
        EXPECT_EQ(ShareManagerTesting::HeldWaitingOpens(*manager, 1001), 1u);
        const Connection offer = From(kOtherAddress);
        ASSERT_TRUE(peer->SendHandshake(offer, Handshake::Offer, 1001));
        EXPECT_TRUE(GotReady(early.front(), 1001));
        EXPECT_EQ(log.Count("TCP media pending Open matched Offer session=1001"), 1u);
    });
}

struct DisplacedHoldCase {
    const char* name;
    // Early Opens of new addresses after the requester's, each taking the place of the oldest.
    int later;
};

class DisplacedHoldTest : public RequesterHostTest, public ::testing::WithParamInterface<DisplacedHoldCase> {};

// Eight addresses fill the list, then the requester's early Open comes, then those of new
// addresses. The requester's gives its place to the eighth of them and keeps its hold however
// many entries gave their place after it (at the network's limits the flood's give way first):
// its Offer finds it.
TEST_P(DisplacedHoldTest, ADisplacedEarlyOpenKeepsItsHoldUntilItsOfferComes) {
    const DisplacedHoldCase& c = GetParam();
    std::vector<std::string> later;
    for (int i = 0; i < c.later; ++i) {
        later.push_back("fd42::2:" + std::to_string(i + 1));
        ns_->AddAddress("lo", later.back() + "/128");
    }
    ASSERT_TRUE(ns_->WaitNoTentative());
    InNamespace([&] {
        const HandshakeOutcomes outcomes(*manager);
        std::vector<Connection> early;
        const auto open = [&](const std::string& address, std::uint64_t session) {
            early.push_back(From(address));
            ASSERT_TRUE(peer->SendHandshake(early.back(), Handshake::Open, session));
            ASSERT_EQ(outcomes.WaitFor(Handshake::Open, session), HandshakeOutcome::OpenWaits) << session;
        };
        for (std::size_t i = 0; i < kEarlySenders.size(); ++i) open(kEarlySenders[i], 1001 + i);
        open(kRequesterAddress, kRequesterSession);
        for (std::size_t i = 0; i < later.size(); ++i) open(later[i], 2001 + i);
        EXPECT_EQ(ShareManagerTesting::WaitingOpens(*manager, kRequesterSession), 1u);
        EXPECT_EQ(ShareManagerTesting::HeldWaitingOpens(*manager, kRequesterSession), 1u);

        const Connection offer = From(kRequesterAddress);
        ASSERT_TRUE(peer->SendHandshake(offer, Handshake::Offer, kRequesterSession));
        EXPECT_TRUE(GotReady(early.at(kEarlySenders.size()), kRequesterSession));
    });
}

INSTANTIATE_TEST_SUITE_P(
    Opens, DisplacedHoldTest,
    ::testing::Values(DisplacedHoldCase{"OnTheList", 7},
                      DisplacedHoldCase{"GaveItsPlace", 8},
                      DisplacedHoldCase{"SevenMoreGaveTheirPlace", 15},
                      DisplacedHoldCase{"EightMoreGaveTheirPlace", 16},
                      DisplacedHoldCase{"SixteenMoreGaveTheirPlace", 24}),
    TestSupport::ByName());

INSTANTIATE_TEST_SUITE_P(
    Opens, EarlyOpenTest,
    ::testing::Values(
        EarlyOpenCase{"OneAddressSendsEight", {0, 0, 0, 0, 0, 0, 0, 0}, "pprrrrrr", {}},
        EarlyOpenCase{"TwoAddressesSendFourEach", {0, 0, 0, 0, 1, 1, 1, 1}, "pprrpprr", {}},
        EarlyOpenCase{"TwoAddressesSendOneEach", {0, 1}, "pp", {}},
        // The list is full; a third Open of an address is turned away (an address never
        // displaces its own); the requester's takes the place of the oldest.
        EarlyOpenCase{"FourAddressesFillTheListAndCannotDisplaceTheirOwn",
                      {0, 0, 1, 1, 2, 2, 3, 3, 0, 1, 2, 3}, "pppppppprrrr", {0}},
        // Eight addresses with one each: an address with one is not displaced by another with one,
        // only by the requester's with none.
        EarlyOpenCase{"EightAddressesWithOneEachKeepThemAgainstAnAddressWithOne",
                      {0, 1, 2, 3, 4, 5, 6, 7, 0, 7}, "pppppppprr", {0}},
        // Four addresses re-send two each into a full list: each re-sent Open of an address left
        // with one takes the place of the oldest of an address that has two.
        EarlyOpenCase{"FourAddressesReSendingTwoEachGiveWayToEachOther",
                      {0, 0, 1, 1, 2, 2, 3, 3, 4, 0, 0, 1}, "ppppppppddrd", {0, 2, 1, 3}}),
    TestSupport::ByName());

// The engine's encoder probe of a start held until released, on the start's thread.
class HeldEncodeProbe {
public:
    explicit HeldEncodeProbe(TestSupport::FakeEngineComponents& components) : components_(components) {
        components_.onEncodeCapabilities = [this] {
            if (!entered_.exchange(true)) enteredPromise_.set_value();
            released_.wait();
        };
    }
    ~HeldEncodeProbe() {
        Release();
        components_.onEncodeCapabilities = nullptr;
    }
    HeldEncodeProbe(const HeldEncodeProbe&) = delete;
    HeldEncodeProbe& operator=(const HeldEncodeProbe&) = delete;

    bool WaitEntered() { return enteredFuture_.wait_for(10s) == std::future_status::ready; }
    void Release() {
        if (!releasedOnce_.exchange(true)) release_.set_value();
    }

private:
    TestSupport::FakeEngineComponents& components_;
    std::atomic<bool> entered_{false};
    std::atomic<bool> releasedOnce_{false};
    std::promise<void> enteredPromise_;
    std::future<void> enteredFuture_ = enteredPromise_.get_future();
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
};

struct OwnStartCase {
    const char* name;
    bool mirror;
};

class OwnStartTest : public RequesterHostTest, public ::testing::WithParamInterface<OwnStartCase> {};

// This PC starts a share to the requester's address; while the start probes its encoders the
// other address offers, opens and sends a session opener: none of it is taken, the start's
// negotiation goes to its peer, and once the share is stopped the other address is taken again.
TEST_P(OwnStartTest, AnotherAddressTakesNothingFromThisPcsOwnStart) {
    const OwnStartCase& c = GetParam();
    InNamespace([&] {
        Network::NetworkEndpoint target = peer->Endpoint();
        target.address = kRequesterAddress;
        target.localAddress = kInstanceAddress;
        ShareScreen::ShareScreenConfig config;
        config.width = 1280;
        config.height = 800;
        auto probe = std::make_unique<HeldEncodeProbe>(*components);
        std::future<bool> started = std::async(std::launch::async, [&] {
            return c.mirror ? manager->StartMirrorScreenTo(target, 0, config)
                            : manager->StartExtendScreenTo(target, 0, config);
        });
        ASSERT_TRUE(probe->WaitEntered());

        const Connection otherControl = From(kOtherAddress);
        const Connection otherMedia = From(kOtherAddress);
        const Connection otherOpener = From(kOtherAddress);
        ASSERT_TRUE(otherControl && otherMedia && otherOpener);
        ASSERT_TRUE(peer->SendHandshake(otherControl, Handshake::Offer, kOtherSession));
        ASSERT_TRUE(peer->SendHandshake(otherMedia, Handshake::Open, kOtherSession));
        EXPECT_TRUE(log.WaitFor("TCP media Offer rejected from different active peer session=21"));
        EXPECT_TRUE(log.WaitFor("TCP media Open rejected session=21"));
        ASSERT_TRUE(peer->SendCommand(otherOpener, ScreenCommandKind::StartClient, 0x10A, 0, 1920, 1080));
        ASSERT_TRUE(log.WaitFor("Control TCP receive type=Screen Command command=Start Client"));
        ASSERT_TRUE(Control());
        EXPECT_EQ(Control()->RemoteHost(), kRequesterAddress);

        probe->Release();
        ASSERT_TRUE(started.get());
        const Connection ownControl = peer->Accepted(0);
        ASSERT_TRUE(ownControl);
        EXPECT_TRUE(peer->WaitFor(ownControl, [](const ScreenPacket& packet) { return packet.type == kScvn; }));
        EXPECT_EQ(Control()->RemoteHost(), kRequesterAddress);
        for (const Connection& other : {otherControl, otherMedia, otherOpener}) {
            EXPECT_EQ(peer->Received(other).size(), 0u) << "the other address got a packet";
        }
        EXPECT_EQ(log.Count("StartReceiver"), 0u);

        manager->StopShareScreen();
        probe.reset();
        const Connection laterControl = From(kOtherAddress);
        const Connection laterMedia = From(kOtherAddress);
        ASSERT_TRUE(peer->SendHandshake(laterControl, Handshake::Offer, kOtherSession + 1));
        ASSERT_TRUE(peer->SendHandshake(laterMedia, Handshake::Open, kOtherSession + 1));
        EXPECT_TRUE(GotReady(laterMedia, kOtherSession + 1));
    });
}

INSTANTIATE_TEST_SUITE_P(Starts, OwnStartTest,
                         ::testing::Values(OwnStartCase{"Extend", false}, OwnStartCase{"Mirror", true}),
                         TestSupport::ByName());

// A Mirror whose encoder probes took 14 s and whose peer then stays silent through the 12 s
// capability wait: the peer may still answer with the older request, so another address is
// refused until the invitation's 15 s, counted from the capability offer, are over (refused
// some 12-15 s after the offer, taken 16 s or more after it).
TEST_F(RequesterHostTest, ASilentMirrorPeerKeepsItsPlaceForFifteenSecondsAfterTheCapabilityOffer) {
    InNamespace([&] {
        Network::NetworkEndpoint target = peer->Endpoint();
        target.address = kRequesterAddress;
        target.localAddress = kInstanceAddress;
        auto probe = std::make_unique<HeldEncodeProbe>(*components);
        std::future<bool> started =
            std::async(std::launch::async, [&] { return manager->StartMirrorScreenTo(target, 0, {}); });
        ASSERT_TRUE(probe->WaitEntered());
        clock->Advance(14s);
        probe->Release();
        ASSERT_TRUE(started.get());
        // The engine's poll may go back to sleep just after an advance and then sleeps from the
        // new time on: past the 12 s wait, the clock moves in small steps until the wait ends.
        clock->Advance(12s);
        const std::string aborted = "video negotiation aborted reason=negotiation_timeout";
        for (int step = 0; step < 30 && !log.WaitFor(aborted, 1, 100ms); ++step) clock->Advance(100ms);
        ASSERT_TRUE(log.WaitFor(aborted));

        const Connection otherControl = From(kOtherAddress);
        const Connection otherMedia = From(kOtherAddress);
        ASSERT_TRUE(peer->SendHandshake(otherControl, Handshake::Offer, kOtherSession));
        ASSERT_TRUE(peer->SendHandshake(otherMedia, Handshake::Open, kOtherSession));
        EXPECT_TRUE(log.WaitFor("TCP media Offer rejected from different active peer session=21"));
        EXPECT_TRUE(log.WaitFor("TCP media Open rejected session=21"));
        EXPECT_EQ(Count(otherMedia, kScmh), 0u);

        clock->Advance(4s);
        const Connection laterControl = From(kOtherAddress);
        const Connection laterMedia = From(kOtherAddress);
        ASSERT_TRUE(peer->SendHandshake(laterControl, Handshake::Offer, kOtherSession + 1));
        ASSERT_TRUE(peer->SendHandshake(laterMedia, Handshake::Open, kOtherSession + 1));
        EXPECT_TRUE(GotReady(laterMedia, kOtherSession + 1));
    });
}

enum class OwnEnd { PeersStopClient, PeersVideoAbort, PeersStopServer, UsersStop };

struct OwnEndCase {
    const char* name;
    OwnEnd end;
};

class OwnStartEndTest : public RequesterHostTest, public ::testing::WithParamInterface<OwnEndCase> {};

// This PC's Mirror to the requester's address ends during its negotiation, its peer keeping the
// connection: the other address's request is put to the user at once, not held off until the
// invitation's window or the unused-Control sweep is over.
TEST_P(OwnStartEndTest, AnotherAddressesRequestIsPutToTheUserOnceThisPcsOwnStartHasEnded) {
    const OwnEndCase& c = GetParam();
    std::atomic<int> questions{0};
    InNamespace([&] {
        manager->SetMirrorRequestApproval([&](const Network::NetworkEndpoint&) {
            ++questions;
            return false;
        });
        Network::NetworkEndpoint target = peer->Endpoint();
        target.address = kRequesterAddress;
        target.localAddress = kInstanceAddress;
        ASSERT_TRUE(manager->StartMirrorScreenTo(target, 0, {}));
        const Connection own = peer->Accepted(0);
        ASSERT_TRUE(own);
        TestSupport::ScriptedPeerNegotiator negotiator(*peer, own, false);
        ASSERT_TRUE(negotiator.AnswerThrough(ShareScreen::VideoNegotiationMessageType::VideoCapabilities));
        switch (c.end) {
            case OwnEnd::PeersStopClient:
                ASSERT_TRUE(peer->SendCommand(own, ScreenCommandKind::StopClient, 0, 0));
                break;
            case OwnEnd::PeersVideoAbort: {
                ShareScreen::VideoNegotiationMessage offer;
                ASSERT_TRUE(peer->WaitFor(own, [&](const ScreenPacket& packet) {
                    return packet.type == kScvn &&
                           ShareScreen::ParseVideoNegotiationMessage(packet.payload, offer, nullptr) &&
                           offer.type == ShareScreen::VideoNegotiationMessageType::VideoOffer;
                }));
                offer.type = ShareScreen::VideoNegotiationMessageType::VideoAbort;
                offer.reason = "peer_cancelled";
                ASSERT_TRUE(peer->Send(own, kScvn, ShareScreen::SerializeVideoNegotiationMessage(offer)));
                break;
            }
            case OwnEnd::PeersStopServer:
                ASSERT_TRUE(peer->SendCommand(own, ScreenCommandKind::RequestStopServer, 0, 0));
                break;
            case OwnEnd::UsersStop:
                manager->StopShareScreen();
                break;
        }
        ASSERT_TRUE(listener->WaitFor("stopped")) << "the start was not reported over";

        const Connection other = From(kOtherAddress);
        ASSERT_TRUE(peer->SendHandshake(other, Handshake::Offer, kOtherSession));
        ASSERT_TRUE(peer->SendCommand(other, ScreenCommandKind::RequestStartServer, 0x8, 9, 1280, 720));
        EXPECT_TRUE(log.WaitFor("RequestStartServer awaiting local confirmation endpoint=[" + kOtherAddress + "]:"));
        EXPECT_TRUE(peer->WaitForCommand(other, ScreenCommandKind::RequestStartRejected));
        EXPECT_EQ(questions.load(), 1);
    });
}

INSTANTIATE_TEST_SUITE_P(Ends, OwnStartEndTest,
                         ::testing::Values(OwnEndCase{"PeersStopClient", OwnEnd::PeersStopClient},
                                           OwnEndCase{"PeersVideoAbort", OwnEnd::PeersVideoAbort},
                                           OwnEndCase{"PeersStopServer", OwnEnd::PeersStopServer},
                                           OwnEndCase{"UsersStop", OwnEnd::UsersStop}),
                         TestSupport::ByName());

}  // namespace
}  // namespace Share::Test
