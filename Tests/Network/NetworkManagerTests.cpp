// The network manager on loopback: probes and pings answered, packets passed on, connections.
#include "Network/NetworkManager.h"

#include "Network/Packet/PacketHeader.h"
#include "Network/Packet/ProbePayload.h"
#include "Support/LogCapture.h"
#include "Network/Socket/TcpRecorder.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>

namespace Network {
namespace {

using Testing::Frame;
using Testing::RawSocket;
using namespace std::chrono_literals;

// Frame and ReadFrame carry a packet's type as a plain 32-bit number, so the enum values are
// converted once here.
constexpr auto kPing = static_cast<std::uint32_t>(PacketType::LegacyDiscoveryPing);
constexpr auto kRequest = static_cast<std::uint32_t>(PacketType::DiscoveryProbeRequest);
constexpr auto kResponse = static_cast<std::uint32_t>(PacketType::DiscoveryProbeResponse);
constexpr auto kScrc = static_cast<std::uint32_t>(PacketType::ScreenCommand);

// Records what the manager passes on, in order.
class ManagerRecorder : public NetworkListener {
public:
    void OnConnected(std::shared_ptr<TcpConnection> connection) override {
        std::lock_guard lock(mutex_);
        kept_.push_back(connection);  // keeps every address unique for the whole test
        // The raw pointer is stored as an identity to compare; Add expects mutex_ to be held
        // already, as it is in each callback.
        Add("connected", connection.get());
    }
    void OnDisconnected(TcpConnection* connection) override {
        std::lock_guard lock(mutex_);
        Add("disconnected", connection);
    }
    void OnError(TcpConnection* connection, const std::string& message) override {
        std::lock_guard lock(mutex_);
        Add("error: " + message, connection);
    }
    void OnPacket(TcpConnection* connection, std::unique_ptr<Packet> packet) override {
        std::lock_guard lock(mutex_);
        Add("packet " + PacketTypeName(static_cast<std::uint32_t>(packet->Type())), connection);
    }
    // Datagrams belong to no TCP connection, so their events carry a null pointer.
    void OnUdpPacket(int type, std::vector<std::uint8_t>, const NetworkEndpoint&) override {
        std::lock_guard lock(mutex_);
        Add("udp " + std::to_string(type), nullptr);
    }

    // Returns a copy, so a test can walk the events without the lock while network threads go on
    // appending.
    std::vector<std::pair<std::string, TcpConnection*>> Events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::size_t Count(const std::string& what) const {
        std::lock_guard lock(mutex_);
        return CountLocked(what);
    }
    // The count covers all events since the recorder was created, not since this call: waiting for
    // a third connection needs count 3, and events already recorded satisfy the wait at once.
    // Returns false on time-out.
    bool WaitFor(const std::string& what, std::size_t count = 1, std::chrono::milliseconds timeout = 10s) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return CountLocked(what) >= count; });
    }
    // Waits until a connection from the given client port was reported connected.
    bool WaitConnectedFrom(std::uint16_t port, std::chrono::milliseconds timeout) const {
        // OnConnected fills kept_ before Add signals, so a waiter woken by that event already
        // finds the connection here. The port is compared in host byte order.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            return std::any_of(kept_.begin(), kept_.end(), [&](const auto& c) { return c->RemotePort() == port; });
        });
    }
    // Waits until as many connections ended as were reported.
    bool WaitSettled(std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        // Equal counts also hold before the first connection and in any lull between two, so this
        // means something only once no further connection can be announced.
        return changed_.wait_for(lock, timeout, [&] { return CountLocked("connected") == CountLocked("disconnected"); });
    }

private:
    // Call with mutex_ held. It wakes all waiters because each may be waiting for a different
    // condition.
    void Add(std::string what, TcpConnection* connection) {
        events_.emplace_back(std::move(what), connection);
        changed_.notify_all();
    }
    // Call with mutex_ held. The wait predicates use this and not Count, which would lock the same
    // non-recursive mutex again. The whole event text must be equal, not just a part of it.
    std::size_t CountLocked(const std::string& what) const {
        return static_cast<std::size_t>(
            std::count_if(events_.begin(), events_.end(), [&](const auto& e) { return e.first == what; }));
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::pair<std::string, TcpConnection*>> events_;
    std::vector<std::shared_ptr<TcpConnection>> kept_;
};

