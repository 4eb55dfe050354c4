// Unused Control connections are closed, and nothing of them is left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "ShareManagerFixture.h"
#include "ShareTestPackets.h"
#include "Support/CaseName.h"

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
    bool AtMost(const ResourceCounts& other) const {
        return threads <= other.threads && descriptors <= other.descriptors;
    }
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
    // Sweeps until the counts are back at most at the wanted ones: a connection whose last
    // packet is still being handled is closed by a later pass, and the peer's ends go on its
    // own threads. A thread that was still ending when the wanted counts were taken may be
    // gone by now. The last counts seen when that takes longer than 30 s.
    ResourceCounts SweepUntil(const ResourceCounts& wanted) {
        ResourceCounts now = ResourceCounts::Now();
        for (int i = 0; i < 3000 && !now.AtMost(wanted); ++i) {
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
    // (Its lines are bounded, as no user consented to it: the listener tells when it ran.)
    void ShareFromPeer(std::size_t index) {
        const auto control = Connect();
        ASSERT_TRUE(control);
        ASSERT_TRUE(peer.SendCommand(control, ScreenCommandKind::StartClient, 0x10A, 0, 1920, 1080));
        ASSERT_TRUE(listener->WaitFor("running", index + 1));
        ASSERT_TRUE(peer.SendCommand(control, ScreenCommandKind::StopClient, 0, 0));
        ASSERT_TRUE(listener->WaitFor("stopped", index + 1));
        connections.push_back(control);
    }

    // 200 shares after a first one, whose unused connection is closed before the counts
    // are taken (the engine's first session starts threads of its own), as is the engine's
    // start-up probe thread, which a busy machine may not have ended yet. The peer's own
    // connections come in rounds of 25: this PC serves at most 32 from one address at once.
    void TwoHundredShares(bool fromPeer) {
        const auto begun = std::chrono::steady_clock::now();
        const auto share = [&](std::size_t index) { fromPeer ? ShareFromPeer(index) : ShareToPeer(index); };
        ASSERT_NO_FATAL_FAILURE(share(0));
        SweepAfter(45s);
        EXPECT_TRUE(SweepUntilClosed(connections[0]));
        connections[0]->Close("closed by the share manager");  // joins the peer's receive thread
        ASSERT_TRUE(components->WaitForStartupProbeThreadEnd(30s));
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
            const ResourceCounts after = SweepUntil(before);
            EXPECT_TRUE(after.AtMost(before)) << after << " after the round, " << before << " before";
        }
        EXPECT_FALSE(Control());
        EXPECT_EQ(std::count_if(connections.begin(), connections.end(),
                                [&](const auto& connection) { return peer.IsClosed(connection); }),
                  static_cast<std::ptrdiff_t>(connections.size()));
        const std::size_t closedLines = log.Count("unused Control connection closed endpoint=[::1]:");
        if (fromPeer) {
            // The peer's shares at will: the first 20 of the kind, then one a minute.
            const auto minutes =
                std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - begun);
            EXPECT_GE(closedLines, 20u);
            EXPECT_LE(closedLines, 20u + static_cast<std::size_t>(minutes.count()) + 1);
        } else {
            EXPECT_EQ(closedLines, 201u);
        }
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
    // The ping's handler may still hold the packet when the log line is out, so later passes
    // close it; the connection is shut down before its close is logged.
    clock->Advance(1s);
    EXPECT_TRUE(SweepUntilClosed(first));
    EXPECT_TRUE(log.WaitFor("close requested reason=\"unused Control connection\""));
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

using SweepStage = ShareManagerTesting::SweepStage;

// One pass of the sweep on a thread of its own, held at a stage until released.
class HeldSweep {
public:
    HeldSweep(ShareManager& manager, SweepStage stage) : manager_(manager) {
        ShareManagerTesting::SetSweepHook(manager_, [this, stage](SweepStage reached) {
            if (reached != stage) return;
            std::unique_lock lock(mutex_);
            held_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
        });
        thread_ = std::thread([this] { ShareManagerTesting::CloseUnusedControlConnections(manager_); });
    }
    ~HeldSweep() { Release(); }
    HeldSweep(const HeldSweep&) = delete;
    HeldSweep& operator=(const HeldSweep&) = delete;

    bool WaitHeld() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [this] { return held_; });
    }
    // Lets the pass go on and waits for its end.
    void Release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
            changed_.notify_all();
        }
        if (thread_.joinable()) thread_.join();
        ShareManagerTesting::SetSweepHook(manager_, {});
    }

