// Probes of different devices side by side: the queue's order and bound, and the engine's use
// of it, where devices that never answer hold up no other device's listing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DiscoveryEngineFixture.h"
#include "DiscoveryLog.h"
#include "Network/Discovery/ProbeQueue.h"

namespace Network {
namespace {

using namespace std::chrono_literals;
using namespace EngineTest;

// A probe that records when it began and then holds its thread until the test lets it go
// (or a bound passes, so that a failing test still ends).
class HeldProbes {
public:
    // Begins a probe of `id`; returns once it is let go.
    void Run(const std::string& id) {
        std::unique_lock<std::mutex> lock(mutex_);
        started_.push_back(id);
        maxRunning_ = std::max(maxRunning_, ++running_);
        changed_.notify_all();
        changed_.wait_for(lock, 20s, [this] { return open_ || permits_ > 0; });
        if (permits_ > 0) --permits_;
        --running_;
    }
    void Release(int count) {
        std::lock_guard<std::mutex> lock(mutex_);
        permits_ += count;
        changed_.notify_all();
    }
    void Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void Close() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = false;
    }
    bool WaitStarted(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return started_.size() >= count; });
    }
    std::vector<std::string> Started() {
        std::lock_guard<std::mutex> lock(mutex_);
        return started_;
    }
    int MaxRunning() {
        std::lock_guard<std::mutex> lock(mutex_);
        return maxRunning_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> started_;
    int running_ = 0;
    int maxRunning_ = 0;
    int permits_ = 0;
    bool open_ = false;
};

TEST(ProbeQueue, ReturningDevicesFirstThenNewOnesOldestAndNewestInTurnThenPassedThenFailed) {
    HeldProbes held;
    ProbeQueue queue(1, [&](const std::string& id) { held.Run(id); });
    queue.Add("busy", ProbeRank::New);
    ASSERT_TRUE(held.WaitStarted(1));
    queue.Add("failed-1", ProbeRank::Failed);
    queue.Add("passed-1", ProbeRank::Passed);
    queue.Add("new-1", ProbeRank::New);
    queue.Add("failed-2", ProbeRank::Failed);
    queue.Add("new-2", ProbeRank::New);
    queue.Add("passed-2", ProbeRank::Passed);
    queue.Add("new-3", ProbeRank::New);
    queue.Add("returning-1", ProbeRank::Returning);
    queue.Add("new-4", ProbeRank::New);
    // One probe of a device at a time: a running or waiting one is not queued twice.
    queue.Add("busy", ProbeRank::Failed);
    queue.Add("new-1", ProbeRank::Failed);

    const auto batch = std::make_shared<ProbeBatch>();
    queue.Add("failed-2", ProbeRank::Failed, batch);
    held.Open();
    batch->Wait();
    queue.Clear();
    EXPECT_EQ(held.Started(),
              (std::vector<std::string>{"busy", "returning-1", "new-4", "new-1", "new-3", "new-2", "passed-1",
                                        "passed-2", "failed-1", "failed-2"}));
}

TEST(ProbeQueue, RunsAtMostItsBoundSideBySide) {
    HeldProbes held;
    ProbeQueue queue(3, [&](const std::string& id) { held.Run(id); });
    const auto batch = std::make_shared<ProbeBatch>();
    for (int i = 0; i < 12; ++i) {
        queue.Add("device-" + std::to_string(i), ProbeRank::New, batch);
    }
    ASSERT_TRUE(held.WaitStarted(3));
    held.Open();
    batch->Wait();
    EXPECT_EQ(held.Started().size(), 12u);
    EXPECT_EQ(held.MaxRunning(), 3);
    EXPECT_EQ(queue.Threads(), 3u);
}