// Reads one whole frame from a raw socket: {type, payload}; type 0 on time-out or end.
std::pair<std::uint32_t, std::vector<std::uint8_t>> ReadFrame(int fd, int timeoutMs = 5000) {
    std::vector<std::uint8_t> bytes;
    // Starts at the size of the header, four bytes of length and four of type, and grows to the
    // whole frame once the length is known.
    std::size_t wanted = 8;
    while (bytes.size() < wanted) {
        pollfd waiter{fd, POLLIN, 0};
        // The time-out applies to each wait for more bytes, so a frame that trickles in may take
        // longer in total.
        if (::poll(&waiter, 1, timeoutMs) != 1) return {0, {}};
        std::uint8_t buffer[4096];
        // Never asks for more than the current frame still needs, so bytes of a following frame
        // stay in the socket and the next call starts on a header.
        const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, wanted - bytes.size()), 0);
        if (got <= 0) return {0, {}};
        bytes.insert(bytes.end(), buffer, buffer + got);
        // The first reads cannot go past 8 bytes, so this size is hit exactly when the header is
        // complete. The length is big-endian and includes the header: 0, 0, 0, 11 gives 11,
        // leaving 3 payload bytes to read, while a length of 8 ends the loop with an empty
        // payload.
        if (bytes.size() == 8) {
            wanted = (std::size_t{bytes[0]} << 24) | (std::size_t{bytes[1]} << 16) | (std::size_t{bytes[2]} << 8) | bytes[3];
        }
    }
    const std::uint32_t type = (std::uint32_t{bytes[4]} << 24) | (std::uint32_t{bytes[5]} << 16) |
                               (std::uint32_t{bytes[6]} << 8) | bytes[7];
    return {type, std::vector<std::uint8_t>(bytes.begin() + 8, bytes.end())};
}

std::vector<std::uint8_t> ProbeFrame(std::uint32_t type, std::uint64_t nonce, const std::string& id) {
    const auto payload = BuildProbePayload(nonce, id);
    // The length field counts the 8 header bytes as well as the payload.
    return Frame(static_cast<std::uint32_t>(8 + payload.size()), type, payload);
}

class NetworkManagerTest : public ::testing::Test {
protected:
    void StartManager(const std::string& id) {
        // The listener is set before Initialize opens the port, so no early connection goes
        // unrecorded. Calling this again on the same fixture restarts the manager and updates
        // port_, but recorder_ and peers_ carry on. A failed ASSERT leaves only this helper, not
        // the test that called it.
        manager_->SetListener(recorder_);
        NetworkConfig config;
        config.discoveryInstanceId = id;
        ASSERT_TRUE(manager_->Initialize(config));
        port_ = manager_->ListeningPort();
    }
    RawSocket Peer() {
        RawSocket peer = Testing::ConnectRaw(port_);
        EXPECT_GE(peer.get(), 0);
        // Returns once the manager has announced the connection, so tests can rely on it being
        // known. The recorder's count is cumulative, hence the running total in peers_: the second
        // call waits for 2. EXPECT is used because ASSERT cannot return from a non-void function.
        EXPECT_TRUE(recorder_->WaitFor("connected", ++peers_));
        return peer;
    }

    TestSupport::LogCapture log_;
    std::shared_ptr<ManagerRecorder> recorder_ = std::make_shared<ManagerRecorder>();
    // Declared after log_ and recorder_, so it is destroyed before them and can still log and
    // report while it shuts down.
    std::unique_ptr<NetworkManager> manager_ = std::make_unique<NetworkManager>(nullptr);
    std::uint16_t port_ = 0;
    std::size_t peers_ = 0;
};