private:
    ShareManager& manager_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
    std::thread thread_;
};

// The sweep has chosen the connection of a share that ended 45 s ago when the peer starts a
// new share on it: the sweep lets it be, and the share runs on.
TEST_F(UnusedControlTest, AShareStartedOnAConnectionTheSweepHasChosenRunsOnAndKeepsTheConnection) {
    ASSERT_NO_FATAL_FAILURE(ShareFromPeer(0));
    const auto control = connections[0];
    clock->Advance(45s);
    HeldSweep sweep(*manager, SweepStage::Decided);
    ASSERT_TRUE(sweep.WaitHeld());
    ASSERT_TRUE(peer.SendCommand(control, ScreenCommandKind::StartClient, 0x10A, 0, 1920, 1080));
    ASSERT_TRUE(log.WaitFor("StartReceiver started", 2));
    sweep.Release();

    EXPECT_FALSE(peer.IsClosed(control));
    EXPECT_TRUE(Control());
    EXPECT_TRUE(Engine().IsReceiving());
    EXPECT_EQ(log.Count("unused Control connection closed"), 0u);
    ASSERT_TRUE(peer.SendCommand(control, ScreenCommandKind::StopClient, 0, 0));
    EXPECT_TRUE(log.WaitFor("StopReceiver completed wasReceiving=YES", 2));
    EXPECT_FALSE(peer.IsClosed(control));
}

struct ClosingCase {
    const char* name;
    // Sends a session opener on the connection.
    bool (*send)(TestSupport::ScriptedSharePeer& peer, const TestSupport::ScriptedSharePeer::Connection& connection);
    const char* refusal;
};

class ClosingConnectionTest : public UnusedControlTest, public ::testing::WithParamInterface<ClosingCase> {};

// Once the sweep has marked a connection as closing, no session begins on it: the opener is
// turned down and the connection is closed, with nothing left running.
TEST_P(ClosingConnectionTest, NoSessionBeginsOnAConnectionMarkedAsClosing) {
    std::atomic<int> questions{0};
    manager->SetMirrorRequestApproval([&](const Network::NetworkEndpoint&) {
        ++questions;
        return true;
    });
    ASSERT_NO_FATAL_FAILURE(ShareFromPeer(0));
    const auto control = connections[0];
    clock->Advance(45s);
    HeldSweep sweep(*manager, SweepStage::Marked);
    ASSERT_TRUE(sweep.WaitHeld());
    ASSERT_TRUE(GetParam().send(peer, control));
    EXPECT_TRUE(log.WaitFor(GetParam().refusal));
    sweep.Release();

    EXPECT_TRUE(peer.WaitClosed(control));
    EXPECT_FALSE(Control());
    EXPECT_FALSE(Media());
    EXPECT_FALSE(Engine().IsReceiving());
    EXPECT_FALSE(Engine().IsSending());
    EXPECT_FALSE(Engine().IsNegotiationActive());
    EXPECT_EQ(questions.load(), 0);
    EXPECT_EQ(log.Count("StartReceiver started"), 1u);
    EXPECT_EQ(log.Count("unused Control connection closed"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Openers, ClosingConnectionTest,
    ::testing::Values(
        ClosingCase{"StartClient",
                    [](TestSupport::ScriptedSharePeer& peer, const TestSupport::ScriptedSharePeer::Connection& c) {
                        return peer.SendCommand(c, ScreenCommandKind::StartClient, 0x10A, 0, 1920, 1080);
                    },
                    "screen packet ignored: unassigned TCP connection type="},
        ClosingCase{"Offer",
                    [](TestSupport::ScriptedSharePeer& peer, const TestSupport::ScriptedSharePeer::Connection& c) {
                        return peer.SendHandshake(c, MediaHandshakeType::Offer, 91);
                    },
                    "TCP media Offer rejected: connection closing session=91"},
        ClosingCase{"RequestStartServer",
                    [](TestSupport::ScriptedSharePeer& peer, const TestSupport::ScriptedSharePeer::Connection& c) {
                        return peer.SendCommand(c, ScreenCommandKind::RequestStartServer, 0x8, 92, 1280, 720);
                    },
                    "RequestStartServer dropped: connection closing endpoint=[::1]:"}),
    TestSupport::ByName());

}  // namespace
}  // namespace Share::Test