// A listener that stops discovery from inside a probe clears the queue from that probe's
// thread: the waiting probes are dropped (their waiters told) and it does not wait for itself.
TEST(ProbeQueue, ClearFromInsideAProbeDropsTheWaitingOnesAndDoesNotWaitForItself) {
    std::mutex mutex;
    std::condition_variable changed;
    bool queued = false;
    std::vector<std::string> started;
    std::unique_ptr<ProbeQueue> queue;
    queue = std::make_unique<ProbeQueue>(1, [&](const std::string& id) {
        std::unique_lock<std::mutex> lock(mutex);
        started.push_back(id);
        if (id != "clearer") return;
        changed.wait_for(lock, 20s, [&] { return queued; });
        lock.unlock();
        queue->Clear();
    });
    queue->Add("clearer", ProbeRank::New);
    const auto batch = std::make_shared<ProbeBatch>();
    queue->Add("a", ProbeRank::New, batch);
    queue->Add("b", ProbeRank::Failed, batch);
    {
        std::lock_guard<std::mutex> lock(mutex);
        queued = true;
    }
    changed.notify_all();
    batch->Wait();
    queue->Clear();
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(started, std::vector<std::string>{"clearer"});
}

// The engine with probes that hold their thread: devices that never answer keep every probe
// thread busy, and a device announced then is still probed next and listed.
class ProbeScheduling : public DiscoveryEngine {
protected:
    DiscoveryDependencies HeldDependencies() {
        DiscoveryDependencies dependencies = Dependencies();
        dependencies.probeTarget = [this](NetworkEndpoint& endpoint, const std::string& id, bool, double,
                                          double& roundTripMs) {
            if (id.find("silent") != std::string::npos) {
                if (holdSilent_) held_.Run(id);
                ++silentProbes_;
                return false;
            }
            held_.Run(id);  // recorded; the test lets it go
            roundTripMs = 1.0;
            endpoint.localAddress = "fe80::9%2";
            return true;
        };
        return dependencies;
    }

    void Announce(const std::vector<std::string>& ids) {
        std::vector<DnsRecord> records;
        for (const std::string& id : ids) {
            dnsSd_->ScriptResolve(PeerName(id), {9506, 0, PeerInstance(id, "fe80::1", 2), {}});
            records.push_back(PtrRecord(PeerName(id)));
        }
        dnsSd_->EmitBrowse(0, records);
    }

    // Whether some list the listener was given holds `id`, as reachable when asked.
    static bool Listed(const RecordingListener& listener, const std::string& id, bool reachable) {
        for (const auto& call : listener.Calls()) {
            for (const auto& device : call.devices) {
                if (device.id == id && (device.reachable || !reachable)) return true;
            }
        }
        return false;
    }
    // Held probes hold their threads for 20 s at most: a listing that needs one of them to end
    // does not come within 10 s.
    static bool WaitListed(RecordingListener& listener, const std::string& id, bool reachable) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            const std::size_t seen = listener.Calls().size();
            if (Listed(listener, id, reachable)) return true;
            if (std::chrono::steady_clock::now() >= end) return false;
            listener.WaitForCalls(seen + 1);
        }
    }

    // Waits until `count` probes of silent devices have ended.
    bool WaitSilentProbes(int count) {
        for (int i = 0; i < 10000 && silentProbes_.load() < count; ++i) std::this_thread::sleep_for(1ms);
        return silentProbes_.load() >= count;
    }

    HeldProbes held_;
    std::atomic<bool> holdSilent_{false};
    std::atomic<int> silentProbes_{0};
};

TEST_F(ProbeScheduling, DevicesThatNeverAnswerHoldUpNoNewDevicesListing) {
    BonjourDiscovery::Impl engine(HeldDependencies());
    const auto listener = std::make_shared<RecordingListener>();
    engine.SetListener(listener);
    engine.Start(Config("self0009"));

    // Twenty devices whose probes fail.
    std::vector<std::string> silent;
    for (int i = 0; i < 20; ++i) silent.push_back(UniqueProbeId("silent"));
    Announce(silent);
    ASSERT_TRUE(WaitSilentProbes(20));

    // Now each of their probes holds a thread. Their interval has passed: the worker's passes
    // fill every probe thread and queue the rest behind them, and go on without waiting.
    holdSilent_ = true;
    clock_ = 1010.0;
    engine.Refresh("menu", false);
    ASSERT_TRUE(held_.WaitStarted(BonjourDiscovery::Impl::kProbeThreads));

    // A new device announced now is taken by the first thread that comes free.
    const std::string fresh = UniqueProbeId("fresh");
    Announce({fresh});
    ASSERT_TRUE(WaitListed(*listener, fresh, false));  // entered, its probe queued
    held_.Release(1);
    ASSERT_TRUE(held_.WaitStarted(BonjourDiscovery::Impl::kProbeThreads + 1));
    const auto started = held_.Started();
    EXPECT_EQ(started.back(), fresh) << "a silent device's probe went first: "
                                     << ::testing::PrintToString(started);
    held_.Open();
    EXPECT_TRUE(WaitListed(*listener, fresh, true));
    EXPECT_LE(held_.MaxRunning(), static_cast<int>(BonjourDiscovery::Impl::kProbeThreads));
    EXPECT_LE(engine.ProbeThreadsForTesting(), BonjourDiscovery::Impl::kProbeThreads);
    engine.Stop();
}

