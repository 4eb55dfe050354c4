// Which connection becomes the Control connection, and how packets are routed.
#include <gtest/gtest.h>

#include "Logging/LineLimit.h"
#include "Protocol/Wire/CursorMessages.h"
#include "ShareManagerFixture.h"
#include "ShareScreen/Engine/ShareScreenManagerTesting.h"
#include "Support/CaseName.h"
#include "ShareTestPackets.h"

namespace Share::Test {
namespace {

using ShareScreen::ScreenCommandKind;
using ShareScreen::VideoCapabilityDirection;
using Handshake = MediaHandshakeType;

// One packet sent as the first on a new connection, and whether that packet must make the
// connection the Control connection. `name` becomes part of the test name.
struct OpenerCase {
    const char* name;
    std::uint32_t type;
    std::vector<std::uint8_t> payload;
    bool adopts;
};

// gtest builds a new fixture for each case, so a connection adopted in one case can't be the
// reason another is refused.
class SessionOpenerTest : public ShareManagerTest, public ::testing::WithParamInterface<OpenerCase> {};

TEST_P(SessionOpenerTest, OnlyASessionOpenerMakesAFreshConnectionTheControlConnection) {
    const OpenerCase& c = GetParam();
    // An empty payload stops the case here, so a refusal can't pass merely because there was
    // nothing to read.
    ASSERT_FALSE(c.payload.empty());
    auto connection = Connect();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(peer.Send(connection, c.type, c.payload));
    // The receive line is written for accepted and refused packets alike, so both kinds of case
    // can wait on it. The text stops at the colon because the peer's port differs from run to run.
    const std::string receive = "Control TCP receive " + DescribeScreenCommand(c.type, c.payload) + " endpoint=[::1]:";
    ASSERT_TRUE(log.WaitFor(receive));
    const std::string line = log.Matching(receive).front();
    if (c.adopts) {
        EXPECT_NE(line.find("accepted=YES"), std::string::npos) << line;
        // The listener event is waited for before Control() is read, because the packet is handled
        // apart from this thread.
        EXPECT_TRUE(listener->WaitFor("controlPeer [::1]:"));
        ASSERT_TRUE(Control());
        EXPECT_EQ(Control()->RemoteHost(), "::1");
        EXPECT_EQ(log.Count("screen packet ignored: unassigned TCP connection"), 0u);
    } else {
        EXPECT_NE(line.find("accepted=NO"), std::string::npos) << line;
        // Waiting for the refusal keeps the two checks below honest: without it they could pass
        // simply because the packet had not been dealt with yet.
        EXPECT_TRUE(log.WaitFor("screen packet ignored: unassigned TCP connection type=" +
                                Network::PacketTypeName(c.type) + " endpoint=[::1]:"));
        EXPECT_FALSE(Control());
        EXPECT_EQ(listener->Count("controlPeer"), 0u);
    }
}

// The bit that counts is 0x8, and only together with StartClient. 0x2 lacks it, 0x10A is 0x100 +
// 0x8 + 0x2 and has it, and StopClient with 0x8 alone is still refused. For capabilities the
// direction decides: Encode opens a session, Decode does not.
INSTANTIATE_TEST_SUITE_P(
    Packets, SessionOpenerTest,
    ::testing::Values(OpenerCase{"StartClientWithoutRequiredFlag", kScrc, Command(ScreenCommandKind::StartClient, 0x2), false},
                      OpenerCase{"StartClientRequired", kScrc, Command(ScreenCommandKind::StartClient, 0x10A), true},
                      OpenerCase{"StopClientWithRequiredFlag", kScrc, Command(ScreenCommandKind::StopClient, 0x8), false},
                      OpenerCase{"MalformedCommand", kScrc, {1, 2, 3, 4}, false},
                      OpenerCase{"EncodeCapabilities", kScvn, Capabilities(VideoCapabilityDirection::Encode), true},
                      OpenerCase{"DecodeCapabilities", kScvn, Capabilities(VideoCapabilityDirection::Decode), false}),
    TestSupport::ByName());

TEST_F(ShareManagerTest, PacketsOfOtherTypesGoToTheListenerAsUnhandled) {
    auto connection = Connect();
    ASSERT_TRUE(peer.Send(connection, 0x41424344, {9, 9}));
    // The listener gets the type in decimal, so 0x41424344 appears as 1094861636. The packet is
    // passed on although its connection has no role, hence no "ignored" line.
    EXPECT_TRUE(listener->WaitFor("unhandled " + std::to_string(0x41424344) + " [::1]:"));
    EXPECT_EQ(log.Count("screen packet ignored"), 0u);
}

TEST_F(ShareManagerTest, MediaPacketsAreTakenOnlyFromTheMediaConnectionAndLoggedAtFirstAndEverySixtieth) {
    auto control = Connect();
    auto media = Connect();
    // Both handshakes carry 77, which ties the second connection to the offer made on the first.
    // Ready must arrive before media is sent, or the first packets could come in before the
    // connection counts as Media.
    ASSERT_TRUE(peer.SendHandshake(control, Handshake::Offer, 77));
    ASSERT_TRUE(peer.SendHandshake(media, Handshake::Open, 77));
    ASSERT_TRUE(peer.WaitForHandshake(media, Handshake::Ready));

    // Three bytes here against ten below: if this refused packet were counted, the count=1 line
    // would show payloadBytes=3.
    ASSERT_TRUE(peer.Send(control, kScrf, {1, 2, 3}));
    EXPECT_TRUE(log.WaitFor("screen packet ignored: unassigned TCP connection type=" +
                            Network::PacketTypeName(kScrf)));
    for (int i = 0; i < 120; ++i) ASSERT_TRUE(peer.Send(media, kScrf, std::vector<std::uint8_t>(10, 0)));
    // The space after 120 ends the number, so a longer count can't match. Packets 1, 60 and 120
    // are logged, which gives the three lines expected below.
    ASSERT_TRUE(log.WaitFor("screen packet received count=120 "));
    const auto lines = log.Matching("screen packet received count=");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("count=1 type=" + Network::PacketTypeName(kScrf) + " payloadBytes=10 endpoint=[::1]:"),
              std::string::npos);
    EXPECT_NE(lines[1].find("count=60 "), std::string::npos);
}

// Until the peer has said its cursor port, any port of its address; from then on, that port only.
TEST_F(ShareManagerTest, CursorDatagramsAreTakenFromTheControlPeersAddressAndOnceKnownItsCursorPort) {
    auto control = Connect();
    ASSERT_TRUE(peer.SendCommand(control, ScreenCommandKind::StartClient, 0x8, 1));
    ASSERT_TRUE(listener->WaitFor("controlPeer"));
    const auto state = ShareScreen::SerializeCursorState({1, 0.5f, 0.5f, true});
    struct Case {
        bool portKnown;  // the discovered endpoint [::1]:15041 gave the peer's cursor port
        const char* address;
        std::uint16_t port;
        std::vector<std::uint8_t> payload;
        const char* ignored;  // the log line, empty when taken
    };
    // Rows with portKnown false must come first, since the loop sets the port once and never takes
    // it back. Before that, port 1 at ::1 is accepted but port 0 is not; afterwards port 1 is
    // refused too, and only 15041 passes.
    const Case cases[] = {
        {false, "::1", 1, state, ""},
        {false, "::1", 0, state, "UDP cursor packet ignored: unexpected endpoint=[::1]:0"},
        {false, "::2", 5000, state, "UDP cursor packet ignored: unexpected endpoint=[::2]:5000"},
        {false, "::1", 5000, {1, 2}, "UDP cursor packet ignored: invalid state endpoint=[::1]:5000 payloadBytes=2"},
        {true, "::1", 15041, state, ""},
        {true, "::1", 1, state, "UDP cursor packet ignored: unexpected endpoint=[::1]:1"},
        {true, "::2", 15041, state, "UDP cursor packet ignored: unexpected endpoint=[::2]:15041"},
    };
    for (const Case& c : cases) {
        if (c.portKnown && !manager->HasCursorUdpPeer()) {
            Network::NetworkEndpoint discovered;
            discovered.address = "::1";
            discovered.port = 15041;
            manager->SetDiscoveredEndpoints({discovered});
            ASSERT_TRUE(manager->HasCursorUdpPeer());
        }
        // Cleared after the discovery step, so each row counts only the lines of its own packet.
        // The handler is called directly, so the counts can be read without waiting.
        log.Clear();
        Network::NetworkEndpoint from;
        from.address = c.address;
        from.port = c.port;
        ShareManagerTesting::OnUdpPacket(*manager, ScreenPacket{kScru, c.payload}, from);
        if (std::string(c.ignored).empty()) {
            EXPECT_EQ(log.Count("UDP cursor packet ignored"), 0u) << c.address << " " << c.port;
        } else {
            EXPECT_EQ(log.Count(c.ignored), 1u) << c.ignored;
        }
    }
}

// Any host can send cursor datagrams by the million: each kind of line about them is logged
// a few times, then at most once a minute.
TEST_F(ShareManagerTest, IgnoredCursorDatagramsLogAFewLinesOfEachKind) {
    const auto state = ShareScreen::SerializeCursorState({1, 0.5f, 0.5f, true});
    for (int i = 0; i < 10000; ++i) {
        Network::NetworkEndpoint from;
        // Addresses run from ::2 to ::19 and ports from 1000 to 10999, so no endpoint repeats. A
        // limit kept per endpoint would let far more lines through than one kept per kind.
        from.address = "::" + std::to_string(2 + i % 18);
        from.port = static_cast<std::uint16_t>(1000 + i);
        ShareManagerTesting::OnUdpPacket(*manager, ScreenPacket{kScru, i % 2 == 0 ? state : std::vector<std::uint8_t>{1}},
                                         from);
    }
    // Each kind gets 5000 packets and its own burst. The one-byte packets also come from
    // unexpected endpoints, yet they are reported as invalid state, so a bad payload takes
    // precedence over a bad sender.
    EXPECT_EQ(log.Count("UDP cursor packet ignored: unexpected endpoint="), Logging::LineLimit::kDefaultBurst);
    EXPECT_EQ(log.Count("UDP cursor packet ignored: invalid state endpoint="), Logging::LineLimit::kDefaultBurst);
}

TEST_F(ShareManagerTest, DiscoveredEndpointsGiveTheControlPeerItsCursorDestination) {
    Network::NetworkEndpoint other;
    other.address = "::1";
    other.port = 15041;
    Network::NetworkEndpoint same = other;
    same.port = 15042;
    manager->SetDiscoveredEndpoints({other});
    EXPECT_FALSE(manager->HasCursorUdpPeer());  // no Control peer yet

    auto control = Connect();
    ASSERT_TRUE(peer.SendCommand(control, ScreenCommandKind::StartClient, 0x8, 1));
    ASSERT_TRUE(listener->WaitFor("controlPeer"));
    // Two endpoints at the Control peer's address leave the port undecided, so none is chosen.
    // With 15041 alone, the next call settles it.
    manager->SetDiscoveredEndpoints({other, same});
    EXPECT_FALSE(manager->HasCursorUdpPeer());
    manager->SetDiscoveredEndpoints({other});
    EXPECT_TRUE(manager->HasCursorUdpPeer());
    EXPECT_EQ(ShareManagerTesting::CursorUdpEndpoint(*manager).port, 15041);
    // Of the three calls, only the one that settled the port may log this line.
    EXPECT_EQ(log.Count("cursor UDP peer resolved from Discovery endpoint=[::1]:15041"), 1u);
}

TEST_F(ShareManagerTest, ControlSendsGoToTheControlConnectionAndAreLoggedUnlessPingOrPong) {
    ShareScreen::ShareScreenManager::Impl& engine = ShareScreen::ShareScreenManagerTesting::ImplOf(Engine());
    // With no Control connection the send returns false but is still logged, with a placeholder
    // endpoint and port 0.
    EXPECT_FALSE(engine.SendCommand(ScreenCommandKind::StopClient, 0, 0, 0, 0, 4));
    EXPECT_EQ(log.Count("Control TCP send type=" + Network::PacketTypeName(kScrc) +
                        " command=Stop Client requestId=4 resolution=0x0 bitrateCap=0 flags=0x0 payloadBytes=32"
                        " endpoint=[unavailable]:0 result=NO"),
              1u);

    auto control = Connect();
    ASSERT_TRUE(peer.SendCommand(control, ScreenCommandKind::StartClient, 0x8, 1));
    ASSERT_TRUE(listener->WaitFor("controlPeer"));
    EXPECT_TRUE(engine.SendCommand(ScreenCommandKind::Ping, 0, 0, 0, 0, 5));
    EXPECT_TRUE(engine.SendCommand(ScreenCommandKind::StopClient, 0, 0, 0, 0, 6));
    ASSERT_TRUE(peer.WaitForCommand(control, ScreenCommandKind::StopClient));
    ASSERT_TRUE(peer.WaitForCommand(control, ScreenCommandKind::Ping));
    const auto sent = log.Matching("Control TCP send ");
    // The log was not cleared, so the two lines are the failed send with requestId 4 and the
    // StopClient with requestId 6. The Ping reached the peer but left no line, which is why index
    // 1 is the StopClient.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[1].find("command=Stop Client requestId=6 "), std::string::npos) << sent[1];
    EXPECT_NE(sent[1].find(" endpoint=[::1]:"), std::string::npos) << sent[1];
    EXPECT_NE(sent[1].find(" result=YES"), std::string::npos) << sent[1];
    // Media and cursor sends need the Media connection, or a cursor destination.
    EXPECT_FALSE(ShareManagerTesting::SendMediaPacket(*manager, kScrf, {1}));
}

TEST_F(ShareManagerTest, NetworkStatesReachTheListener) {
    EXPECT_EQ(manager->NetworkState(), 2);
    EXPECT_NE(manager->ListeningPort(), 0);
    manager->UninitializeNetwork();
    EXPECT_EQ(manager->NetworkState(), 0);
    // The whole sequence is compared, so a repeated, missing or reordered state fails. The stopped
    // event has to be delivered before UninitializeNetwork returns, because nothing here waits for
    // it.
    const std::vector<std::string> expected = {"network 1 Network starting", "network 2 Network ready",
                                               "network 0 Network stopped"};
    std::vector<std::string> states;
    for (const auto& event : listener->Events()) {
        // rfind with position 0 can match only at the start, which makes it a prefix test. Other
        // listener events are left out of the comparison.
        if (event.rfind("network ", 0) == 0) states.push_back(event);
    }
    EXPECT_EQ(states, expected);
    EXPECT_EQ(log.Count("network status=Ready message=\"Network ready\""), 1u);
}

TEST_F(ShareManagerTest, ANetworkThatCannotListenIsFailed) {
    ShareScreen::ShareScreenManagerOptions options;
    options.components = std::make_shared<TestSupport::FakeEngineComponents>();
    options.clock = clock;
    // A second manager with its own components, while the fixture's manager stays up and holds its
    // port.
    ShareManager second(std::move(options));
    Network::NetworkConfig config;
    config.tcpPort = manager->ListeningPort();  // taken, and no fallback
    EXPECT_FALSE(second.InitializeNetwork(config));
    EXPECT_EQ(second.NetworkState(), 3);
    // The fixture's log also receives the second manager's lines. The first manager reported
    // Ready, so the single Failed line belongs to the second.
    EXPECT_EQ(log.Count("network status=Failed message=\"Network failed to start\""), 1u);
}

}  // namespace
}  // namespace Share::Test
