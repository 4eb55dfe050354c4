// The discovery engine against the fake DNS-SD backend, fake adapters and scripted probes.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DiscoveryEngineFixture.h"
#include "DiscoveryLog.h"

namespace Network {
namespace {

using namespace EngineTest;

// Stop on an engine that was not started must leave no trace: no log line and no notification, so
// callers may stop without asking IsRunning first.
TEST_F(DiscoveryEngine, StopWhenStoppedDoesNothing) {
    engine_.Stop();
    EXPECT_TRUE(DiscoveryLines(log_).empty());
    EXPECT_TRUE(listener_->Calls().empty());
    EXPECT_FALSE(engine_.IsRunning());
}

// A second Start with the same configuration is not skipped. The running session is stopped first,
// which shows as a stopped line between two identical started lines.
TEST_F(DiscoveryEngine, StartTwiceStopsInBetween) {
    engine_.Start(Config("1a2b3c4d5e6f"));
    EXPECT_TRUE(engine_.IsRunning());
    engine_.Start(Config("1a2b3c4d5e6f"));
    EXPECT_TRUE(engine_.IsRunning());

    // The service name carries only the first eight characters of the id: 1a2b3c4d5e6f is
    // advertised as PondrellScreen-1a2b3c4d.
    const std::string started =
        "Windows DNS-SD started service=PondrellScreen-1a2b3c4d type=_pondrellscreen._tcp.local port=15040 "
        "displayPixels=2560x1440 family=IPv6";
    EXPECT_EQ(DiscoveryLines(log_, "Windows DNS-SD"),
              (std::vector<std::string>{started, "Windows DNS-SD manager stopped", started}));
    const auto calls = listener_->Calls();
    // Two starts with a stop between them produce one notification. It holds an empty list and
    // arrives on the thread that called the engine, so a listener must expect to be called from
    // inside Start.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].devices.empty());
    EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
}

// The network's state, a share's end and the tray's shutdown start and stop discovery from
// their own threads: a Start beside another Start or a Stop must never replace a running worker.
TEST_F(DiscoveryEngine, StartsAndStopsFromSeveralThreadsAtOnceLeaveOneWorkerOrNone) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 50;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread counts itself in and then spins until all four are there, so the calls
            // overlap instead of one thread finishing before the next begins.
            ++ready;
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int round = 0; round < kRounds; ++round) {
                // Neighbouring threads do opposite things in the same round: in round 0 threads 0
                // and 2 start while 1 and 3 stop, and in round 1 they swap.
                if ((round + t) % 2 == 0) {
                    engine_.Start(Config("1a2b3c4d5e6f"));
                } else {
                    engine_.Stop();
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // In round 49 threads 1 and 3 start while 0 and 2 stop, so the state after the join depends on
    // timing. One more Start and Stop from this thread bring the engine to a known end before the
    // log is read.
    engine_.Start(Config("1a2b3c4d5e6f"));
    EXPECT_TRUE(engine_.IsRunning());
    engine_.Stop();
    EXPECT_FALSE(engine_.IsRunning());
    const auto lines = DiscoveryLines(log_, "Windows DNS-SD");
    ASSERT_FALSE(lines.empty());
    // Every start is followed by its own stop before the next start.
    bool running = false;
    for (const auto& line : lines) {
        const bool started = line.rfind("Windows DNS-SD started", 0) == 0;
        // The two must differ on every line: a start is allowed only while stopped, and a stop
        // only while running. Any line that is not a start counts as a stop, which holds because
        // no peer is scripted here that would log under the same prefix.
        EXPECT_NE(started, running) << line;
        running = started;
    }
    EXPECT_FALSE(running);
}

// An empty id cannot be advertised, so Start treats it as a request to stop. The two lines
// expected are the start for "abc" and the stop caused by the empty id.
TEST_F(DiscoveryEngine, StartWithEmptyIdOnlyStops) {
    engine_.Start(Config("abc"));
    engine_.Start(Config(""));
    EXPECT_FALSE(engine_.IsRunning());
    EXPECT_EQ(DiscoveryLines(log_, "Windows DNS-SD").size(), 2u);
    EXPECT_EQ(DiscoveryLines(log_, "Windows DNS-SD").back(), "Windows DNS-SD manager stopped");
    // Counts all discovery lines, not just those of the manager, so that any other output from the
    // second empty Start would show as well.
    const std::size_t logged = DiscoveryLines(log_).size();
    engine_.Start(Config(""));  // stays stopped, logs nothing
    EXPECT_EQ(DiscoveryLines(log_).size(), logged);
}

// The facade is built from the same fakes but is separate from engine_, which stays stopped here.
// The listener has to be set on the facade itself to hear of its one notification.
TEST_F(DiscoveryEngine, FacadeForwardsToTheEngine) {
    BonjourDiscovery discovery(Dependencies());
    discovery.SetListener(listener_);
    discovery.Start(Config("facade01"));
    EXPECT_TRUE(discovery.IsRunning());
    discovery.Stop();
    EXPECT_FALSE(discovery.IsRunning());
    EXPECT_TRUE(discovery.Devices().empty());
    ASSERT_EQ(listener_->Calls().size(), 1u);
}

TEST_F(DiscoveryEngine, MarkEndpointUnreachableSuppressesProbesUntilTheClockPassesIt) {
    // A scripted result is whether the probe passed, the round trip in milliseconds and the local
    // address it went out from.
    probes_.Set("fe80::1", {true, 2.0, "fe80::9%7"});
    engine_.SeedDeviceForTesting(Device("peer-1", {Endpoint("fe80::1")}), 1);

    // No device holds this address, so the mark applies to nothing and the listener is not called.
    engine_.MarkEndpointUnreachable(Endpoint("fe80::99"), 10.0, "connect failed");
    EXPECT_TRUE(listener_->Calls().empty());

    // The address is given with its scope, fe80::1%7, while the device was seeded with plain
    // fe80::1. Both must be taken as the same endpoint, or the mark would miss.
    engine_.MarkEndpointUnreachable(Endpoint("fe80::1%7"), 10.0, "connect failed");
    auto calls = listener_->Calls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].devices.size(), 1u);
    EXPECT_FALSE(calls[0].devices[0].reachable);
    // The clock stands at 1000, so a mark of 10 seconds ends at 1000 + 10 = 1010.
    EXPECT_EQ(calls[0].devices[0].unreachableUntil, 1010.0);
    EXPECT_EQ(calls[0].devices[0].unreachableReason, "connect failed");

