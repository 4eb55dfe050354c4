// Unused Control connections are closed, and nothing of them is left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "ShareManagerFixture.h"

namespace Share::Test {
namespace {

using namespace std::chrono_literals;
using ShareScreen::ScreenCommandKind;

// The process's threads and open descriptors.
struct ResourceCounts {
    std::size_t threads = 0;
    std::size_t descriptors = 0;

    static ResourceCounts Now() {
        const auto count = [](const char* folder) {
            std::size_t entries = 0;
            for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++entries;
            return entries;
        };
        return {count("/proc/self/task"), count("/proc/self/fd")};
    }
    bool operator==(const ResourceCounts&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ResourceCounts& counts) {
    return out << counts.threads << " threads, " << counts.descriptors << " descriptors";
}

class UnusedControlTest : public ShareManagerTest {
protected:
    // Moves the clock on and runs one pass of the sweep that closes unused Control connections.
    void SweepAfter(std::chrono::milliseconds elapsed) {
        clock->Advance(elapsed);
        ShareManagerTesting::CloseUnusedControlConnections(*manager);
    }
    // Sweeps until the counts are as wanted: a connection whose last packet is still being
    // handled is closed by a later pass, and the peer's ends go on its own threads. The last
    // counts seen when that takes longer than 30 s.
    ResourceCounts SweepUntil(const ResourceCounts& wanted) {
        ResourceCounts now = ResourceCounts::Now();
        for (int i = 0; i < 3000 && !(now == wanted); ++i) {
            std::this_thread::sleep_for(10ms);
            ShareManagerTesting::CloseUnusedControlConnections(*manager);
            now = ResourceCounts::Now();
        }
        return now;
    }
    bool SweepUntilClosed(const TestSupport::ScriptedSharePeer::Connection& connection) {
        for (int i = 0; i < 3000 && !peer.IsClosed(connection); ++i) {
            std::this_thread::sleep_for(10ms);
            ShareManagerTesting::CloseUnusedControlConnections(*manager);
        }
        return peer.IsClosed(connection);
    }

    // This PC's Mirror start to the peer, then its stop; the peer never closes.
    void ShareToPeer(std::size_t index) {
        ASSERT_TRUE(manager->StartMirrorScreenTo(peer.Endpoint(), 0, {}));
        const auto connection = peer.Accepted(index);
        ASSERT_TRUE(connection);
        manager->StopShareScreen();
        connections.push_back(connection);
    }
    // A peer's older-path share to this PC on a connection of its own, which it never closes.
    void ShareFromPeer(std::size_t index) {
        const auto control = Connect();
        ASSERT_TRUE(control);
        ASSERT_TRUE(peer.SendCommand(control, ScreenCommandKind::StartClient, 0x10A, 0, 1920, 1080));
        ASSERT_TRUE(log.WaitFor("StartReceiver started", index + 1));
        ASSERT_TRUE(peer.SendCommand(control, ScreenCommandKind::StopClient, 0, 0));
        ASSERT_TRUE(log.WaitFor("StopReceiver completed wasReceiving=YES", index + 1));
        connections.push_back(control);
    }

    // 200 shares after a first one, whose unused connection is closed before the counts
    // are taken (the engine's first session starts threads of its own). The peer's own
    // connections come in rounds of 25: this PC serves at most 32 from one address at once.
    void TwoHundredShares(bool fromPeer) {
        const auto share = [&](std::size_t index) { fromPeer ? ShareFromPeer(index) : ShareToPeer(index); };
        ASSERT_NO_FATAL_FAILURE(share(0));
        SweepAfter(45s);
        EXPECT_TRUE(SweepUntilClosed(connections[0]));
        connections[0]->Close("closed by the share manager");  // joins the peer's receive thread
        const ResourceCounts before = ResourceCounts::Now();
        const std::size_t perRound = fromPeer ? 25 : 200;
        for (std::size_t first = 1; first <= 200; first += perRound) {
            for (std::size_t i = first; i < first + perRound; ++i) {
                ASSERT_NO_FATAL_FAILURE(share(i)) << "share " << i;
            }
            const ResourceCounts during = ResourceCounts::Now();
            EXPECT_GE(during.threads, before.threads + perRound) << "the ends stay open for a while";
            EXPECT_GE(during.descriptors, before.descriptors + perRound);
            SweepAfter(45s);
            EXPECT_EQ(SweepUntil(before), before);
        }
        EXPECT_FALSE(Control());
        EXPECT_EQ(std::count_if(connections.begin(), connections.end(),
                                [&](const auto& connection) { return peer.IsClosed(connection); }),
                  static_cast<std::ptrdiff_t>(connections.size()));
        EXPECT_EQ(log.Count("unused Control connection closed endpoint=[::1]:"), 201u);
    }

    std::vector<TestSupport::ScriptedSharePeer::Connection> connections;
};

TEST_F(UnusedControlTest, TwoHundredSharesToAPeerThatNeverClosesLeaveThreadsAndDescriptorsWhereTheyBegan) {
    TwoHundredShares(false);
}

TEST_F(UnusedControlTest, TwoHundredSharesFromAPeerThatNeverClosesLeaveThreadsAndDescriptorsWhereTheyBegan) {
    TwoHundredShares(true);
}

// The peer may still answer on a Control connection for as long as this PC waits for a
// remote sender start (45 s); only then does an unused one go. Packets that no session
// takes do not keep it.
TEST_F(UnusedControlTest, AControlConnectionIsClosedFortyFiveSecondsAfterItsSessionLastUsedIt) {
    ASSERT_TRUE(manager->StartMirrorScreenTo(peer.Endpoint(), 0, {}));
    const auto first = peer.Accepted(0);
    ASSERT_TRUE(first);
    SweepAfter(10s);
    EXPECT_FALSE(peer.IsClosed(first)) << "in use by the running negotiation";
    manager->StopShareScreen();
    SweepAfter(44s);
    EXPECT_FALSE(peer.IsClosed(first));
    ASSERT_TRUE(peer.SendCommand(first, ScreenCommandKind::Ping, 0, 0));
    ASSERT_TRUE(log.WaitFor("screen packet ignored: unassigned TCP connection"));
    SweepAfter(1s);
    EXPECT_TRUE(peer.WaitClosed(first));
    EXPECT_EQ(log.Count("close requested reason=\"unused Control connection\""), 1u);
}

// A start whose encoder probes outlast the time-out (slow machines, sanitizer builds) keeps
// the Control connection it has just opened: the engine is not busy yet, but the start is.
TEST_F(UnusedControlTest, AStartSlowerThanTheTimeOutKeepsItsControlConnection) {
    components->onEncodeCapabilities = [&] { std::thread([&] { SweepAfter(46s); }).join(); };
    ASSERT_TRUE(manager->StartMirrorScreenTo(peer.Endpoint(), 0, {}));
    components->onEncodeCapabilities = nullptr;
    const auto control = peer.Accepted(0);
    ASSERT_TRUE(control);
    EXPECT_FALSE(peer.IsClosed(control));
    EXPECT_TRUE(Control());
    EXPECT_EQ(log.Count("unused Control connection closed"), 0u);
    manager->StopShareScreen();
}

}  // namespace
}  // namespace Share::Test
