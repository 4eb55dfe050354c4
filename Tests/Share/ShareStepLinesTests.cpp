// What other hosts' share steps write while no share runs (Offers taken, Opens matched, the
// lines of their connections, the cursor messages kept for the share that may follow): the first
// lines of each kind; once a share runs on a connection, every line of its own. Offers whose
// connections end at once leave the engine alone.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <string>
#include <vector>

#include "Logging/LineLimit.h"
#include "Network/Packet/Packet.h"
#include "Protocol/Wire/CursorMessages.h"
#include "ShareManagerFixture.h"
#include "ShareTestPackets.h"
#include "Support/WaitUntil.h"

namespace Share::Test {
namespace {

using Handshake = MediaHandshakeType;
using ShareScreen::ScreenCommandKind;

// Well past the first lines a share step's kind writes (a user's shares in a row keep theirs).
constexpr std::size_t kFlood = 45;
constexpr std::size_t kStepBurst = 20;
constexpr std::uint64_t kFirstSession = 4000;
constexpr auto kScmh = static_cast<std::uint32_t>(Network::PacketType::MediaConnectionHandshake);

// A connection to [::1]:port that has sent an Offer; ended as a peer resets it, or closes it.
class OfferingSocket {
public:
    OfferingSocket(std::uint16_t port, std::uint64_t session) : fd_(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        address.sin6_port = htons(port);
        const std::vector<std::uint8_t> frame =
            Network::RawPacket(static_cast<int>(kScmh), SerializeMediaHandshake({Handshake::Offer, session})).Serialize();
        sent_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    }
    ~OfferingSocket() { End(false); }
    OfferingSocket(const OfferingSocket&) = delete;
    OfferingSocket& operator=(const OfferingSocket&) = delete;