    // A tenth of a second before the end, all three ways to ask for a probe must still pass the
    // device over.
    clock_ = 1009.9;
    engine_.ProbeNow();
    engine_.ProbeDueDevices(false, true);
    engine_.Refresh("menu", true);
    EXPECT_EQ(probes_.Calls(), 0);

    // The end itself is no longer covered: at exactly 1010 the probe runs. Passing it clears the
    // time and the reason of the mark, and sets the last reachable time and the local address.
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

// Marking by id follows the same rule as marking by endpoint: an unknown id changes nothing and
// notifies nobody, a known one is marked until 1000 + 5 = 1005.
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

    // A goodbye for a peer that was not entered must be silent, in the log as well as towards the
    // listener.
    engine_.RemovePeer(L"PondrellScreen-unknown._pondrellscreen._tcp.local");
    EXPECT_TRUE(listener_->Calls().empty());
    EXPECT_TRUE(DiscoveryLines(log_).empty());

    // Differs from the seeded id in case and ends with a dot, as a fully qualified DNS name may.
    // It must still match abcd1234, while the log repeats the name as it was received.
    const std::wstring received = L"PONDRELLSCREEN-ABCD1234._pondrellscreen._tcp.local.";
    engine_.RemovePeer(received);
    EXPECT_EQ(DiscoveryLines(log_),
              (std::vector<std::string>{"Windows DNS-SD peer removed id=abcd1234 "
                                        "service=PONDRELLSCREEN-ABCD1234._pondrellscreen._tcp.local."}));
    const auto calls = listener_->Calls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].devices.size(), 1u);
    // Only the named peer leaves; the notification carries the whole remaining list, not the
    // device that was removed.
    EXPECT_EQ(calls[0].devices[0].id, "zzzz0000");

    engine_.RemovePeer(received);  // already gone
    EXPECT_EQ(listener_->Calls().size(), 1u);
}

