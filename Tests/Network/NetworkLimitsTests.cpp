// The network manager keeps accepted connections bounded: how many are served and who gives
// way at the limits, how long one stays unclaimed, how long a frame may stall; on an advanced
// clock.
#include "Network/NetworkManager.h"

#include "Logging/LineLimit.h"
#include "Network/ConnectionsListener.h"
#include "Network/ManualNetworkClock.h"
#include "Network/Packet/PacketHeader.h"
#include "Network/Packet/ProbePayload.h"
#include "Network/Socket/TcpRecorder.h"
#include "Support/LogCapture.h"
#include "Support/WaitUntil.h"


#include <gtest/gtest.h>

#include <iostream>

namespace Network {
namespace {

using Testing::Frame;
using Testing::PeerClosed;
using Testing::RawSocket;
using namespace std::chrono_literals;

constexpr auto kScrc = static_cast<std::uint32_t>(PacketType::ScreenCommand);
constexpr auto kImage = static_cast<std::uint32_t>(PacketType::ImageFrame);
constexpr auto kPing = static_cast<std::uint32_t>(PacketType::LegacyDiscoveryPing);
constexpr auto kProbe = static_cast<std::uint32_t>(PacketType::DiscoveryProbeRequest);

// Keeps every connection it hears of and holds one for a session when its first Screen
// Command arrives, as the share manager does with a connection it adopts.
class ClaimingListener : public Testing::ConnectionsListener {
public:
    void OnPacket(TcpConnection* connection, std::unique_ptr<Packet> packet) override {
        if (static_cast<std::uint32_t>(packet->Type()) != kScrc) return;
        ConnectionHold hold = connection->Hold(HoldPurpose::Session);
        std::lock_guard lock(mutex_);
        if (hold) holds_.push_back(std::move(hold));
        claims_ = holds_.size();
    }
    // Drops the holds: the connections stay claimed.
    void ReleaseHolds() {
        std::lock_guard lock(mutex_);
        holds_.clear();
    }
    std::size_t Claims() const { return claims_; }

private:
    std::vector<ConnectionHold> holds_;
    std::atomic<std::size_t> claims_{0};
};

class NetworkLimitsTest : public ::testing::Test {
protected:
    void Start(NetworkLimits limits) {
        manager_ = std::make_unique<NetworkManager>(nullptr, limits, clock_);
        listener_ = std::make_shared<ClaimingListener>();
        manager_->SetListener(listener_);
        ASSERT_TRUE(manager_->Initialize(NetworkConfig{}));
    }
    void TearDown() override {
        if (manager_) manager_->Stop();
    }
    // A raw client that the manager reported, and its connection there.
    std::pair<RawSocket, std::shared_ptr<TcpConnection>> Client() {
        RawSocket peer = Testing::ConnectRaw(manager_->ListeningPort());
        EXPECT_GE(peer.get(), 0);
        const std::size_t index = reported_++;
        EXPECT_TRUE(TestSupport::WaitUntil([&] { return listener_->Connected() > index; }));
        return {std::move(peer), listener_->Connection(index)};
    }
    // Moves the clock on and runs the sweep as its thread would.
    void After(std::chrono::milliseconds step) {
        clock_->Advance(step);
        manager_->SweepConnections();
    }
    static bool WaitReceived(const TcpConnection& connection, std::uint64_t bytes) {
        return TestSupport::WaitUntil([&] { return connection.Progress().bytes >= bytes; });
    }

