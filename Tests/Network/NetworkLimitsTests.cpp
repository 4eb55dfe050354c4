// The network manager keeps accepted connections bounded: how many are served, how long one
// stays unclaimed, how long a frame may stall; on an advanced clock.
#include "Network/NetworkManager.h"

#include "Network/ManualNetworkClock.h"
#include "Network/Packet/PacketHeader.h"
#include "Network/Socket/TcpRecorder.h"
#include "Support/LogCapture.h"
#include "Support/WaitUntil.h"

#include <poll.h>

#include <gtest/gtest.h>

namespace Network {
namespace {

using Testing::Frame;
using Testing::RawSocket;
using namespace std::chrono_literals;

constexpr auto kScrc = static_cast<std::uint32_t>(PacketType::ScreenCommand);
constexpr auto kImage = static_cast<std::uint32_t>(PacketType::ImageFrame);

bool PeerClosed(int fd, std::chrono::milliseconds timeout) {
    pollfd waiter{fd, POLLRDHUP, 0};
    return ::poll(&waiter, 1, static_cast<int>(timeout.count())) == 1;
}

// Keeps every connection it hears of and claims one when its first Screen Command arrives,
// as the share manager does for a session's first packet.
class ClaimingListener : public NetworkListener {
public:
    explicit ClaimingListener(NetworkManager& manager) : manager_(manager) {}
    void OnConnected(std::shared_ptr<TcpConnection> connection) override {
        std::lock_guard lock(mutex_);
        connections_.push_back(connection);
    }
    void OnDisconnected(TcpConnection* connection) override {
        std::lock_guard lock(mutex_);
        ended_.push_back(connection);
    }
    void OnPacket(TcpConnection* connection, std::unique_ptr<Packet> packet) override {
        if (static_cast<std::uint32_t>(packet->Type()) == kScrc) claims_ += manager_.ClaimConnection(*connection) ? 1 : 0;
    }

    std::size_t Connected() const {
        std::lock_guard lock(mutex_);
        return connections_.size();
    }
    std::shared_ptr<TcpConnection> Connection(std::size_t index) const {
        std::lock_guard lock(mutex_);
        return connections_.at(index);
    }
    bool Ended(const std::shared_ptr<TcpConnection>& connection) const {
        std::lock_guard lock(mutex_);
        return std::find(ended_.begin(), ended_.end(), connection.get()) != ended_.end();
    }
    std::size_t EndedCount() const {
        std::lock_guard lock(mutex_);
        return ended_.size();
    }
    int Claims() const { return claims_; }

private:
    NetworkManager& manager_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<TcpConnection>> connections_;
    std::vector<TcpConnection*> ended_;
    std::atomic<int> claims_{0};
};

class NetworkLimitsTest : public ::testing::Test {
protected:
    void Start(NetworkLimits limits) {
        manager_ = std::make_unique<NetworkManager>(nullptr, limits, clock_);
        listener_ = std::make_shared<ClaimingListener>(*manager_);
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

TEST_F(NetworkLimitsTest, ConnectionsBeyondEitherLimitAreClosedAtAcceptAndAnEndedOneMakesRoom) {
    const struct {
        const char* name;
        std::size_t perAddress;
        std::size_t total;
        const char* reason;
    } cases[] = {
        {"address limit", 3, 100, "reason=\"address limit 3\""},
        {"connection limit", 100, 3, "reason=\"connection limit 3\""},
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
        for (int i = 0; i < 3; ++i) served.push_back(Client().first);
        std::vector<RawSocket> refused;
        for (int i = 0; i < 3; ++i) refused.push_back(Testing::ConnectRaw(manager_->ListeningPort()));
        for (const RawSocket& socket : refused) EXPECT_TRUE(PeerClosed(socket.get(), 10s));
        for (const RawSocket& socket : served) EXPECT_FALSE(PeerClosed(socket.get(), 0ms));
        EXPECT_EQ(listener_->Connected(), 3u);
        EXPECT_EQ(log_.Count("tcp connection refused endpoint=[::1]:"), 1u);  // one line a second
        EXPECT_EQ(log_.Count(c.reason), 1u);

        served.erase(served.begin());
        ASSERT_TRUE(TestSupport::WaitUntil([&] { return listener_->EndedCount() == 1; }));
        served.push_back(Client().first);
        EXPECT_FALSE(PeerClosed(served.back().get(), 0ms));
        manager_->Stop();
    }
}

TEST_F(NetworkLimitsTest, AnAcceptedConnectionNobodyClaimedEndsAfterFortyFiveSeconds) {
    Start(NetworkLimits{});
    auto [silent, silentConnection] = Client();
    auto [claimed, claimedConnection] = Client();
    ASSERT_TRUE(Testing::WriteAll(claimed.get(), Frame(8 + 1, kScrc, {1})));
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return listener_->Claims() == 1; }));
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
    EXPECT_FALSE(manager_->ClaimConnection(*silentConnection));

    After(10min);
    EXPECT_FALSE(PeerClosed(claimed.get(), 0ms));
    EXPECT_TRUE(claimedConnection->IsConnected());
    EXPECT_TRUE(outgoing->IsConnected());
    EXPECT_EQ(log_.Count("tcp connection ended"), 1u);
    EXPECT_EQ(listener_->EndedCount(), 1u);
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

}  // namespace
}  // namespace Network