TEST_F(DiscoveryEngine, ProbePassSelectsFastestAndNotifiesOnlyOnChange) {
    // The slower endpoint comes first, so the choice of fe80::2 can only come from comparing 3.2
    // ms with 1.1 ms, not from the order of the endpoints.
    probes_.Set("fe80::1", {true, 3.2, "fe80::9%7"});
    probes_.Set("fe80::2", {true, 1.1, "fe80::9%7"});
    const std::string id = UniqueProbeId("peer");
    engine_.SeedDeviceForTesting(Device(id, {Endpoint("fe80::1"), Endpoint("fe80::2")}), 1);

    engine_.ProbeDueDevices(false, true);
    auto calls = listener_->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].devices[0].reachable);
    EXPECT_EQ(calls[0].devices[0].selectedEndpoint.address, "fe80::2");
    EXPECT_EQ(calls[0].devices[0].selectedEndpoint.localAddress, "fe80::9%7");
    // The results stay in the order of the endpoints, whatever their speed; only the selected part
    // names the fastest. Filtering by id and expecting one line also shows that the pass is summed
    // up once per device.
    EXPECT_EQ(
        DiscoveryLines(log_, "TCP Probe summary id=" + id),
        (std::vector<std::string>{
            "TCP Probe summary id=" + id +
            " results=[{endpoint=[fe80::1%7]:15040 interface=veth0 result=passed "
            "rttMs=3.200 localAddress=fe80::9%7}; {endpoint=[fe80::2%7]:15040 interface=veth0 result=passed "
            "rttMs=1.100 localAddress=fe80::9%7}] selected={endpoint=[fe80::2%7]:15040 interface=veth0 "
            "rttMs=1.100 localAddress=fe80::9%7} reachableCandidates=2"}));

    // Not due again until the interval has passed; then the same result changes nothing.
    engine_.ProbeDueDevices(false, true);
    // Still the two probes of the first pass, one for each endpoint.
    EXPECT_EQ(probes_.Calls(), 2);
    // Three seconds after the first pass the device is due again, and two more probes make four.
    // The fastest endpoint and its local address are the same as before, so the listener still has
    // its one call.
    clock_ = 1003.0;
    engine_.ProbeDueDevices(false, true);
    EXPECT_EQ(probes_.Calls(), 4);
    EXPECT_EQ(listener_->Calls().size(), 1u);

    // The same endpoint reached from another local address is a change: one notification.
    probes_.Set("fe80::2", {true, 1.1, "fe80::a%7"});
    // ProbeNow does not wait for the interval: the clock still reads 1003, the time of the last
    // pass, and yet both endpoints are probed.
    engine_.ProbeNow();
    calls = listener_->Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].devices[0].selectedEndpoint.localAddress, "fe80::a%7");

    // All candidates failing: unreachable, the selection kept.
    probes_.Set("fe80::1", {});
    // An empty result is a failed probe. Failing both leaves no candidate to select, which the
    // summary shows as selected=none, although the device itself keeps its last selection.
    probes_.Set("fe80::2", {});
    engine_.ProbeNow();
    calls = listener_->Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_FALSE(calls[2].devices[0].reachable);
    EXPECT_EQ(calls[2].devices[0].selectedEndpoint.address, "fe80::2");
    EXPECT_EQ(calls[2].devices[0].selectedEndpoint.localAddress, "fe80::a%7");
    // The time of the last success survives the failure, so it can still be told when the peer was
    // last reached.
    EXPECT_EQ(calls[2].devices[0].lastReachableTime, 1003.0);
    EXPECT_EQ(DiscoveryLines(log_, "TCP Probe summary id=" + id).back(),
              "TCP Probe summary id=" + id +
                  " results=[{endpoint=[fe80::1%7]:15040 interface=veth0 result=failed}; "
                  "{endpoint=[fe80::2%7]:15040 interface=veth0 result=failed}] selected=none "
                  "reachableCandidates=0");
}

// With an empty endpoint list there is no address to connect to, so even an explicit ProbeNow must
// pass the device over without calling the prober.
TEST_F(DiscoveryEngine, DevicesWithoutEndpointsAreNotProbed) {
    DiscoveredDevice device = Device("peer-1", {Endpoint("fe80::1")});
    device.endpoints.clear();
    engine_.SeedDeviceForTesting(device, 0);
    engine_.ProbeNow();
    EXPECT_EQ(probes_.Calls(), 0);
}

// ---- Advertising ----

using Platform::Dnssd::DnsRecord;
using Platform::Dnssd::ServiceInstance;
using Platform::Net::LinkKind;
using TestSupport::FakeDnsSd;

// Adds two interfaces with one IPv6 address each, so that the tests below can tell work done per
// interface from work done once.
class Advertising : public DiscoveryEngine {
protected:
    Advertising() {
        adapters_->Update([](TestSupport::FakeAdapterSource& fake) {
            // Interface 9 is added before interface 2. The tests expect 2 before 9, so that order
            // cannot come from the order of insertion.
            fake.AddInterface("wlan0", 9, LinkKind::Wireless).AddAddress(9, "fe80::9");
            fake.AddInterface("eth0", 2, LinkKind::Ethernet).AddAddress(2, "fe80::2");
        });
    }
    // Wakes the worker and waits for a line that begins with `start`.
    bool WaitForLine(const std::string& start, std::size_t count = 1) {
        engine_.Refresh("test", false);
        // The tag in front of the text ties the match to the beginning of a message. The calls
        // that use log_.WaitFor directly pass bare text and need no such tie.
        return log_.WaitFor("[Pondrell Screen][Discovery] " + start, count);
    }
};