    bool Sent() const { return sent_; }
    void End(bool reset) {
        if (fd_ < 0) return;
        if (reset) {
            const linger now{1, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        }
        ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
    bool sent_ = false;
};

// Whether the line names the endpoint [::1]:port, and no longer port that begins with it.
bool NamesPort(const std::string& line, std::uint16_t port) {
    const std::string endpoint = "endpoint=[::1]:" + std::to_string(port);
    const std::size_t at = line.find(endpoint);
    const std::size_t after = at + endpoint.size();
    return at != std::string::npos &&
           (after == line.size() || !std::isdigit(static_cast<unsigned char>(line[after])));
}

std::size_t CountNaming(const TestSupport::LogCapture& log, const std::string& text, std::uint16_t port) {
    const auto matching = log.Matching(text);
    return static_cast<std::size_t>(
        std::count_if(matching.begin(), matching.end(), [&](const std::string& line) { return NamesPort(line, port); }));
}

class StepLinesTest : public ShareManagerTest {
protected:
    HandshakeOutcomes outcomes{*manager};
};

// The user's Yes to a request of the peer's host, on the connection: what was kept back of that
// host is written then.
void ConsentToARequest(TestSupport::ScriptedSharePeer& peer, ShareManager& manager,
                       const TestSupport::ScriptedSharePeer::Connection& connection,
                       const TestSupport::LogCapture& log) {
    manager.SetMirrorRequestApproval([](const Network::NetworkEndpoint&) { return true; });
    ASSERT_TRUE(peer.SendCommand(connection, ScreenCommandKind::RequestStartServer, (4242u << 16) | 0x17A, 31));
    ASSERT_TRUE(log.WaitFor("RequestStartServer accepted consent=user"));
}

// Other hosts offer and open as if to mirror to this PC, as fast as they like, and never begin the
// share: each kind of line those steps write comes to the first 20. The last of them then begins
// its share, to which no user consented: its lines pass the same bounds, and those left out are
// kept back until the user says Yes to a request of that host.
TEST_F(StepLinesTest, OffersAndOpensWhileNoShareRunsWriteTheFirstLinesOfEachKindUntilTheirShareRuns) {
    TestSupport::ScriptedSharePeer::Connection control;
    TestSupport::ScriptedSharePeer::Connection media;
    for (std::size_t i = 0; i < kFlood; ++i) {
        const std::uint64_t session = kFirstSession + i;
        control = Connect();
        media = Connect();
        ASSERT_TRUE(peer.SendHandshake(control, Handshake::Offer, session));
        ASSERT_EQ(outcomes.WaitFor(Handshake::Offer, session), HandshakeOutcome::OfferTaken) << i;
        ASSERT_TRUE(peer.SendHandshake(media, Handshake::Open, session));
        ASSERT_TRUE(peer.WaitForHandshake(media, Handshake::Ready)) << i;
    }
    std::cout << "[ figure   ] " << kFlood << " Offer and Open pairs wrote " << log.Count("[ShareManager]")
              << " share manager lines" << std::endl;
    const std::vector<std::string> kinds = {
        "Control TCP receive type=Media Connection Handshake handshake=Offer",
        "cursor UDP awaiting Discovery port for TCP peer=",
        "Media TCP receive type=Media Connection Handshake handshake=Open",
        "Media TCP send type=Media Connection Handshake handshake=Ready",
        "[Control][TCP] keepalive configured",
        "[Control][TCP] send timeout configured",
        "[Media][TCP] keepalive configured",
    };
    for (const std::string& kind : kinds) {
        EXPECT_GE(log.Count(kind), 1u) << kind;
        EXPECT_LE(log.Count(kind), kStepBurst) << kind;
    }

    ASSERT_TRUE(peer.SendCommand(control, ScreenCommandKind::StartClient, 0x10A, 0, 1920, 1080));
    ASSERT_TRUE(listener->WaitFor("running"));
    // The share manager's end of it names the peer's port.
    ASSERT_TRUE(Control());
    const std::uint16_t controlPort = Control()->RemotePort();
    log.Clear();
    ASSERT_TRUE(peer.SendHandshake(control, Handshake::Offer, kFirstSession + kFlood));
    ASSERT_EQ(outcomes.WaitFor(Handshake::Offer, kFirstSession + kFlood), HandshakeOutcome::OfferTaken);
    EXPECT_EQ(CountNaming(log, kinds[0], controlPort), 0u) << "the running share's Offer";
    EXPECT_EQ(CountNaming(log, kinds[4], controlPort), 0u) << "its Control connection's own line";

    ASSERT_TRUE(peer.SendCommand(control, ScreenCommandKind::StopClient, 0, 0));
    ASSERT_TRUE(listener->WaitFor("stopped"));
    ASSERT_NO_FATAL_FAILURE(ConsentToARequest(peer, *manager, control, log));
    for (const std::string& kind : {kinds[0], kinds[4]}) {
        const auto written = log.Matching(kind);
        const auto held = std::find_if(written.begin(), written.end(), [&](const std::string& line) {
            return NamesPort(line, controlPort) && line.find(" heldBackMs=") != std::string::npos;
        });
        EXPECT_NE(held, written.end()) << "kept back and written at the Yes: " << kind;
    }
}

// A cursor image record of the revision: its PNG only a signature and an IHDR of its size,
// which is all the record looks at.
std::vector<std::uint8_t> CursorImage(std::uint32_t revision) {
    ShareScreen::ShareScreenCursorImage image;
    image.revision = revision;
    image.pixelWidth = 16;
    image.pixelHeight = 16;
    image.logicalWidth = 16.0f;
    image.logicalHeight = 16.0f;
    image.png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0, 0, 16, 0, 0, 0, 16};
    image.png.resize(64, 0);
    return ShareScreen::SerializeCursorImage(image);
}

// After its Offer and Open, while no share runs, another host's cursor messages are kept for the
// share that may follow: of each kind of line they write, the first 20. Once the share runs, no
// user having consented to it, its cursor lines still pass those bounds; they are kept back and
// written at the user's Yes to a request of that host.
TEST_F(StepLinesTest, CursorMessagesAfterAnOfferWhileNoShareRunsWriteTheFirstLinesOfEachKind) {
    const auto control = Connect();
    const auto media = Connect();
    ASSERT_TRUE(peer.SendHandshake(control, Handshake::Offer, kFirstSession));
    ASSERT_EQ(outcomes.WaitFor(Handshake::Offer, kFirstSession), HandshakeOutcome::OfferTaken);
    ASSERT_TRUE(peer.SendHandshake(media, Handshake::Open, kFirstSession));
    ASSERT_TRUE(peer.WaitForHandshake(media, Handshake::Ready));
    const auto image = CursorImage(1);
    ASSERT_FALSE(image.empty());
    std::uint32_t sequence = 0;
    for (std::uint32_t i = 1; i <= kFlood; ++i) {
        ++sequence;
        ASSERT_TRUE(peer.Send(media, kScru, ShareScreen::SerializeCursorState({sequence, 0.5f, 0.5f, i % 2 == 0})));
        ASSERT_TRUE(peer.Send(media, kScru, CursorImage(i)));
        ASSERT_TRUE(peer.Send(media, kScru, {1, 2, 3}));
    }
    // Handled in order on the connection: the cursor messages before it.
    ASSERT_TRUE(peer.Send(media, kScmh, {1, 2, 3}));
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return outcomes.Count(HandshakeOutcome::Malformed) == 1; }));
    for (const char* kind : {"cursor state received", "cursor image received", "cursor payload ignored: invalid"}) {
        EXPECT_GE(log.Count(kind), 1u) << kind;
        EXPECT_LE(log.Count(kind), kStepBurst) << kind;
    }