// Discovery restarts after every share, and then every device is new again: one that
// answered before is probed first, wherever its name puts it among a crowd that never answers.
TEST_F(ProbeScheduling, ADeviceThatAnsweredBeforeARestartIsProbedFirstWhenItIsBack) {
    BonjourDiscovery::Impl engine(HeldDependencies());
    const auto listener = std::make_shared<RecordingListener>();
    engine.SetListener(listener);
    engine.Start(Config("self0010"));
    held_.Open();
    const std::string back = "n-back-" + UniqueProbeId("x");
    Announce({back});
    ASSERT_TRUE(WaitListed(*listener, back, true));
    engine.Stop();

    held_.Close();
    holdSilent_ = true;
    engine.Start(Config("self0010"));
    // Every probe thread busy first; then the device comes back amid a crowd (one answer for
    // all from one host, resolved in the order it names them).
    const std::size_t before = held_.Started().size();
    std::vector<std::string> busy;
    for (std::size_t i = 0; i < BonjourDiscovery::Impl::kProbeThreads; ++i) {
        busy.push_back("a-silent-" + UniqueProbeId("x"));
    }
    Announce(busy);
    ASSERT_TRUE(held_.WaitStarted(before + BonjourDiscovery::Impl::kProbeThreads));
    std::vector<std::string> crowd;
    for (const char* prefix : {"m-silent-", "o-silent-"}) {
        for (int i = 0; i < 10; ++i) crowd.push_back(prefix + UniqueProbeId("x"));
        // In the middle: the crowd's later names listed say it was resolved in this run too.
        if (crowd.size() == 10) crowd.push_back(back);
    }
    Announce(crowd);
    for (const std::string& id : crowd) ASSERT_TRUE(WaitListed(*listener, id, false)) << id;
    held_.Release(1);
    ASSERT_TRUE(held_.WaitStarted(before + BonjourDiscovery::Impl::kProbeThreads + 1));
    const auto started = held_.Started();
    EXPECT_EQ(started.back(), back) << ::testing::PrintToString(started);
    held_.Open();
    EXPECT_TRUE(WaitListed(*listener, back, true));
    engine.Stop();
}

TEST_F(DiscoveryEngine, AResolutionProbesOnlyTheDeviceItResolved) {
    const std::string quiet = UniqueProbeId("quiet");
    const std::string seen = UniqueProbeId("seen");
    probes_.Set("fe80::1", {true, 1.0, "fe80::9%2"});
    engine_.SeedDeviceForTesting(Device(quiet, {Endpoint("fe80::1")}), 1);
    engine_.ProbeNow();
    ASSERT_EQ(probes_.Calls(), 1);

    engine_.OnResolved(PeerInstance(seen, "fe80::2", 2), PeerName(seen));
    engine_.WaitForProbesForTesting();
    EXPECT_EQ(probes_.CallsTo("fe80::1"), 1);
    EXPECT_EQ(probes_.CallsTo("fe80::2"), 1);

    // A failing device keeps its interval: not probed again by scheduled passes before it.
    clock_ = 1002.9;
    engine_.ProbeDueDevices(false, true);
    EXPECT_EQ(probes_.Calls(), 2);
    clock_ = 1003.0;
    engine_.ProbeDueDevices(false, true);
    EXPECT_EQ(probes_.Calls(), 4);
}

}  // namespace
}  // namespace Network