TEST_F(Advertising, OneRegistrationPerInterfaceWithTheSameRecordsUntilStop) {
    engine_.Start(Config("1a2b3c4d5e6f"));
    // Read straight after Start without waiting: the registrations are submitted before Start
    // returns.
    const auto active = dnsSd_->ActiveRegistrations();
    ASSERT_EQ(active.size(), 2u);
    const std::vector<std::pair<std::uint32_t, std::string>> expected = {{2, "fe80::2"}, {9, "fe80::9"}};
    for (std::size_t i = 0; i < active.size(); ++i) {
        const auto& request = active[i];
        EXPECT_EQ(request.interfaceIndex, expected[i].first);
        EXPECT_EQ(request.instance.instanceName, L"PondrellScreen-1a2b3c4d._pondrellscreen._tcp.local");
        EXPECT_EQ(request.instance.hostName, L"desk.local");
        EXPECT_EQ(request.instance.port, 15040);
        char text[64] = {};
        // The address is optional and is read as raw bytes below, so a request without one has to
        // end the test here.
        ASSERT_TRUE(request.instance.ip6Address);
        ::inet_ntop(AF_INET6, request.instance.ip6Address->data(), text, sizeof text);
        EXPECT_EQ(text, expected[i].second);
        ASSERT_EQ(request.instance.properties.size(), 6u);
        // The order of the entries is checked along with their values, since they are compared by
        // position. Width and height are the 2560x1440 of the started line, as decimal text.
        const std::vector<std::pair<std::wstring, std::wstring>> txt = {
            {L"id", L"1a2b3c4d5e6f"}, {L"name", L"Desk"}, {L"w", L"2560"}, {L"h", L"1440"}, {L"os", L"4"}, {L"dp", L"1"}};
        for (std::size_t k = 0; k < txt.size(); ++k) {
            EXPECT_EQ(request.instance.properties[k].key, txt[k].first);
            EXPECT_EQ(request.instance.properties[k].value, txt[k].second);
        }
    }
    // Completion is reported by a callback, so it has to be waited for. The submitted lines are
    // written during Start and can be read at once.
    EXPECT_TRUE(log_.WaitFor("DNS-SD Register completed interface=9 address=fe80::9 status=0"));
    EXPECT_EQ(DiscoveryLines(log_, "DNS-SD Register submitted"),
              (std::vector<std::string>{
                  "DNS-SD Register submitted interface=2 name=\"eth0\" address=fe80::2 status=9506",
                  "DNS-SD Register submitted interface=9 name=\"wlan0\" address=fe80::9 status=9506"}));
    EXPECT_EQ(DiscoveryLines(log_, "DNS-SD Browse submitted"),
              (std::vector<std::string>{
                  "DNS-SD Browse submitted type=_pondrellscreen._tcp.local interface=0 status=9506 (9506=pending)"}));

    engine_.Stop();
    // Stop withdraws what Start registered, one withdrawal per interface in the same order, and
    // nothing is left active when it returns.
    EXPECT_TRUE(dnsSd_->ActiveRegistrations().empty());
    EXPECT_EQ(DiscoveryLines(log_, "DNS-SD DeRegister submitted"),
              (std::vector<std::string>{"DNS-SD DeRegister submitted interface=2 address=fe80::2 status=9506",
                                        "DNS-SD DeRegister submitted interface=9 address=fe80::9 status=9506"}));
    // A run in which the callbacks succeed and the addresses stay the same must not restart its
    // registrations.
    EXPECT_EQ(log_.Count("DNS-SD registration restarting"), 0u);
}

