// What another host's flood of ignored, refused or rejected packets writes to the log: the first
// few lines of each kind, while every line about the session's own connections is written.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "Logging/LineLimit.h"
#include "ShareManagerFixture.h"
#include "ShareTestPackets.h"
#include "Support/CaseName.h"
#include "Support/WaitUntil.h"

namespace Share::Test {
namespace {

using Handshake = MediaHandshakeType;
using ShareScreen::ScreenCommandKind;
using Connection = TestSupport::ScriptedSharePeer::Connection;

// Four times the first few that pass, and well within the connections one address may hold.
constexpr std::size_t kFlood = 20;
constexpr std::uint64_t kSession = 61;
constexpr auto kScmh = static_cast<std::uint32_t>(Network::PacketType::MediaConnectionHandshake);

// A connection to [::1]:port that has sent bytes no packet starts with; closed when it goes.
class BrokenHeaderConnection {
public:
    explicit BrokenHeaderConnection(std::uint16_t port)
        : fd_(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        address.sin6_port = htons(port);
        // A length of 4, shorter than the header itself, then 'SCRC'.
        const unsigned char header[8] = {0, 0, 0, 4, 'S', 'C', 'R', 'C'};
        sent_ = fd_ >= 0 &&
                ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                ::send(fd_, header, sizeof header, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof header);
    }
    ~BrokenHeaderConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    BrokenHeaderConnection(const BrokenHeaderConnection&) = delete;
    BrokenHeaderConnection& operator=(const BrokenHeaderConnection&) = delete;
    bool Sent() const { return sent_; }

private:
    int fd_;
    bool sent_ = false;
};

class StrangerLinesTest;

// A line about one of the session's connections, which must be written however many of its
// kind the flood caused.
struct OwnLine {
    std::string text;
    std::uint16_t port = 0;  // the connection's remote port as the share manager sees it
};

struct FloodCase {
    const char* name;
    // Before the flood, once the session's Control and Media connections are open; may be empty.
    void (*prepare)(StrangerLinesTest& test);
    // Sends what the i-th stranger sends and returns once the share manager has handled it.
    void (*flood)(StrangerLinesTest& test, std::size_t i);
    // Each written at least once and at most as often as the first few that pass.
    std::vector<std::string> lines;
    // After the flood: the session's connection sends the same; empty where it cannot.
    OwnLine (*own)(StrangerLinesTest& test);
};

void PrintTo(const FloodCase& c, std::ostream* out) {
    *out << c.name;
}

// A session on the scripted peer's Control and Media connections; the user refuses every
// request at once, as a question already open does.
class StrangerLinesTest : public ShareManagerTest, public ::testing::WithParamInterface<FloodCase> {
public:
    // For the cases' functions.
    using ShareManagerTest::Connect;
    using ShareManagerTest::listener;
    using ShareManagerTest::manager;
    using ShareManagerTest::peer;

    void SetUp() override {
        manager->SetMirrorRequestApproval([](const Network::NetworkEndpoint&) { return false; });
        control = Connect();
        media = Connect();
        ASSERT_TRUE(peer.SendHandshake(control, Handshake::Offer, kSession));
        ASSERT_TRUE(peer.SendHandshake(media, Handshake::Open, kSession));
        ASSERT_TRUE(peer.WaitForHandshake(media, Handshake::Ready));
        if (GetParam().prepare) {
            ASSERT_NO_FATAL_FAILURE(GetParam().prepare(*this));
        }
        log.Clear();
    }

    // A new connection of another host's; kept open, so that its end writes nothing meanwhile.
    Connection Stranger() {
        strangers.push_back(Connect());
        return strangers.back();
    }
    // A malformed handshake after what the connection sent: once it is handled, so is all before it.
    void Fence(const Connection& connection) {
        ASSERT_TRUE(peer.Send(connection, kScmh, {1, 2, 3}));
        ++fences;
        ASSERT_TRUE(
            TestSupport::WaitUntil([&] { return outcomes.Count(HandshakeOutcome::Malformed) >= fences; }));
    }
    std::uint16_t ControlPort() { return Control() ? Control()->RemotePort() : 0; }
    std::uint16_t MediaPort() { return Media() ? Media()->RemotePort() : 0; }

