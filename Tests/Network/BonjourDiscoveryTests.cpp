/*
 * Drives the discovery engine without a network: DNS-SD is a fake, the clock is a number the test
 * sets, and probes are answered from a table. A test starts the engine or seeds devices into it,
 * then marks, removes or probes them, and compares what the listener received, which lines were
 * logged and how many probes ran. Recorded calls, log lines and the clock carry over from step to
 * step, so the counts within a test build on each other and the order of its steps matters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DiscoveryLog.h"
#include "Network/BonjourDiscovery.h"
#include "Network/BonjourDiscoveryImpl.h"
#include "Network/DiscoveryHelpers.h"
#include "Support/FakeDnsSd.h"
#include "Support/LogCapture.h"

namespace Network {
namespace {

// Keeps a copy of the devices of each notification, so later changes in the engine do not alter
// it, and the thread it came on, which shows whether the call was made directly by the caller. The
// lock covers calls from other threads.
class RecordingListener : public BonjourDiscoveryListener {
public:
    struct Call {
        std::vector<DiscoveredDevice> devices;
        std::thread::id thread;
    };

    void OnDevicesChanged(const std::vector<DiscoveredDevice>& devices) override {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back({devices, std::this_thread::get_id()});
    }

    std::vector<Call> Calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

// Answers probes from a table keyed by "address port"; unknown endpoints fail.
class ScriptedProbes {
public:
    struct Answer {
        bool passed = false;
        double roundTripMs = 0.0;
        std::string localAddress;
    };

    void Set(const std::string& address, Answer answer) {
        std::lock_guard<std::mutex> lock(mutex_);
        answers_[address] = std::move(answer);
    }
    int Calls() const { return calls_.load(); }

    // The returned function points back to this object, which must therefore outlive the engine
    // that holds it. It looks up the address alone and counts the call first, so failed probes
    // count too. A failure leaves endpoint and roundTripMs untouched; a pass fills in the round
    // trip and the local address.
    ProbeTargetFunction Function() {
        return [this](NetworkEndpoint& endpoint, const std::string&, bool, double, double& roundTripMs) {
            ++calls_;
            std::lock_guard<std::mutex> lock(mutex_);
            const auto found = answers_.find(endpoint.address);
            if (found == answers_.end() || !found->second.passed) {
                return false;
            }
            roundTripMs = found->second.roundTripMs;
            endpoint.localAddress = found->second.localAddress;
            return true;
        };
    }

private:
    std::mutex mutex_;
    std::map<std::string, Answer> answers_;
    std::atomic<int> calls_{0};
};

// Scope 7 and port 15040 come out in the log as [fe80::1%7]:15040.
NetworkEndpoint Endpoint(const std::string& address, std::uint32_t scope = 7) {
    NetworkEndpoint endpoint;
    endpoint.address = address;
    endpoint.port = 15040;
    endpoint.scopeId = scope;
    endpoint.interfaceName = "veth0";
    return endpoint;
}

DiscoveredDevice Device(const std::string& id, std::vector<NetworkEndpoint> endpoints) {
    DiscoveredDevice device;
    device.id = id;
    device.name = "Peer " + id;
    device.serviceName = "PondrellScreen-" + id + "._pondrellscreen._tcp.local";
    device.endpoints = std::move(endpoints);
    // front() needs at least one endpoint, so a device without any has to be made by clearing the
    // list afterwards.
    device.selectedEndpoint = device.endpoints.front();
    device.width = 1920;
    device.height = 1080;
    device.osType = 1;
    return device;
}

BonjourDiscoveryConfig Config(const std::string& id) {
    BonjourDiscoveryConfig config;
    config.id = id;
    config.name = "Desk";
    config.width = 2560;
    config.height = 1440;
    return config;
}

class DiscoveryEngine : public ::testing::Test {
protected:
    DiscoveryEngine()
        : engine_(DiscoveryDependencies{dnsSd_, [this] { return clock_.load(); }, probes_.Function()}) {
        engine_.SetListener(listener_);
    }

    std::shared_ptr<TestSupport::FakeDnsSd> dnsSd_ = std::make_shared<TestSupport::FakeDnsSd>();
    std::atomic<double> clock_{1000.0};
    ScriptedProbes probes_;
    std::shared_ptr<RecordingListener> listener_ = std::make_shared<RecordingListener>();
    TestSupport::LogCapture log_;
    // Declared last, so it is built after the clock, the probe table and the log capture and
    // destroyed before them: whatever it still does while shutting down finds them alive.
    BonjourDiscovery::Impl engine_;
};

TEST_F(DiscoveryEngine, StopWhenStoppedDoesNothing) {
    engine_.Stop();
    EXPECT_TRUE(DiscoveryLines(log_).empty());
    EXPECT_TRUE(listener_->Calls().empty());
    EXPECT_FALSE(engine_.IsRunning());
}

TEST_F(DiscoveryEngine, StartTwiceStopsInBetween) {
    engine_.Start(Config("1a2b3c4d5e6f"));
    EXPECT_TRUE(engine_.IsRunning());
    engine_.Start(Config("1a2b3c4d5e6f"));
    EXPECT_TRUE(engine_.IsRunning());

    // The service name takes the first 8 characters of the 12-character id. The second Start logs
    // a stop between the two starts, and that stop gives the one notification, with an empty list
    // and on the calling thread.
    const std::string started =
        "Windows DNS-SD started service=PondrellScreen-1a2b3c4d type=_pondrellscreen._tcp.local port=15040 "
        "displayPixels=2560x1440 family=IPv6";
    EXPECT_EQ(DiscoveryLines(log_, "Windows DNS-SD"),
              (std::vector<std::string>{started, "Windows DNS-SD manager stopped", started}));
    const auto calls = listener_->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].devices.empty());
    EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
}

TEST_F(DiscoveryEngine, StartWithEmptyIdOnlyStops) {
    engine_.Start(Config("abc"));
    // Stops the running engine and then starts nothing, so the log has two lines, one started and
    // one stopped.
    engine_.Start(Config(""));
    EXPECT_FALSE(engine_.IsRunning());
    EXPECT_EQ(DiscoveryLines(log_, "Windows DNS-SD").size(), 2u);
    EXPECT_EQ(DiscoveryLines(log_, "Windows DNS-SD").back(), "Windows DNS-SD manager stopped");
    engine_.Start(Config(""));  // stays stopped, logs nothing
    EXPECT_EQ(DiscoveryLines(log_).size(), 2u);
}

TEST_F(DiscoveryEngine, FacadeForwardsToTheEngine) {
    // This facade is separate from the fixture's engine_, which is not started here, so the one
    // notification comes from the facade's own Stop.
    BonjourDiscovery discovery(
        DiscoveryDependencies{dnsSd_, [this] { return clock_.load(); }, probes_.Function()});
    discovery.SetListener(listener_);
    discovery.Start(Config("facade01"));
    EXPECT_TRUE(discovery.IsRunning());
    discovery.Stop();
    EXPECT_FALSE(discovery.IsRunning());
    EXPECT_TRUE(discovery.Devices().empty());
    ASSERT_EQ(listener_->Calls().size(), 1u);
}

TEST_F(DiscoveryEngine, MarkEndpointUnreachableSuppressesProbesUntilTheClockPassesIt) {
    probes_.Set("fe80::1", {true, 2.0, "fe80::9%7"});
    engine_.SeedDeviceForTesting(Device("peer-1", {Endpoint("fe80::1")}), 1);

    engine_.MarkEndpointUnreachable(Endpoint("fe80::99"), 10.0, "connect failed");
    EXPECT_TRUE(listener_->Calls().empty());

    // The address matches although it carries the scope as %7 and the seeded one does not. The
    // mark ends at 1000 + 10 = 1010. The mark before it, for an address no device has, told the
    // listener nothing.
    engine_.MarkEndpointUnreachable(Endpoint("fe80::1%7"), 10.0, "connect failed");
    auto calls = listener_->Calls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].devices.size(), 1u);
    EXPECT_FALSE(calls[0].devices[0].reachable);
    EXPECT_EQ(calls[0].devices[0].unreachableUntil, 1010.0);
    EXPECT_EQ(calls[0].devices[0].unreachableReason, "connect failed");

    clock_ = 1009.9;
    engine_.ProbeNow();
    engine_.ProbeDueDevices(false);
    engine_.Refresh("menu", true);
    EXPECT_EQ(probes_.Calls(), 0);

    // The end itself is outside the suppressed time: 1009.9 gave no probe by any of the three
    // calls, 1010.0 gives one. A probe that passes clears the mark and its reason and sets the
    // time last reached.
    clock_ = 1010.0;
    engine_.ProbeNow();
    EXPECT_EQ(probes_.Calls(), 1);
    calls = listener_->Calls();
    ASSERT_EQ(calls.size(), 2u);
    const DiscoveredDevice& device = calls[1].devices[0];
    EXPECT_TRUE(device.reachable);
    EXPECT_EQ(device.unreachableUntil, 0.0);
    EXPECT_TRUE(device.unreachableReason.empty());
    EXPECT_EQ(device.lastReachableTime, 1010.0);
    EXPECT_EQ(device.selectedEndpoint.localAddress, "fe80::9%7");
}

TEST_F(DiscoveryEngine, MarkDeviceUnreachableByIdOnlyForKnownIds) {
    engine_.SeedDeviceForTesting(Device("peer-1", {Endpoint("fe80::1")}), 1);
    engine_.MarkDeviceUnreachable("nobody", 5.0, "lost");
    EXPECT_TRUE(listener_->Calls().empty());
    engine_.MarkDeviceUnreachable("peer-1", 5.0, "lost");
    ASSERT_EQ(listener_->Calls().size(), 1u);
    EXPECT_EQ(listener_->Calls()[0].devices[0].unreachableUntil, 1005.0);
}

TEST_F(DiscoveryEngine, RemovePeerByServiceName) {
    engine_.SeedDeviceForTesting(Device("abcd1234", {Endpoint("fe80::1")}), 1);
    engine_.SeedDeviceForTesting(Device("zzzz0000", {Endpoint("fe80::2")}), 1);

    engine_.RemovePeer(L"PondrellScreen-unknown._pondrellscreen._tcp.local");
    EXPECT_TRUE(listener_->Calls().empty());
    EXPECT_TRUE(DiscoveryLines(log_).empty());

    // Differs from the seeded name in case and by the final dot, and still finds the device. The
    // log shows the device's own id but the name as received.
    const std::wstring received = L"PONDRELLSCREEN-ABCD1234._pondrellscreen._tcp.local.";
    engine_.RemovePeer(received);
    EXPECT_EQ(DiscoveryLines(log_),
              (std::vector<std::string>{"Windows DNS-SD peer removed id=abcd1234 "
                                        "service=PONDRELLSCREEN-ABCD1234._pondrellscreen._tcp.local."}));
    const auto calls = listener_->Calls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].devices.size(), 1u);
    EXPECT_EQ(calls[0].devices[0].id, "zzzz0000");

    engine_.RemovePeer(received);  // already gone
    EXPECT_EQ(listener_->Calls().size(), 1u);
}

TEST_F(DiscoveryEngine, ProbePassSelectsFastestAndNotifiesOnlyOnChange) {
    probes_.Set("fe80::1", {true, 3.2, "fe80::9%7"});
    probes_.Set("fe80::2", {true, 1.1, "fe80::9%7"});
    const std::string id = UniqueProbeId("peer");
    engine_.SeedDeviceForTesting(Device(id, {Endpoint("fe80::1"), Endpoint("fe80::2")}), 1);

    engine_.ProbeDueDevices(false);
    auto calls = listener_->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].devices[0].reachable);
    // Both probes pass, and the shorter round trip wins, 1.1 ms against 3.2. The log lists the
    // results in seeded order.
    EXPECT_EQ(calls[0].devices[0].selectedEndpoint.address, "fe80::2");
    EXPECT_EQ(calls[0].devices[0].selectedEndpoint.localAddress, "fe80::9%7");
    EXPECT_EQ(
        DiscoveryLines(log_, "TCP Probe summary id=" + id),
        (std::vector<std::string>{
            "TCP Probe summary id=" + id +
            " results=[{endpoint=[fe80::1%7]:15040 interface=veth0 result=passed "
            "rttMs=3.200 localAddress=fe80::9%7}; {endpoint=[fe80::2%7]:15040 interface=veth0 result=passed "
            "rttMs=1.100 localAddress=fe80::9%7}] selected={endpoint=[fe80::2%7]:15040 interface=veth0 "
            "rttMs=1.100 localAddress=fe80::9%7} reachableCandidates=2"}));

    // Not due again until the interval has passed; then the same result changes nothing.
    engine_.ProbeDueDevices(false);
    EXPECT_EQ(probes_.Calls(), 2);
    // Three seconds on, the device is due again: two more probes, four in all. The results equal
    // the earlier ones, so the listener stays at one call.
    clock_ = 1003.0;
    engine_.ProbeDueDevices(false);
    EXPECT_EQ(probes_.Calls(), 4);
    EXPECT_EQ(listener_->Calls().size(), 1u);

    // The same endpoint reached from another local address is a change: one notification.
    probes_.Set("fe80::2", {true, 1.1, "fe80::a%7"});
    // ProbeNow does not wait for the interval: the clock still stands at 1003.
    engine_.ProbeNow();
    calls = listener_->Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].devices[0].selectedEndpoint.localAddress, "fe80::a%7");

    // All candidates failing: unreachable, the selection kept.
    probes_.Set("fe80::1", {});
    probes_.Set("fe80::2", {});
    engine_.ProbeNow();
    calls = listener_->Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_FALSE(calls[2].devices[0].reachable);
    EXPECT_EQ(calls[2].devices[0].selectedEndpoint.address, "fe80::2");
    EXPECT_EQ(calls[2].devices[0].selectedEndpoint.localAddress, "fe80::a%7");
    EXPECT_EQ(calls[2].devices[0].lastReachableTime, 1003.0);
    EXPECT_EQ(DiscoveryLines(log_, "TCP Probe summary id=" + id).back(),
              "TCP Probe summary id=" + id +
                  " results=[{endpoint=[fe80::1%7]:15040 interface=veth0 result=failed}; "
                  "{endpoint=[fe80::2%7]:15040 interface=veth0 result=failed}] selected=none "
                  "reachableCandidates=0");
}

TEST_F(DiscoveryEngine, DevicesWithoutEndpointsAreNotProbed) {
    DiscoveredDevice device = Device("peer-1", {Endpoint("fe80::1")});
    // selectedEndpoint still holds an address, so the test also shows that probes are taken from
    // the list and not from the selection.
    device.endpoints.clear();
    engine_.SeedDeviceForTesting(device, 0);
    engine_.ProbeNow();
    EXPECT_EQ(probes_.Calls(), 0);
}

}  // namespace
}  // namespace Network