// Each case starts from the same two registrations, gives the engine one reason to restart and
// checks the reason logged, the old and new signatures, and that both interfaces are withdrawn and
// registered again.
TEST_F(Advertising, RestartsWithTheirReasons) {
    const std::string oldSignature = "2=fe80::2;9=fe80::9;";
    const struct {
        const char* label;
        // First the status returned by the call, then the one given to its callback. {9506, 5} is
        // accepted and fails later, {87, 0} fails in the call itself, and nullopt leaves the
        // callback out.
        FakeDnsSd::RegisterScript script;
        // Runs after Start, since the change must meet live registrations. The missing callback is
        // noticed by moving the clock from 1000 to 1010; the scripted failures need no further
        // push.
        std::function<void(std::atomic<double>&, SharedAdapters&)> trigger;
        std::string reason;
        // Lists each interface with the address it is advertised at. Only the new address changes
        // it; the other restarts log the same signature twice.
        std::string newSignature;
    } cases[] = {
        {"failed status", {9506, 5}, [](std::atomic<double>&, SharedAdapters&) {}, "registration callback failed status=5", oldSignature},
        {"failed at once", {87, 0}, [](std::atomic<double>&, SharedAdapters&) {}, "registration callback failed status=87", oldSignature},
        {"no callback", {9506, std::nullopt}, [](std::atomic<double>& clock, SharedAdapters&) { clock = 1010.0; },
         "registration callback timed out", oldSignature},
        {"new address",
         {},
         [](std::atomic<double>&, SharedAdapters& adapters) {
             // Interface 2 now has two addresses, but the signature names one: 2001:db8::5 takes
             // the place of the link-local fe80::2.
             adapters.Update([](TestSupport::FakeAdapterSource& fake) { fake.AddAddress(2, "2001:db8::5"); });
         },
         "IPv6 interface signature changed", "2=2001:db8::5;9=fe80::9;"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.label);
        log_.Clear();
        // The timeout case leaves the clock at 1010, so every case sets it back before starting.
        clock_ = 1000.0;
        // Has to come before Start, which already submits the registrations that use the script.
        dnsSd_->ScriptRegister(item.script);
        engine_.Start(Config("1a2b3c4d5e6f"));
        item.trigger(clock_, *adapters_);
        ASSERT_TRUE(WaitForLine("DNS-SD registration restarting"));
        // Takes the first such line because a script that keeps failing can add more of them
        // before the log is read.
        EXPECT_EQ(DiscoveryLines(log_, "DNS-SD registration restarting").front(),
                  "DNS-SD registration restarting reason=" + item.reason + " oldSignature=\"" + oldSignature +
                      "\" newSignature=\"" + item.newSignature + "\"");
        // Withdrawn, then registered again on the new interfaces. A registration that keeps
        // failing restarts again at the worker's next pass, 3 s on, which a slow reader may see.
        ASSERT_TRUE(log_.WaitFor("DNS-SD Register submitted", 4));
        // One copy of the log is used for all that follows, so the iterators stay valid while the
        // worker goes on logging.
        const auto lines = DiscoveryLines(log_, "DNS-SD");
        const auto restarting = [](const std::string& line) {
            return line.rfind("DNS-SD registration restarting", 0) == 0;
        };
        const auto restart = std::find_if(lines.begin(), lines.end(), restarting);
        ASSERT_NE(restart, lines.end());
        // Cuts out the lines from the first restart up to the next one, or to the end if there is
        // none. Counting over the whole log would include the registrations of Start and those of
        // later restarts.
        const auto next = std::find_if(restart + 1, lines.end(), restarting);
        const auto count = [&](const std::string& start) {
            const auto starts = [&](const std::string& line) { return line.rfind(start, 0) == 0; };
            return std::count_if(restart, next, starts);
        };
        // Two each, one per interface, also where the registration had failed: a restart withdraws
        // both before it submits both.
        EXPECT_EQ(count("DNS-SD DeRegister submitted"), 2);
        EXPECT_EQ(count("DNS-SD Register submitted"), 2);
        // Stopped first, so that putting the script and the addresses back is not itself seen as a
        // change by a running worker. Cutting the list to two drops the address added by the last
        // case and changes nothing after the others.
        engine_.Stop();
        dnsSd_->ScriptRegister({});
        adapters_->Update([](TestSupport::FakeAdapterSource& fake) { fake.addresses.resize(2); });
    }
}

TEST_F(Advertising, WaitsForAnAddressAndDropsARecordThatCannotBeFormed) {
    // The waiting line is logged once per process: an earlier test here may have logged it.
    LogDiscoveryOnce("register-no-ipv6", "test: forget the waiting line");
    // The interfaces stay and only their addresses go, so nothing can be advertised, yet the
    // engine must start and keep waiting.
    adapters_->Update([](TestSupport::FakeAdapterSource& fake) { fake.addresses.clear(); });
    engine_.Start(Config("wait0001"));
    EXPECT_EQ(DiscoveryLines(log_, "DNS-SD registration waiting"),
              (std::vector<std::string>{"DNS-SD registration waiting for a preferred IPv6 address"}));
    EXPECT_TRUE(dnsSd_->ActiveRegistrations().empty());
    // Only eth0 gets an address back, so a single registration is expected, for interface 2.
    adapters_->Update([](TestSupport::FakeAdapterSource& fake) { fake.AddAddress(2, "fe80::2"); });
    ASSERT_TRUE(WaitForLine("DNS-SD Register submitted interface=2"));
    // The first address after none goes through the same path as a changed one, with an empty old
    // signature.
    EXPECT_EQ(DiscoveryLines(log_, "DNS-SD registration restarting").front(),
              "DNS-SD registration restarting reason=IPv6 interface signature changed oldSignature=\"\" "
              "newSignature=\"2=fe80::2;\"");
    engine_.Stop();

    // A display name too long for a TXT string: nothing registered, and the next check
    // restarts because the counts differ.
    BonjourDiscoveryConfig config = Config("long0001");
    // A TXT string has a one-byte length and so holds at most 255 bytes; 300 characters exceed
    // that even before the key is added.
    config.name = std::string(300, 'n');
    // Drops the lines of the first half, which would otherwise satisfy the wait for a restart at
    // the end.
    log_.Clear();
    engine_.Start(config);
    // The worker may already have restarted and failed again; every attempt logs the same line.
    const auto failed = DiscoveryLines(log_, "DNS-SD Register preparation failed");
    ASSERT_FALSE(failed.empty());
    for (const std::string& line : failed) {
        EXPECT_EQ(line, "DNS-SD Register preparation failed interface=2 name=\"eth0\" address=fe80::2");
    }
    EXPECT_TRUE(dnsSd_->ActiveRegistrations().empty());
    // The logged reason is the signature one although the address is still fe80::2, because the
    // same check also compares how many registrations there are.
    EXPECT_TRUE(WaitForLine("DNS-SD registration restarting reason=IPv6 interface signature changed"));
}