    HandshakeOutcomes outcomes{*manager};
    Connection control;
    Connection media;
    Connection nextControl;
    Connection nextMedia;
    std::vector<Connection> strangers;
    std::vector<std::unique_ptr<BrokenHeaderConnection>> broken;
    std::size_t fences = 0;
};

// Whether the line names the endpoint [::1]:port, and no longer port that begins with it.
bool NamesPort(const std::string& line, std::uint16_t port) {
    const std::string endpoint = "endpoint=[::1]:" + std::to_string(port);
    const std::size_t at = line.find(endpoint);
    const std::size_t after = at + endpoint.size();
    return at != std::string::npos &&
           (after == line.size() || !std::isdigit(static_cast<unsigned char>(line[after])));
}

TEST_P(StrangerLinesTest, AFloodWritesAFewLinesOfEachKindAndTheSessionsOwnLinesStay) {
    const FloodCase& c = GetParam();
    for (std::size_t i = 0; i < kFlood; ++i) ASSERT_NO_FATAL_FAILURE(c.flood(*this, i)) << "stranger " << i;
    std::cout << "[ figure   ] " << c.name << ": " << kFlood << " strangers wrote "
              << log.Count("[ShareManager]") << " share manager lines" << std::endl;
    for (const std::string& line : c.lines) {
        const std::size_t written = log.Count(line);
        EXPECT_GE(written, 1u) << line;
        EXPECT_LE(written, Logging::LineLimit::kDefaultBurst) << line;
    }
    if (!c.own) return;
    const OwnLine own = c.own(*this);
    ASSERT_NE(own.port, 0u);
    const auto matching = log.Matching(own.text);
    EXPECT_EQ(std::count_if(matching.begin(), matching.end(),
                            [&](const std::string& line) { return NamesPort(line, own.port); }),
              1)
        << "the session's own line: " << own.text;
}

INSTANTIATE_TEST_SUITE_P(
    Floods, StrangerLinesTest,
    ::testing::Values(
        FloodCase{
            "PicturesOnUnassignedConnections",
            nullptr,
            [](StrangerLinesTest& test, std::size_t) {
                const Connection stranger = test.Stranger();
                ASSERT_TRUE(test.peer.Send(stranger, kScrf, {1, 2, 3}));
                test.Fence(stranger);
            },
            {"screen packet ignored: unassigned TCP connection type="},
            // A picture on the Control connection is no more taken than one on a stranger's.
            [](StrangerLinesTest& test) {
                EXPECT_TRUE(test.peer.Send(test.control, kScrf, {1, 2, 3}));
                test.Fence(test.control);
                return OwnLine{"screen packet ignored: unassigned TCP connection type=", test.ControlPort()};
            }},
        FloodCase{"CommandsThatOpenNoSession",
                  nullptr,
                  [](StrangerLinesTest& test, std::size_t i) {
                      const Connection stranger = test.Stranger();
                      ASSERT_TRUE(
                          test.peer.SendCommand(stranger, ScreenCommandKind::StartClient, 0, 100 + i));
                      test.Fence(stranger);
                  },
                  {"accepted=NO", "screen packet ignored: unassigned TCP connection type="},
                  nullptr},
        // The ended session's Media connection keeps its role; the session's is the next one's.
        FloodCase{
            "CommandsOnTheMediaConnectionOfAnEndedSession",
            [](StrangerLinesTest& test) {
                test.nextControl = test.Connect();
                test.nextMedia = test.Connect();
                ASSERT_TRUE(test.peer.SendHandshake(test.nextControl, Handshake::Offer, kSession + 1));
                ASSERT_TRUE(test.peer.SendHandshake(test.nextMedia, Handshake::Open, kSession + 1));
                ASSERT_TRUE(test.peer.WaitForHandshake(test.nextMedia, Handshake::Ready));
            },
            [](StrangerLinesTest& test, std::size_t i) {
                ASSERT_TRUE(test.peer.SendCommand(test.media, ScreenCommandKind::StartClient, 0x8, 100 + i));
                test.Fence(test.media);
            },
            {"screen packet ignored: Media TCP connection type="},
            [](StrangerLinesTest& test) {
                EXPECT_TRUE(test.peer.SendCommand(test.nextMedia, ScreenCommandKind::StartClient, 0x8, 99));
                test.Fence(test.nextMedia);
                return OwnLine{"screen packet ignored: Media TCP connection type=", test.MediaPort()};
            }},
        FloodCase{"MalformedHandshakes",
                  nullptr,
                  [](StrangerLinesTest& test, std::size_t) { test.Fence(test.Stranger()); },
                  {"handshake=Malformed"},
                  [](StrangerLinesTest& test) {
                      test.Fence(test.media);
                      return OwnLine{"handshake=Malformed", test.MediaPort()};
                  }},
        // One host's Opens take two places; the rest are turned away.
        FloodCase{
            "OpensNobodyOffered",
            nullptr,
            [](StrangerLinesTest& test, std::size_t i) {
                ASSERT_TRUE(test.peer.SendHandshake(test.Stranger(), Handshake::Open, 1000 + i));
                ASSERT_TRUE(test.outcomes.WaitFor(Handshake::Open, 1000 + i));
            },
            {"Media TCP receive type=Media Connection Handshake handshake=Open",
             "TCP media Open pending: awaiting matching Offer", "TCP media Open rejected"},
            // The next share's Open, matched to its Offer, is a step of a share.
            [](StrangerLinesTest& test) {
                test.nextMedia = test.Connect();
                EXPECT_TRUE(test.peer.SendHandshake(test.control, Handshake::Offer, kSession + 2));
                // Taken before the Open comes: an Open first would find its host's early places
                // held by the flood's.
                EXPECT_EQ(test.outcomes.WaitFor(Handshake::Offer, kSession + 2), HandshakeOutcome::OfferTaken);
                EXPECT_TRUE(test.peer.SendHandshake(test.nextMedia, Handshake::Open, kSession + 2));
                EXPECT_TRUE(test.peer.WaitForHandshake(test.nextMedia, Handshake::Ready));
                return OwnLine{"handshake=Open session=" + std::to_string(kSession + 2), test.MediaPort()};
            }},
        FloodCase{
            "OffersWhileAShareRuns",
            [](StrangerLinesTest& test) {
                ASSERT_TRUE(test.peer.SendCommand(test.control, ScreenCommandKind::StartClient, 0x10A, 0,
                                                  1920, 1080));
                ASSERT_TRUE(test.listener->WaitFor("running"));
            },
            [](StrangerLinesTest& test, std::size_t i) {
                ASSERT_TRUE(test.peer.SendHandshake(test.Stranger(), Handshake::Offer, 2000 + i));
                ASSERT_EQ(test.outcomes.WaitFor(Handshake::Offer, 2000 + i), HandshakeOutcome::Refused);
            },
            {"Control TCP receive type=Media Connection Handshake handshake=Offer",
             "TCP media Offer rejected from different active peer"},
            // The session's own Control connection may offer again.
            [](StrangerLinesTest& test) {
                EXPECT_TRUE(test.peer.SendHandshake(test.control, Handshake::Offer, kSession + 3));
                EXPECT_EQ(test.outcomes.WaitFor(Handshake::Offer, kSession + 3),
                          HandshakeOutcome::OfferTaken);
                return OwnLine{"handshake=Offer session=" + std::to_string(kSession + 3), test.ControlPort()};
            }},
        FloodCase{
            "RequestsTheUserRefuses",
            nullptr,
            [](StrangerLinesTest& test, std::size_t i) {
                const Connection stranger = test.Stranger();
                ASSERT_TRUE(test.peer.SendCommand(stranger, ScreenCommandKind::RequestStartServer, 0x8,
                                                  static_cast<std::uint32_t>(100 + i), 1280, 720));
                ASSERT_TRUE(test.peer.WaitForCommand(stranger, ScreenCommandKind::RequestStartRejected));
            },
            {"RequestStartServer awaiting local confirmation",
             "RequestStartServer refused: not confirmed by the local user",
             "TCP send type=Screen Command command=Request Start Rejected"},
            [](StrangerLinesTest& test) {
                EXPECT_TRUE(test.peer.SendCommand(test.control, ScreenCommandKind::RequestStartServer, 0x8,
                                                  99, 1280, 720));
                EXPECT_TRUE(test.peer.WaitForCommand(test.control, ScreenCommandKind::RequestStartRejected));
                return OwnLine{"RequestStartServer refused: not confirmed by the local user",
                               test.ControlPort()};
            }},
        FloodCase{"BrokenHeaders",
                  nullptr,
                  [](StrangerLinesTest& test, std::size_t i) {
                      test.broken.push_back(
                          std::make_unique<BrokenHeaderConnection>(test.manager->ListeningPort()));
                      ASSERT_TRUE(test.broken.back()->Sent());
                      ASSERT_TRUE(test.listener->WaitFor("peerError", i + 1));
                  },
                  {"network connection error endpoint="},
                  nullptr}),
    TestSupport::ByName());

class CommandFloodTest : public ShareManagerTest {
protected:
    HandshakeOutcomes outcomes{*manager};
};

// Another host's connection takes the idle Control connection with an Offer and sends commands that
// take nothing up (Stop Client while nothing is received, Frame Size without its fields) as fast as
// it likes, then again on new connections: what the engine writes of them passes the bounds of a
// share step another host takes at will, and each connection is ended once it has had its 32 turned
// away. A share that host then runs on a new connection is no more consented to: the lines of its
// stop, whose kinds the flood used up, are kept back, and written once the user says Yes to a
// request of that host.
TEST_F(CommandFloodTest, IgnoredCommandsWriteTheFirstLinesOfEachKindAndEndTheirConnection) {
    constexpr std::size_t kConnections = 3;
    constexpr std::size_t kTurnedAway = 32;
    constexpr std::size_t kStepBurst = 20;
    for (std::size_t c = 0; c < kConnections; ++c) {
        const Connection flooder = Connect();
        ASSERT_TRUE(peer.SendHandshake(flooder, Handshake::Offer, 700 + c));
        ASSERT_EQ(outcomes.WaitFor(Handshake::Offer, 700 + c), HandshakeOutcome::OfferTaken) << c;
        for (std::size_t i = 0; i < kTurnedAway; ++i) {
            const auto kind = i % 2 == 0 ? ScreenCommandKind::StopClient : ScreenCommandKind::FrameSize;
            ASSERT_TRUE(peer.SendCommand(flooder, kind, 0, static_cast<std::uint32_t>(i)));
        }
        ASSERT_TRUE(peer.WaitClosed(flooder)) << "connection " << c << " was not ended";
    }
    std::cout << "[ figure   ] " << kConnections << " connections of " << kTurnedAway << " commands each wrote "
              << log.Count("[ShareScreen]") << " engine lines and " << log.Count("[ShareManager]")
              << " share manager lines" << std::endl;
    EXPECT_EQ(log.Count("tcp connection ended reason=\"packets turned away over and over\""), kConnections);
    for (const char* kind : {"StopReceiver enter receiving=NO", "StopReceiver completed wasReceiving=NO",
                             "FrameSize ignored: invalid command fields", "command=Stop Client"}) {
        EXPECT_GE(log.Count(kind), 1u) << kind;
        EXPECT_LE(log.Count(kind), kStepBurst) << kind;
    }

    const Connection control = Connect();
    const Connection media = Connect();
    ASSERT_TRUE(peer.SendHandshake(control, Handshake::Offer, 800));
    ASSERT_TRUE(peer.SendHandshake(media, Handshake::Open, 800));
    ASSERT_TRUE(peer.WaitForHandshake(media, Handshake::Ready));
    ASSERT_TRUE(peer.SendCommand(control, ScreenCommandKind::StartClient, 0x10A, 0, 1920, 1080));
    ASSERT_TRUE(listener->WaitFor("running"));
    ASSERT_TRUE(Control());
    const std::uint16_t controlPort = Control()->RemotePort();
    log.Clear();
    ASSERT_TRUE(peer.SendCommand(control, ScreenCommandKind::StopClient, 0, 0));
    ASSERT_TRUE(listener->WaitFor("stopped"));
    EXPECT_EQ(log.Count("StopReceiver enter receiving=YES"), 0u);
    EXPECT_FALSE(peer.IsClosed(control)) << "a share's stop is not a command turned away";

    manager->SetMirrorRequestApproval([](const Network::NetworkEndpoint&) { return true; });
    ASSERT_TRUE(peer.SendCommand(control, ScreenCommandKind::RequestStartServer, (4242u << 16) | 0x17A, 31));
    ASSERT_TRUE(log.WaitFor("RequestStartServer accepted consent=user"));
    for (const char* line : {"StopReceiver enter receiving=YES", "StopReceiver completed wasReceiving=YES"}) {
        const auto written = log.Matching(line);
        ASSERT_EQ(written.size(), 1u) << line;
        EXPECT_NE(written[0].find(" heldBackMs="), std::string::npos) << written[0];
    }
    const auto stop = log.Matching("command=Stop Client");
    EXPECT_EQ(std::count_if(stop.begin(), stop.end(),
                            [&](const std::string& line) { return NamesPort(line, controlPort); }),
              1);
}

}  // namespace
}  // namespace Share::Test