    TestSupport::LogCapture log_;
    std::shared_ptr<Testing::ManualNetworkClock> clock_ = std::make_shared<Testing::ManualNetworkClock>();
    std::unique_ptr<NetworkManager> manager_;
    std::shared_ptr<ClaimingListener> listener_;
    std::size_t reported_ = 0;
};

TEST_F(NetworkLimitsTest, BeyondEitherLimitANewConnectionTakesTheOldestUnheldPlaceOrIsClosedAtAccept) {
    const struct {
        const char* name;
        std::size_t perAddress;
        std::size_t total;
        bool held;  // the served connections belong to sessions
        const char* limit;
    } cases[] = {
        {"address limit, held", 3, 100, true, "address limit 3"},
        {"connection limit, held", 100, 3, true, "connection limit 3"},
        {"address limit, not held", 3, 100, false, "address limit 3"},
        {"connection limit, not held", 100, 3, false, "connection limit 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_.Clear();
        reported_ = 0;
        NetworkLimits limits;
        limits.connectionsPerAddress = c.perAddress;
        limits.connections = c.total;
        Start(limits);
        std::vector<RawSocket> served;
        std::vector<std::shared_ptr<TcpConnection>> servedConnections;
        for (int i = 0; i < 3; ++i) {
            auto [socket, connection] = Client();
            if (c.held) {
                ASSERT_TRUE(Testing::WriteAll(socket.get(), Frame(8 + 1, kScrc, {1})));
            }
            served.push_back(std::move(socket));
            servedConnections.push_back(connection);
        }
        ASSERT_TRUE(TestSupport::WaitUntil([&] { return listener_->Claims() == (c.held ? 3u : 0u); }));
        const std::string reason = "reason=\"" + std::string(c.limit) + "\"";
        if (c.held) {
            std::vector<RawSocket> refused;
            for (int i = 0; i < 3; ++i) refused.push_back(Testing::ConnectRaw(manager_->ListeningPort()));
            for (const RawSocket& socket : refused) EXPECT_TRUE(PeerClosed(socket.get(), 10s));
            for (const RawSocket& socket : served) EXPECT_FALSE(PeerClosed(socket.get(), 0ms));
            EXPECT_EQ(listener_->Connected(), 3u);
            EXPECT_EQ(log_.Count("tcp connection refused endpoint=[::1]:"), 1u);  // one line a second
            EXPECT_EQ(log_.Count(reason), 1u);

            // An ended one makes room. Its place comes back as its receive thread ends, just after
            // the listener heard of the end; a connect in between is still refused at accept.
            const std::size_t connected = listener_->Connected();
            served.erase(served.begin());
            ASSERT_TRUE(TestSupport::WaitUntil([&] { return listener_->EndedCount() == 1; }));
            RawSocket again;
            ASSERT_TRUE(TestSupport::WaitUntil([&] {
                again = Testing::ConnectRaw(manager_->ListeningPort());
                TestSupport::WaitUntil(
                    [&] { return listener_->Connected() > connected || PeerClosed(again.get(), 0ms); });
                return listener_->Connected() > connected;
            }));
            EXPECT_FALSE(PeerClosed(again.get(), 0ms));
        } else {
            // Each newer one takes the place of the oldest, which ends on its receive side.
            std::vector<RawSocket> newer;
            for (int i = 0; i < 3; ++i) newer.push_back(Client().first);
            for (const RawSocket& socket : served) EXPECT_TRUE(PeerClosed(socket.get(), 10s));
            for (const RawSocket& socket : newer) EXPECT_FALSE(PeerClosed(socket.get(), 0ms));
            for (const auto& connection : servedConnections) {
                EXPECT_TRUE(TestSupport::WaitUntil([&] { return listener_->Ended(connection); }));
            }
            EXPECT_EQ(listener_->Connected(), 6u);
            EXPECT_EQ(log_.Count("tcp connection given the place of an older one endpoint=[::1]:"), 1u);
            EXPECT_EQ(log_.Count(reason), 1u);
            EXPECT_EQ(log_.Count("[Unassigned][TCP] closed reason=\"place given to a newer connection: " +
                                 std::string(c.limit) + "\""),
                      3u);
        }
        manager_->Stop();
    }
}

TEST_F(NetworkLimitsTest, AnAcceptedConnectionNeverHeldForASessionEndsFortyFiveSecondsAfterItsAcceptOnceNotHeld) {
    Start(NetworkLimits{});
    auto [silent, silentConnection] = Client();
    auto [claimed, claimedConnection] = Client();
    auto [pending, pendingConnection] = Client();
    ASSERT_TRUE(Testing::WriteAll(claimed.get(), Frame(8 + 1, kScrc, {1})));
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return listener_->Claims() == 1; }));
    // Its session is over: once held for one, the connection is never ended unclaimed.
    listener_->ReleaseHolds();
    // Held meanwhile, as while a request waits for the user's answer: not a session's.
    ConnectionHold waiting = pendingConnection->Hold(HoldPurpose::Pending);
    ASSERT_TRUE(waiting);
    // An outgoing connection is this side's own: never ended unclaimed.
    NetworkManager other(nullptr);
    ASSERT_TRUE(other.Initialize(NetworkConfig{}));
    const auto outgoing = manager_->Connect("::1", other.ListeningPort(), "");
    ASSERT_NE(outgoing, nullptr);