TEST_F(Advertising, UpdateDisplayRegistersTheNewSize) {
    engine_.Start(Config("disp0001"));
    // The new size has to be registered by the time the call returns, as the registrations are
    // read without waiting. Exactly two must be active, so the old ones are replaced and not added
    // to.
    engine_.UpdateDisplay(3840, 2160, 4);
    const auto active = dnsSd_->ActiveRegistrations();
    ASSERT_EQ(active.size(), 2u);
    // Entries 2 and 3 are w and h in the TXT order checked above; looking at one on each interface
    // shows that both were renewed.
    EXPECT_EQ(active[0].instance.properties[2].value, L"3840");
    EXPECT_EQ(active[1].instance.properties[3].value, L"2160");
}

// ---- Browsing and resolution ----

TEST_F(DiscoveryEngine, BrowsedPeerIsResolvedEnteredAndProbed) {
    const std::string id = UniqueProbeId("browse");
    probes_.Set("fe80::1", {true, 1.5, "fe80::9%2"});
    // The resolution is scripted before Start so that it is ready when the browse result asks for
    // it: accepted with 9506, then completed with status 0 and the peer's instance.
    dnsSd_->ScriptResolve(PeerName(id), {9506, 0, PeerInstance(id, "fe80::1", 2), {}});
    engine_.Start(Config("self0001"));
    // The second record is the engine's own service, which a browse also returns. It is counted as
    // self=1 and must not be resolved, leaving one peer change out of two records.
    dnsSd_->EmitBrowse(0, {PtrRecord(PeerName(id)), PtrRecord(L"PondrellScreen-self0001." + kType)});

    ASSERT_TRUE(listener_->WaitForCalls(2));  // the resolution, then the probe that passed
    const auto calls = listener_->Calls();
    ASSERT_EQ(calls[1].devices.size(), 1u);
    const DiscoveredDevice& device = calls[1].devices[0];
    EXPECT_EQ(device.id, id);
    EXPECT_TRUE(device.reachable);
    // The scope %2 comes from the interface in the resolved instance; the browse and the resolve
    // were both submitted for interface 0.
    EXPECT_EQ(EndpointText(device.selectedEndpoint), "[fe80::1%2]:15040");
    EXPECT_EQ(device.selectedEndpoint.localAddress, "fe80::9%2");
    EXPECT_EQ(device.lastSeenTime, 1000.0);
    EXPECT_TRUE(probes_.LastUsedProbeRequest());
    const std::string service = WideToUtf8(PeerName(id));
    EXPECT_EQ(DiscoveryLines(log_, "DNS-SD Browse records"),
              (std::vector<std::string>{"DNS-SD Browse records=2 ptr=2 self=1 peerChanges=1"}));
    EXPECT_EQ(DiscoveryLines(log_, "Windows DNS-SD peer received"),
              (std::vector<std::string>{"Windows DNS-SD peer received id=" + id + " name=\"Peer\" service=" +
                                        service + " endpoint=[fe80::1%2]:15040 resolution=1920x1080 osType=1 protocol=1"}));
    // Each step from the PTR record to the resolved address must be logged exactly once; a second
    // line would mean the peer was handled twice.
    for (const std::string& line : std::vector<std::string>{"DNS-SD PTR received service=" + service + " removed=0",
                                   "DNS-SD Resolve submitted service=" + service + " interface=0 status=9506",
                                   "DNS-SD Resolve completed service=" + service + " status=0 hasInstance=1",
                                   "DNS-SD resolved address id=" + id + " host=peer.local hasIPv6=1 interface=2 port=15040"}) {
        EXPECT_EQ(DiscoveryLines(log_, line).size(), 1u) << line;
    }

    // The goodbye removes it.
    dnsSd_->EmitBrowse(0, {PtrRecord(PeerName(id), 0)});
    ASSERT_TRUE(listener_->WaitForCalls(3));
    EXPECT_TRUE(listener_->Calls()[2].devices.empty());
    // Waited for, so the test does not depend on whether the line or the notification comes first.
    EXPECT_TRUE(log_.WaitFor("Windows DNS-SD peer removed id=" + id + " service=" + service));
}