TEST_F(NetworkManagerTest, UdpPortFollowsTheTcpPortOrTheSystem) {
    NetworkConfig config;
    config.listenTcp = false;
    ASSERT_TRUE(manager_->Initialize(config));
    EXPECT_EQ(manager_->ListeningPort(), 0);
    EXPECT_NE(manager_->UdpPort(), 0);
    EXPECT_EQ(log_.Count("[Pondrell Screen][Network] initialize network discoveryInstanceId= listenTcp=NO tcpPort=0 "
                         "udpPort=0 allowDynamicPortFallback=NO"),
              1u);
    EXPECT_EQ(log_.Count("[Pondrell Screen][Network] network ready listeningPort=0 udpPort=" +
                         std::to_string(manager_->UdpPort())),
              1u);

    // Initializes the same manager again without a Stop between; with TCP listening, UDP is
    // expected on the same port number.
    ASSERT_TRUE(manager_->Initialize(NetworkConfig{}));
    EXPECT_NE(manager_->ListeningPort(), 0);
    EXPECT_EQ(manager_->UdpPort(), manager_->ListeningPort());
}

TEST_F(NetworkManagerTest, ProbeRequestForTheLocalIdGetsExactlyOneResponse) {
    StartManager("4f2a");
    RawSocket peer = Peer();
    // The eight nonce bytes all differ, so a swapped or lost byte would show in the comparison.
    ASSERT_TRUE(Testing::WriteAll(peer.get(), ProbeFrame(kRequest, 0x0102030405060708ull, "4f2a")));
    // The ping marks the end of the answers to the request: if its echo is the second frame read,
    // the request got one response and no more. Its id need not match the local one.
    ASSERT_TRUE(Testing::WriteAll(peer.get(), ProbeFrame(kPing, 1, "sentinel")));
    const auto response = ReadFrame(peer.get());
    EXPECT_EQ(response.first, kResponse);
    EXPECT_TRUE(ProbePayloadMatches(response.second, 0x0102030405060708ull, "4f2a"));
    EXPECT_EQ(ReadFrame(peer.get()).first, kPing);  // and nothing else before the next answer
    // The text stops before the port, which the test does not know in advance.
    EXPECT_EQ(log_.Count("peer test received type=Discovery Probe Request endpoint=[::1]:"), 1u);
    EXPECT_EQ(recorder_->Count("packet Discovery Probe Request"), 0u);
}