    After(44s);
    After(999ms);
    EXPECT_FALSE(PeerClosed(silent.get(), 0ms));
    EXPECT_FALSE(listener_->Ended(silentConnection));

    After(1ms);
    EXPECT_TRUE(PeerClosed(silent.get(), 10s));
    EXPECT_TRUE(TestSupport::WaitUntil([&] { return listener_->Ended(silentConnection); }));
    // The sweep's own thread may have been the one to end it.
    EXPECT_TRUE(log_.WaitFor("tcp connection ended reason=\"unclaimed connection\" endpoint=[::1]:" +
                             std::to_string(silentConnection->RemotePort())));
    EXPECT_EQ(log_.Count("[Unassigned][TCP] closed reason=\"unclaimed connection\""), 1u);
    // What arrives on it now is not taken up again.
    EXPECT_FALSE(silentConnection->Hold(HoldPurpose::Pending));
    EXPECT_FALSE(PeerClosed(pending.get(), 0ms));

    // Its wait over, with no session taking it up: the next pass ends it.
    waiting.Reset();
    After(1s);
    EXPECT_TRUE(PeerClosed(pending.get(), 10s));
    EXPECT_TRUE(TestSupport::WaitUntil([&] { return listener_->Ended(pendingConnection); }));
    EXPECT_TRUE(log_.WaitFor("tcp connection ended reason=\"unclaimed connection\" endpoint=[::1]:" +
                             std::to_string(pendingConnection->RemotePort())));

    After(10min);
    EXPECT_FALSE(PeerClosed(claimed.get(), 0ms));
    EXPECT_TRUE(claimedConnection->IsConnected());
    EXPECT_TRUE(outgoing->IsConnected());
    EXPECT_EQ(log_.Count("tcp connection ended"), 2u);
    EXPECT_EQ(listener_->EndedCount(), 2u);
    other.Stop();
}

TEST_F(NetworkLimitsTest, AFrameThatHasNotGrownForThirtySecondsEndsItsConnection) {
    Start(NetworkLimits{});
    auto [idle, idleConnection] = Client();
    auto [stalling, stallingConnection] = Client();
    // Both claimed; the idle one then sends nothing, between frames.
    for (const RawSocket* socket : {&idle, &stalling}) ASSERT_TRUE(Testing::WriteAll(socket->get(), Frame(8 + 1, kScrc, {1})));
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return listener_->Claims() == 2; }));

    std::vector<std::uint8_t> start = Frame(8 + 1000, kImage);
    start.resize(start.size() + 10);
    ASSERT_TRUE(Testing::WriteAll(stalling.get(), start));
    ASSERT_TRUE(WaitReceived(*stallingConnection, 9 + 8 + 10));
    After(0ms);
    After(29s);
    // A byte more starts the thirty seconds again.
    ASSERT_TRUE(Testing::WriteAll(stalling.get(), {0}));
    ASSERT_TRUE(WaitReceived(*stallingConnection, 9 + 8 + 11));
    After(0ms);
    After(29s);
    After(999ms);
    EXPECT_FALSE(PeerClosed(stalling.get(), 0ms));

    After(1ms);
    EXPECT_TRUE(PeerClosed(stalling.get(), 10s));
    EXPECT_TRUE(TestSupport::WaitUntil([&] { return listener_->Ended(stallingConnection); }));
    EXPECT_TRUE(log_.WaitFor("tcp connection ended reason=\"frame stalled\""));
    EXPECT_EQ(log_.Count("[Unassigned][TCP] closed reason=\"frame stalled\""), 1u);
    After(10min);
    EXPECT_FALSE(PeerClosed(idle.get(), 0ms));
    EXPECT_TRUE(idleConnection->IsConnected());
}

// Whether the line names the endpoint [::1]:port.
bool NamesPort(const std::string& line, std::uint16_t port) {
    const std::string endpoint = "[::1]:" + std::to_string(port);
    const std::size_t at = line.find(endpoint);
    return at != std::string::npos && (at + endpoint.size() == line.size() || line[at + endpoint.size()] == ' ');
}