// OnResolved is called directly on an engine that was not started, so the results can be read
// without waiting for a worker.
TEST_F(DiscoveryEngine, ResolvedAtANewAddressKeepsBothAndTheSelection) {
    const std::string id = UniqueProbeId("merge");
    ServiceInstance instance = PeerInstance(id, "fe80::a", 2);
    // Without a usable dp entry the peer is entered with protocol=0, as the received line shows.
    SetTxt(instance, L"dp", L"");
    engine_.OnResolved(instance, PeerName(id));
    instance.ip6Address->back() = 0x0b;  // fe80::b
    engine_.OnResolved(instance, PeerName(id));
    engine_.OnResolved(instance, PeerName(id));  // nothing new: no line, no notification

    const auto calls = listener_->Calls();
    // Three resolutions give two notifications: one for the new peer and one for its second
    // address.
    ASSERT_EQ(calls.size(), 2u);
    const DiscoveredDevice& device = calls[1].devices.at(0);
    ASSERT_EQ(device.endpoints.size(), 2u);
    EXPECT_EQ(device.endpoints[0].address, "fe80::a");
    EXPECT_EQ(device.endpoints[1].address, "fe80::b");
    EXPECT_EQ(device.selectedEndpoint.address, "fe80::a");
    EXPECT_EQ(device.endpoints[0].interfaceName, "");
    EXPECT_FALSE(probes_.LastUsedProbeRequest());  // "dp" missing: the legacy ping
    const auto lines = DiscoveryLines(log_, "Windows DNS-SD peer received id=" + id);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" endpoint=[fe80::a%2]:15040 resolution=1920x1080 osType=1 protocol=0"), std::string::npos);
    // The line reports the selected endpoint, not the newly resolved one, so it still says fe80::a
    // after fe80::b was added.
    EXPECT_NE(lines[1].find(" endpoint=[fe80::a%2]:15040 "), std::string::npos);

    // A resolution that clears a mark is news.
    engine_.MarkDeviceUnreachable(id, 5.0, "lost");
    engine_.OnResolved(instance, PeerName(id));
    // The mark is the third notification and the resolution the fourth, although that resolution
    // brings the same address as before.
    ASSERT_EQ(listener_->Calls().size(), 4u);
    EXPECT_EQ(listener_->Calls()[3].devices.at(0).unreachableUntil, 0.0);
    EXPECT_TRUE(listener_->Calls()[3].devices.at(0).unreachableReason.empty());
}

// Each row spoils one thing in an otherwise valid peer. None may be entered, reported to the
// listener or probed.
TEST_F(DiscoveryEngine, InvalidPeersAreIgnored) {
    engine_.Start(Config("self0002"));
    const struct {
        const char* label;
        std::wstring key;
        std::wstring value;
        bool noAddress;
        // The dimensions in these lines show how the text was read. 1920x gives width=0 and not
        // 1920, so a number counts only if the whole text is one; -1 gives 0 as well, while the
        // system value 5 is kept and refused.
        std::string line;  // beginning of the expected line; empty: silence
    } cases[] = {
        {"no id", L"id", L"", false, "DNS-SD peer ignored: missing TXT id service="},
        {"own id", L"id", L"self0002", false, ""},
        {"width with a letter", L"w", L"1920x", false, "endpoints=1 width=0 height=1080 os=1"},
        {"empty height", L"h", L"", false, "endpoints=1 width=1920 height=0 os=1"},
        {"negative width", L"w", L"-1", false, "endpoints=1 width=0 height=1080 os=1"},
        {"unknown system", L"os", L"5", false, "endpoints=1 width=1920 height=1080 os=5"},
        {"no address", L"name", L"Peer", true, "endpoints=0 width=1920 height=1080 os=1"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.label);
        log_.Clear();
        // A new id for each row keeps it from meeting anything remembered about an earlier one.
        const std::string id = UniqueProbeId("invalid");
        ServiceInstance instance = PeerInstance(id, "fe80::1", 2);
        SetTxt(instance, item.key, item.value);
        if (item.noAddress) instance.ip6Address.reset();
        engine_.OnResolved(instance, PeerName(id));
        const auto lines = DiscoveryLines(log_, "DNS-SD peer ignored");
        if (item.line.empty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find(item.line), std::string::npos) << lines[0];
        }
    }
    // Checked after all the rows, so a peer wrongly entered by any of them is caught here.
    EXPECT_TRUE(engine_.Devices().empty());
    EXPECT_TRUE(listener_->Calls().empty());
    EXPECT_EQ(probes_.Calls(), 0);
}