TEST_F(NetworkManagerTest, ProbeRequestsThatDoNotMatchAreIgnoredAndTheConnectionStays) {
    const struct {
        const char* localId;
        std::vector<std::uint8_t> request;
        std::string logged;
    } cases[] = {
        {"", ProbeFrame(kRequest, 7, "4f2a"), "localId= parsed=YES requestId=4f2a"},
        {"4f2a", ProbeFrame(kRequest, 7, "other"), "localId=4f2a parsed=YES requestId=other"},
        {"4f2a", Frame(8 + 3, kRequest, {1, 2, 3}), "localId=4f2a parsed=NO requestId="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        // Each round initializes the same manager again with another local id.
        StartManager(c.localId);
        log_.Clear();
        // The recorder keeps events of earlier rounds, so the check at the end compares with this
        // number and not with zero.
        const std::size_t endedBefore = recorder_->Count("disconnected");
        RawSocket peer = Peer();
        ASSERT_TRUE(Testing::WriteAll(peer.get(), c.request));
        ASSERT_TRUE(Testing::WriteAll(peer.get(), ProbeFrame(kPing, 1, "sentinel")));
        EXPECT_EQ(ReadFrame(peer.get()).first, kPing);  // the first answer is the sentinel's
        const auto ignored = log_.Matching("discovery probe request ignored endpoint=[::1]:");
        // Must stop the test on failure, because the next line reads the first element.
        ASSERT_EQ(ignored.size(), 1u);
        EXPECT_NE(ignored[0].find(c.logged), std::string::npos) << ignored[0];
        EXPECT_EQ(recorder_->Count("disconnected"), endedBefore);
    }
}

TEST_F(NetworkManagerTest, LegacyPingsAreEchoedWhenTheyParse) {
    StartManager("4f2a");
    RawSocket peer = Peer();
    // The frame itself is well formed, with length 12 for four payload bytes; only the payload
    // does not parse as a probe payload.
    const auto malformed = Frame(8 + 4, kPing, {0x51, 0x4D, 0x50, 0x42});
    const auto anyId = ProbeFrame(kPing, 99, "someone-else");
    ASSERT_TRUE(Testing::WriteAll(peer.get(), malformed));
    ASSERT_TRUE(Testing::WriteAll(peer.get(), anyId));
    // The malformed ping went first, so reading the second one's echo here shows that the first
    // got no answer and did not end the connection.
    const auto echo = ReadFrame(peer.get());
    EXPECT_EQ(echo.first, kPing);
    // Rebuilding the frame from what was read compares type and payload with the sent bytes in one
    // step.
    EXPECT_EQ(Frame(static_cast<std::uint32_t>(8 + echo.second.size()), echo.first, echo.second), anyId);
    EXPECT_EQ(log_.Count("discovery legacy ping ignored malformed endpoint=[::1]:"), 1u);
    EXPECT_TRUE(log_.WaitFor("discovery legacy ping echoed endpoint=[::1]:"));  // logged after the echo
    EXPECT_EQ(log_.Count("discovery legacy ping echoed endpoint=[::1]:"), 1u);
    EXPECT_EQ(log_.Count(" instanceId=someone-else"), 1u);
    EXPECT_EQ(recorder_->Count("packet Legacy Discovery Ping"), 0u);
}

TEST_F(NetworkManagerTest, ResponsesAreDroppedAndOtherPacketsPassedOn) {
    StartManager("4f2a");
    RawSocket peer = Peer();
    ASSERT_TRUE(Testing::WriteAll(peer.get(), ProbeFrame(kResponse, 5, "4f2a")));
    // Sent after the response on the same connection, so once this packet is reported the response
    // has already been dealt with and its absence from the events is conclusive.
    ASSERT_TRUE(Testing::WriteAll(peer.get(), Frame(8 + 2, kScrc, {1, 2})));
    ASSERT_TRUE(recorder_->WaitFor("packet Screen Command"));
    for (const auto& event : recorder_->Events()) {
        EXPECT_EQ(event.first.find("Discovery Probe Response"), std::string::npos);
    }
    EXPECT_EQ(log_.Count("discovery probe response received by main connection endpoint=[::1]:"), 1u);
}

TEST_F(NetworkManagerTest, StopClosesEveryListedConnectionQuietly) {
    StartManager("4f2a");
    RawSocket first = Peer();
    RawSocket second = Peer();
    NetworkManager other(nullptr);
    // The lambda runs while the arguments are evaluated, so the second manager is listening before
    // Connect tries its port.
    auto outgoing = manager_->Connect("::1", [&] {
        EXPECT_TRUE(other.Initialize(NetworkConfig{}));
        return other.ListeningPort();
    }(), "");
    ASSERT_NE(outgoing, nullptr);
    EXPECT_EQ(log_.Count("connect ready endpoint=[::1]:" + std::to_string(other.ListeningPort())), 1u);
    EXPECT_TRUE(manager_->Broadcast(RawPacket(static_cast<int>(kScrc), {4})));

    manager_->Stop();
    // Two accepted connections and the outgoing one make three.
    EXPECT_EQ(log_.Count("[Pondrell Screen][Network] network closing connections count=3"), 1u);
    EXPECT_EQ(log_.Count("close requested reason=\"NetworkManager::Stop\""), 3u);
    EXPECT_EQ(recorder_->Count("connected"), 3u);
    // Connections closed by Stop itself are not reported as disconnected, unlike those that end
    // from the other side.
    EXPECT_EQ(recorder_->Count("disconnected"), 0u);
    // The test's own shared pointer keeps the object alive after Stop, so its state can still be
    // asked.
    EXPECT_FALSE(outgoing->IsConnected());
    EXPECT_FALSE(manager_->Broadcast(RawPacket(static_cast<int>(kScrc), {4})));
    EXPECT_EQ(manager_->ListeningPort(), 0);
}

TEST_F(NetworkManagerTest, ConnectFailureGivesNoConnection) {
    // ListenRaw fills in the port it got, and the listening socket goes away with the inner block,
    // which leaves a port number nobody listens on.
    std::uint16_t closedPort = 0;
    { RawSocket probe = Testing::ListenRaw(closedPort); }
    EXPECT_EQ(manager_->Connect("::1", closedPort, ""), nullptr);
    EXPECT_EQ(log_.Count("connect failed endpoint=[::1]:" + std::to_string(closedPort)), 1u);
    EXPECT_EQ(log_.Count("tcp error endpoint=[::1]:" + std::to_string(closedPort) +
                         " message=\"Failed to connect IPv6 TCP socket: "),
              1u);
    EXPECT_EQ(recorder_->Count("connected"), 0u);
    EXPECT_FALSE(manager_->Broadcast(RawPacket(static_cast<int>(kScrc), {4})));
}

TEST_F(NetworkManagerTest, ProbersThatCloseAtOnceNeverLeaveAConnectionBehind) {
    // All 200 from one address may be served at once: none is refused at accept.
    NetworkLimits limits;
    limits.connectionsPerAddress = limits.connections = 1000;
    // Replaces the fixture's manager before StartManager, which attaches the listener and opens
    // the port on whichever manager is current.
    manager_ = std::make_unique<NetworkManager>(nullptr, limits);
    StartManager("4f2a");
    // Each socket closes at the end of its round without reading the answer, so the manager may
    // still be handling the request at that moment.
    for (int i = 0; i < 200; ++i) {
        RawSocket prober = Testing::ConnectRaw(port_);
        ASSERT_GE(prober.get(), 0);
        ASSERT_TRUE(Testing::WriteAll(prober.get(), ProbeFrame(kRequest, static_cast<std::uint64_t>(i), "4f2a")));
    }
    // Every accepted connection ends on its receive side, but the accept thread may still be
    // between listing one and announcing it. It takes connections in arrival order, so once a
    // later client is announced, every prober has been listed and announced, or dropped
    // unannounced; then each announced one is reported ended.
    {
        RawSocket sentinel = Testing::ConnectRaw(port_);
        ASSERT_GE(sentinel.get(), 0);
        sockaddr_in6 local{};
        socklen_t length = sizeof local;
        // The client's own port is what the manager sees as the remote port, which picks this
        // connection out from the probers'. It comes in network byte order, hence ntohs below.
        ASSERT_EQ(::getsockname(sentinel.get(), reinterpret_cast<sockaddr*>(&local), &length), 0);
        ASSERT_TRUE(recorder_->WaitConnectedFrom(ntohs(local.sin6_port), 10s));
    }
    // The sentinel closed with the block above; while it was open, the connected count would have
    // stayed at least one ahead and this wait could not succeed.
    ASSERT_TRUE(recorder_->WaitSettled(10s));
    // Each connection was reported connected before it was reported disconnected. A prober
    // that closes after the answer reached it resets the connection, so an error report may
    // come at any point in between; only the order of the two ends is promised.
    std::map<TcpConnection*, std::string> last;
    for (const auto& [what, connection] : recorder_->Events()) {
        if (what == "connected") {
            // Addresses are not reused while the recorder holds the connections, so a pointer seen
            // before would mean a second announcement of the same connection.
            EXPECT_EQ(last.count(connection), 0u);
        } else if (what == "disconnected") {
            // For an unknown pointer the map yields an empty string, so an end without a start
            // fails here, and so does a second end.
            EXPECT_EQ(last[connection], "connected");
        } else {
            continue;
        }
        last[connection] = what;
    }
    log_.Clear();
    manager_->Stop();
    // Zero shows that the ended connections had already left the manager's list before Stop.
    EXPECT_EQ(log_.Count("network closing connections count=0"), 1u);
}

}  // namespace
}  // namespace Network