// Another host opens as many connections as it likes and sends what it likes on them: of each
// kind of line that a connection nobody holds causes, the first few are written, however many
// connections come. A connection a session holds still has every line of its own written.
TEST_F(NetworkLimitsTest, AFloodOfConnectionsNobodyHoldsWritesAFewLinesOfEachKind) {
    constexpr std::size_t kFlood = 40;
    const auto probe = BuildProbePayload(7, "another-device");
    const struct {
        const char* name;
        std::vector<std::uint8_t> sent;
        bool leftOpen;  // ended by the unclaimed deadline, not by either end
        std::vector<std::string> lines;
    } rows[] = {
        {"closed at once", {}, false, {"[Unassigned][TCP] peer closed reason=", "[Unassigned][TCP] closed reason="}},
        {"an invalid header",
         Frame(4, kScrc),
         false,
         {"[Unassigned][TCP] connection error reason=\"Invalid packet header", "tcp connection error endpoint=",
          "tcp error endpoint=", "[Unassigned][TCP] closed reason=\"invalid packet header\""}},
        {"a probe for another device",
         Frame(static_cast<std::uint32_t>(8 + probe.size()), kProbe, probe),
         false,
         {"peer test received type=", "discovery probe request ignored endpoint=",
          "[Unassigned][TCP] peer closed reason="}},
        {"a malformed legacy ping",
         Frame(8 + 1, kPing, {1}),
         false,
         {"discovery legacy ping received endpoint=", "discovery legacy ping ignored malformed endpoint="}},
        {"left open past the deadline",
         {},
         true,
         {"tcp connection ended reason=\"unclaimed connection\"", "[Unassigned][TCP] closed reason=\"unclaimed connection\""}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        reported_ = 0;
        NetworkLimits limits;
        limits.connectionsPerAddress = 2 * kFlood;  // all from [::1], none refused at accept
        Start(limits);
        log_.Clear();
        std::vector<RawSocket> open;
        std::vector<std::shared_ptr<TcpConnection>> flood;
        for (std::size_t i = 0; i < kFlood; ++i) {
            auto [socket, connection] = Client();
            ASSERT_TRUE(row.sent.empty() || Testing::WriteAll(socket.get(), row.sent));
            if (row.leftOpen) open.push_back(std::move(socket));
            flood.push_back(connection);
        }
        if (row.leftOpen) After(NetworkLimits{}.unclaimedTimeout);
        for (const auto& connection : flood) {
            ASSERT_TRUE(TestSupport::WaitUntil([&] { return listener_->Ended(connection); }));
        }
        std::cout << "[ figure   ] " << row.name << ": " << kFlood << " connections wrote " << log_.Lines().size()
                  << " lines" << std::endl;
        for (const std::string& line : row.lines) {
            const std::size_t written = log_.Count(line);
            EXPECT_GE(written, 1u) << line;
            EXPECT_LE(written, Logging::LineLimit::kDefaultBurst) << line;
        }

        if (!row.leftOpen) {
            auto [socket, connection] = Client();
            ASSERT_TRUE(Testing::WriteAll(socket.get(), Frame(8 + 1, kScrc, {1})));
            ASSERT_TRUE(TestSupport::WaitUntil([&] { return listener_->Claims() == 1; }));
            ASSERT_TRUE(row.sent.empty() || Testing::WriteAll(socket.get(), row.sent));
            socket.Reset();
            ASSERT_TRUE(TestSupport::WaitUntil([&] { return listener_->Ended(connection); }));
            const std::uint16_t port = connection->RemotePort();
            for (const std::string& line : row.lines) {
                const auto matching = log_.Matching(line);
                EXPECT_EQ(std::count_if(matching.begin(), matching.end(),
                                        [port](const std::string& text) { return NamesPort(text, port); }),
                          1)
                    << "the held connection's own line: " << line;
            }
        }
        manager_->Stop();
    }
}

// A connection held for a session whose owner says another host began what it carries at will
// (a share step taken while no share runs) has its lines bounded like one nobody holds, until the
// owner takes that back; a connection this side opened writes every line whatever the owner says.
TEST_F(NetworkLimitsTest, AHeldConnectionThatCameAtWillWritesAFewLinesOfEachKindUntilItsOwnerClaimsThem) {
    constexpr std::size_t kFlood = 12;
    constexpr std::size_t kBurst = 3;
    NetworkLimits limits;
    limits.connectionsPerAddress = 2 * kFlood;
    Start(limits);
    const auto atWill = std::make_shared<Logging::LineLimits>(kBurst);
    // Held for a session, given its role, then closed by its peer.
    const auto heldAtWill = [&](bool claimedBack) {
        auto [socket, connection] = Client();
        const std::size_t claims = listener_->Claims();
        EXPECT_TRUE(Testing::WriteAll(socket.get(), Frame(8 + 1, kScrc, {1})));
        EXPECT_TRUE(TestSupport::WaitUntil([&] { return listener_->Claims() > claims; }));
        connection->SetAtWillLineLimits(atWill);
        if (claimedBack) connection->SetAtWillLineLimits(nullptr);
        connection->AssignRole("Control");
        socket.Reset();
        EXPECT_TRUE(TestSupport::WaitUntil([&] { return listener_->Ended(connection); }));
        return connection;
    };
    const std::vector<std::string> lines = {"[Control][TCP] keepalive configured", "[Control][TCP] send timeout configured",
                                            "[Control][TCP] peer closed reason=", "[Control][TCP] closed reason="};
    log_.Clear();
    for (std::size_t i = 0; i < kFlood; ++i) heldAtWill(false);
    for (const std::string& line : lines) {
        EXPECT_GE(log_.Count(line), 1u) << line;
        EXPECT_LE(log_.Count(line), kBurst) << line;
    }

    const std::uint16_t claimedPort = heldAtWill(true)->RemotePort();
    // Opened from here to the manager's own port: the accepted end is another connection.
    const std::shared_ptr<TcpConnection> outgoing = manager_->Connect("::1", manager_->ListeningPort(), {});
    ASSERT_TRUE(outgoing);
    outgoing->SetAtWillLineLimits(atWill);
    for (std::size_t i = 0; i <= kBurst; ++i) outgoing->AssignRole("Control");
    for (const std::string& line : lines) {
        const auto matching = log_.Matching(line);
        EXPECT_EQ(std::count_if(matching.begin(), matching.end(),
                                [&](const std::string& text) { return NamesPort(text, claimedPort); }),
                  1)
            << "the claimed connection's own line: " << line;
    }
    const auto keepAlive = log_.Matching("[Control][TCP] keepalive configured");
    EXPECT_EQ(static_cast<std::size_t>(std::count_if(keepAlive.begin(), keepAlive.end(), [&](const std::string& text) {
                  return NamesPort(text, manager_->ListeningPort());
              })),
              kBurst + 1)
        << "the outgoing connection's lines";
}

// A share's peer may send legacy pings and probes on its own connection as fast as it likes: of
// each kind of line they cause, the first 20 are written, then one a minute.
TEST_F(NetworkLimitsTest, ProbesOnAConnectionASessionHoldsWriteTheFirstLinesOfEachKind) {
    constexpr std::size_t kFlood = 50;
    constexpr std::size_t kFirstOfAKind = 20;
    Start(NetworkLimits{});
    auto [socket, connection] = Client();
    ASSERT_TRUE(Testing::WriteAll(socket.get(), Frame(8 + 1, kScrc, {1})));
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return listener_->Claims() == 1; }));
    log_.Clear();
    const auto probe = BuildProbePayload(7, "another-device");
    for (std::size_t i = 0; i < kFlood; ++i) {
        ASSERT_TRUE(Testing::WriteAll(socket.get(), Frame(8 + 1, kPing, {1})));
        ASSERT_TRUE(Testing::WriteAll(socket.get(), Frame(static_cast<std::uint32_t>(8 + probe.size()), kProbe, probe)));
    }
    // Handled in order: once this one is, so are the pings and probes before it.
    ASSERT_TRUE(Testing::WriteAll(socket.get(), Frame(8 + 1, kScrc, {1})));
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return listener_->Claims() == 2; }));
    for (const char* line : {"discovery legacy ping received endpoint=", "discovery legacy ping ignored malformed",
                             "peer test received type=", "discovery probe request ignored endpoint="}) {
        EXPECT_EQ(log_.Count(line), kFirstOfAKind) << line;
    }
}

}  // namespace
}  // namespace Network