    ASSERT_TRUE(peer.SendCommand(control, ScreenCommandKind::StartClient, 0x10A, 0, 1920, 1080));
    ASSERT_TRUE(listener->WaitFor("running"));
    log.Clear();
    for (std::uint32_t i = 0; i < 2; ++i) {
        ++sequence;
        ASSERT_TRUE(peer.Send(media, kScru, ShareScreen::SerializeCursorState({sequence, 0.5f, 0.5f, i == 0})));
    }
    ASSERT_TRUE(peer.Send(media, kScru, CursorImage(kFlood + 1)));
    ASSERT_TRUE(peer.Send(media, kScmh, {1, 2, 3}));
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return outcomes.Count(HandshakeOutcome::Malformed) == 2; }));
    EXPECT_EQ(log.Count("cursor state received"), 0u);
    EXPECT_EQ(log.Count("cursor image received"), 0u);

    ASSERT_TRUE(peer.SendCommand(control, ScreenCommandKind::StopClient, 0, 0));
    ASSERT_TRUE(listener->WaitFor("stopped"));
    ASSERT_NO_FATAL_FAILURE(ConsentToARequest(peer, *manager, control, log));
    const auto held = [&](const char* kind) {
        const auto written = log.Matching(kind);
        return std::count_if(written.begin(), written.end(),
                             [](const std::string& line) { return line.find(" heldBackMs=") != std::string::npos; });
    };
    EXPECT_EQ(held("cursor state received"), 2);
    EXPECT_EQ(held("cursor image received"), 1);
}

// Any host may make its connection the Control connection with an Offer while no share runs, and
// end it at once: neither the close nor the reset reaches the engine, which runs nothing.
TEST_F(StepLinesTest, OffersWhoseConnectionsEndAtOnceWhileNoShareRunsLeaveTheEngineAlone) {
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        log.Clear();
        for (std::size_t i = 0; i < 10; ++i) {
            const std::uint64_t session = kFirstSession + (reset ? 100 : 0) + i;
            const std::size_t ended = listener->Count("peerDisconnected");
            OfferingSocket offering(manager->ListeningPort(), session);
            ASSERT_TRUE(offering.Sent());
            ASSERT_EQ(outcomes.WaitFor(Handshake::Offer, session), HandshakeOutcome::OfferTaken);
            offering.End(reset);
            ASSERT_TRUE(listener->WaitFor("peerDisconnected", ended + 1));
        }
        EXPECT_EQ(log.Count("FailRemoteSenderStart"), 0u);
        EXPECT_EQ(log.Count("receiver stop queued"), 0u);
        EXPECT_EQ(log.Count("StopReceiver"), 0u);
    }
}

}  // namespace
}  // namespace Share::Test