TEST_F(DiscoveryEngine, QueriedPeerWhoseResolveTimesOutIsCancelled) {
    const std::string id = UniqueProbeId("slow");
    // The resolve is accepted, but its completion is left out, so only the engine's own timeout
    // can end it.
    dnsSd_->ScriptResolve(PeerName(id), {9506, std::nullopt, std::nullopt, {}});
    Platform::Dnssd::QueryResult answer;
    answer.status = 0;
    answer.records = {PtrRecord(PeerName(id))};
    // The peer is found through the answer to a PTR query this time; no browse result is emitted.
    dnsSd_->ScriptQuery(kType, Platform::Dnssd::kRecordTypePtr, answer);
    BonjourDiscoveryConfig config = Config("self0003");
    config.resolveTimeoutSeconds = 0.01;  // used as 0.1 s
    engine_.Start(config);

    const std::string service = WideToUtf8(PeerName(id));
    // The completed line comes last, after the timeout and the cancel it causes. Once it is there,
    // the lines before it can be read without waiting.
    ASSERT_TRUE(log_.WaitFor("DNS-SD Resolve completed service=" + service));
    EXPECT_EQ(DiscoveryLines(log_, "DNS-SD Resolve timeout"),
              (std::vector<std::string>{"DNS-SD Resolve timeout service=" + service + " timeoutMs=100"}));
    // 1223 is the Windows code for a cancelled operation: the timeout cancels the request, which
    // then completes without an instance, and no device is entered.
    EXPECT_EQ(DiscoveryLines(log_, "DNS-SD Resolve completed"),
              (std::vector<std::string>{"DNS-SD Resolve completed service=" + service + " status=1223 hasInstance=0"}));
    EXPECT_EQ(DiscoveryLines(log_, "DNS-SD PTR query status=0").size(), 1u);
    EXPECT_TRUE(engine_.Devices().empty());
}

TEST_F(DiscoveryEngine, PendingQueueHoldsAtMost512Names) {
    engine_.Start(Config("self0004"));
    const std::string prefix = UniqueProbeId("queue");
    // 32 hosts with 16 names each: the queue is full, every host as full as any other.
    const auto host = [](int i) { return std::optional(TestSupport::Ipv6FromText("fd00::" + std::to_string(i / 16 + 1))); };
    std::vector<PtrChange> changes;
    // Sixteen names in a row share a host: 0 to 15 get fd00::1, and 496 to 511 get fd00::32.
    for (int i = 0; i < 512; ++i) {
        changes.push_back({PeerName(prefix + "-" + std::to_string(i)), false, host(i)});
    }
    // Both extra names come from the host of the first sixteen, which already has its even share,
    // so no other host has to give up a place for them.
    changes.push_back({PeerName(prefix + "-new"), false, host(0)});
    changes.push_back({PeerName(prefix + "-newer"), false, host(0)});
    // The withdrawal comes after the two extra names on purpose: the place it frees must not bring
    // back names that were already dropped.
    changes.push_back({PeerName(prefix + "-0"), true, host(0)});  // a pending name still updates
    // All 515 changes go in with one call. Several calls would let the worker take names out in
    // between, and the limit might not be reached.
    engine_.EnqueueServices(changes);

    // Every name but the one withdrawn is resolved, once; the two beyond the limit are not.
    engine_.WaitForResolutionsForTesting();
    std::vector<std::wstring> expected;
    // Begins at 1 because name 0 was withdrawn while pending, which leaves 511 names.
    for (int i = 1; i < 512; ++i) expected.push_back(PeerName(prefix + "-" + std::to_string(i)));
    auto asked = dnsSd_->ResolvesAsked();
    // The order of the resolves does not matter here. Comparing sorted lists still finds a name
    // that is missing, extra or asked for twice.
    std::sort(expected.begin(), expected.end());
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, expected);
    // The first name dropped is logged; the next ones are counted for the line a minute on.
    EXPECT_EQ(DiscoveryLines(log_, "DNS-SD pending service limit"),
              (std::vector<std::string>{"DNS-SD pending service limit reached capacity=512"}));
}

}  // namespace
}  // namespace Network
