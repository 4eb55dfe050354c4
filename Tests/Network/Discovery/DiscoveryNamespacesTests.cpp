// Discovery end to end: simulated hosts, each running the peer program with its own host
// name, advertise, find, resolve and probe each other over real mDNS, also while a third host
// floods the link with names or claims a listed device's id.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "Network/Discovery/BonjourDiscovery.h"
#include "Network/Discovery/DiscoveryEvent.h"
#include "Network/Discovery/DiscoveryHelpers.h"
#include "Network/Discovery/ReachabilityProbe.h"
#include "Support/Net/FakeDnsSd.h"
#include "Support/Net/NetNamespace.h"
#include "Support/Net/ScriptedMdnsHost.h"

#ifndef NETWORK_PEER_PROGRAM
#error "NETWORK_PEER_PROGRAM must name the peer program"
#endif

namespace {

using namespace std::chrono_literals;
using TestSupport::NetNamespace;

const char* PeerProgram() {
    static const std::string folder = [] {
        char path[] = "/tmp/pondrell-discovery-XXXXXX";
        const char* made = ::mkdtemp(path);
        return std::string(made != nullptr ? made : "/tmp");
    }();
    ::setenv("XDG_STATE_HOME", folder.c_str(), 1);  // the peers' log files stay out of the user's folders
    return NETWORK_PEER_PROGRAM;
}

// One device of a "devices" line.
struct Device {
    std::string id;
    bool reachable = false;
    std::string endpoint;
    std::string localAddress;
};

std::vector<Device> ParseDevices(const std::string& line) {
    std::vector<Device> devices;
    std::istringstream words(line.substr(std::string("devices").size()));
    std::string word;
    while (words >> word) {
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (int i = 0; i < 3; ++i) {
            const auto comma = word.find(',', start);
            fields.push_back(word.substr(start, comma - start));
            start = comma == std::string::npos ? word.size() : comma + 1;
        }
        devices.push_back({fields[0], fields[1] == "1", fields[2], word.substr(start)});
    }
    return devices;
}

class Peer {
public:
    Peer(const NetNamespace& ns, const std::string& id, const std::string& hostName)
        : id_(id), process_(ns.Spawn({PeerProgram(), id}, hostName)) {
        const auto ready = Next([](const std::string& line) { return line.rfind("ready ", 0) == 0; }, 10s);
        if (ready) std::sscanf(ready->c_str(), "ready tcp=%hu", &port_);
    }

    const std::string& Id() const { return id_; }
    std::uint16_t Port() const { return port_; }
    void Send(const std::string& command) { process_.Write(command + "\n"); }

    // The next output line that satisfies the predicate, reading on from the last match;
    // nothing when the time runs out first.
    std::optional<std::string> Next(const std::function<bool(const std::string&)>& wanted,
                                    std::chrono::milliseconds timeout = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left <= 0ms) return std::nullopt;
            const auto line = process_.ReadLine(left);
            if (!line) return std::nullopt;
            if (line->rfind("log ", 0) == 0) logLines_.push_back(*line);
            if (wanted(*line)) return line;
        }
    }
    std::optional<std::string> NextLog(const std::string& start, std::chrono::milliseconds timeout = 20s) {
        const std::string prefix = "log [Pondrell Screen][Discovery] " + start;
        return Next([&](const std::string& line) { return line.rfind(prefix, 0) == 0; }, timeout);
    }
    // The next device list in which the predicate holds.
    std::optional<std::vector<Device>> NextDevices(const std::function<bool(const std::vector<Device>&)>& wanted,
                                                   std::chrono::milliseconds timeout = 20s) {
        const auto line = Next(
            [&](const std::string& text) { return text.rfind("devices", 0) == 0 && wanted(ParseDevices(text)); },
            timeout);
        if (!line) return std::nullopt;
        return ParseDevices(*line);
    }

    TestSupport::ChildProcess& Process() { return process_; }

    // Discovery lines read so far that begin with `start`.
    std::size_t LogCount(const std::string& start) const {
        const std::string prefix = "log [Pondrell Screen][Discovery] " + start;
        return static_cast<std::size_t>(std::count_if(logLines_.begin(), logLines_.end(), [&](const std::string& line) {
            return line.rfind(prefix, 0) == 0;
        }));
    }
    std::size_t LogCount() const { return logLines_.size(); }
    std::string Tail() const {
        std::string text;
        for (std::size_t i = logLines_.size() > 40 ? logLines_.size() - 40 : 0; i < logLines_.size(); ++i) {
            text += logLines_[i] + "\n";
        }
        return text;
    }

private:
    std::vector<std::string> logLines_;
    std::string id_;
    TestSupport::ChildProcess process_;
    std::uint16_t port_ = 0;
};

const Device* Find(const std::vector<Device>& devices, const std::string& id) {
    for (const auto& device : devices) {
        if (device.id == id) return &device;
    }
    return nullptr;
}

TEST(DiscoveryNamespaces, PeersFindResolveAndProbeEachOtherAndSeeTheGoodbye) {
    PONDRELL_REQUIRE_NETNS();
    const TestSupport::LinkedHosts hosts;

    Peer peerA(hosts.a, "a0a0a0a01111222233334444aaaa0001", "hosta");
    Peer peerB(hosts.b, "b0b0b0b01111222233334444bbbb0002", "hostb");
    ASSERT_NE(peerA.Port(), 0);
    ASSERT_NE(peerB.Port(), 0);
    peerA.Send("discover");
    peerB.Send("discover");

    // Each finds the other, reachable, at the other's link-local address scoped to its own
    // link, reached from its own link-local address.
    struct Side {
        Peer& self;
        Peer& other;
        std::string otherAddress;
        std::uint32_t ownIndex;
        std::string ownAddress;
    };
    for (Side side : {Side{peerA, peerB, hosts.addressB, hosts.indexA, hosts.addressA},
                      Side{peerB, peerA, hosts.addressA, hosts.indexB, hosts.addressB}}) {
        SCOPED_TRACE(side.self.Id());
        const auto devices = side.self.NextDevices([&](const std::vector<Device>& list) {
            const Device* other = Find(list, side.other.Id());
            return other != nullptr && other->reachable;
        });
        ASSERT_TRUE(devices) << "the other peer never became reachable";
        const Device* other = Find(*devices, side.other.Id());
        EXPECT_EQ(devices->size(), 1u);
        EXPECT_EQ(other->endpoint, "[" + side.otherAddress + "%" + std::to_string(side.ownIndex) +
                                       "]:" + std::to_string(side.other.Port()));
        EXPECT_EQ(other->localAddress, side.ownAddress + "%" + std::to_string(side.ownIndex));
    }

    // A new global address changes A's preferred address: its registrations start again.
    hosts.a.Ip({"addr", "add", "2001:db8::5/64", "dev", "va", "nodad"});
    const auto restart = peerA.NextLog("DNS-SD registration restarting ");
    ASSERT_TRUE(restart);
    EXPECT_EQ(*restart, "log [Pondrell Screen][Discovery] DNS-SD registration restarting reason=IPv6 interface "
                        "signature changed oldSignature=\"" + std::to_string(hosts.indexA) + "=" + hosts.addressA +
                            ";\" newSignature=\"" + std::to_string(hosts.indexA) + "=2001:db8::5;\"");
    const std::string where = "interface=" + std::to_string(hosts.indexA);
    EXPECT_TRUE(peerA.NextLog("DNS-SD Register submitted " + where + " name=\"va\" address=2001:db8::5 status=9506"));
    EXPECT_TRUE(peerA.NextLog("DNS-SD Register completed " + where + " address=2001:db8::5 status=0"));

    // B stops: its goodbye removes it from A's list.
    peerB.Send("undiscover");
    const auto stopped = peerB.Next([](const std::string& line) { return line.rfind("undiscovered", 0) == 0; });
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(peerA.NextLog("Windows DNS-SD peer removed id=" + peerB.Id() + " service="));
    EXPECT_TRUE(peerA.NextDevices([&](const std::vector<Device>& list) { return Find(list, peerB.Id()) == nullptr; }));

    for (Peer* peer : {&peerA, &peerB}) {
        peer->Send("quit");
        EXPECT_TRUE(peer->Next([](const std::string& line) { return line == "stopped"; }));
        EXPECT_EQ(peer->Process().Wait(10s), 0);
    }
}

// How long Refresh and Stop hold their caller while a peer's SYNs vanish (its address is
// routed into a dummy link): reported, not asserted. Refresh only queues its probes.
TEST(DiscoveryNamespaces, RefreshAndStopWhileProbesGoUnanswered) {
    PONDRELL_REQUIRE_NETNS();
    NetNamespace host;
    host.AddDummy("dum0");
    host.AddAddress("dum0", "2001:db8:9::1/64");
    const std::uint32_t index = host.IndexOf("dum0");

    const std::wstring name = L"PondrellScreen-silent01._pondrellscreen._tcp.local";
    Platform::Dnssd::ServiceInstance instance;
    instance.instanceName = name;
    instance.hostName = L"silent.local";
    instance.ip6Address = Platform::Dnssd::Ipv6Address{0x20, 0x01, 0x0d, 0xb8, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
    instance.port = 15040;
    instance.interfaceIndex = index;
    instance.properties = {{L"id", L"silent01"}, {L"name", L"Silent"}, {L"w", L"1920"},
                           {L"h", L"1080"},       {L"os", L"4"},        {L"dp", L"1"}};
    auto dnsSd = std::make_shared<TestSupport::FakeDnsSd>();
    dnsSd->ScriptResolve(name, {9506, 0, instance, {}});
    Platform::Dnssd::DnsRecord ptr;
    ptr.owner = L"_pondrellscreen._tcp.local";
    ptr.type = Platform::Dnssd::kRecordTypePtr;
    ptr.ttl = 120;
    ptr.ptrTarget = name;

    std::atomic<int> probes{0};
    Network::DiscoveryEvent probing;
    Network::DiscoveryDependencies dependencies;
    dependencies.dnsSd = dnsSd;
    dependencies.dnsHostName = [] { return std::string("meter"); };
    dependencies.probeTarget = [&](Network::NetworkEndpoint& endpoint, const std::string& id, bool request,
                                   double timeout, double& roundTripMs) {
        ++probes;
        probing.Set();
        return Network::ProbeTarget(endpoint, id, request, timeout, roundTripMs);
    };
    Network::BonjourDiscoveryConfig config;
    config.id = "meter001";
    config.width = 1920;
    config.height = 1080;

    const auto [refreshMs, stopMs, devices] = host.Run([&] {
        Network::BonjourDiscovery discovery(dependencies);
        discovery.Start(config);
        dnsSd->EmitBrowse(0, {ptr});
        EXPECT_TRUE(probing.Wait(10s));  // the forced pass after the resolution has begun
        // The probe may begin before the listing that follows its resolution is published.
        for (const auto listed = std::chrono::steady_clock::now() + 10s;
             discovery.Devices().empty() && std::chrono::steady_clock::now() < listed;) {
            std::this_thread::sleep_for(10ms);
        }

        auto start = std::chrono::steady_clock::now();
        discovery.Refresh("measure", true);
        const auto refresh = std::chrono::steady_clock::now() - start;
        const auto seen = discovery.Devices();

        probing.Reset();
        dnsSd->EmitBrowse(0, {ptr});
        EXPECT_TRUE(probing.Wait(10s));
        start = std::chrono::steady_clock::now();
        discovery.Stop();
        const auto stop = std::chrono::steady_clock::now() - start;
        return std::make_tuple(std::chrono::duration<double, std::milli>(refresh).count(),
                               std::chrono::duration<double, std::milli>(stop).count(), seen);
    });
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_FALSE(devices[0].reachable);
    // The refresh finds the device's probe still running and queues no second one beside it.
    EXPECT_GE(probes.load(), 2);
    std::cout << "Refresh held its caller " << refreshMs << " ms, Stop " << stopMs
              << " ms (probe time-out 1000 ms, one silent candidate)\n";
    ::testing::Test::RecordProperty("refreshMs", std::to_string(refreshMs));
    ::testing::Test::RecordProperty("stopMs", std::to_string(stopMs));
}

// A third host on a second link of the observer floods it with names that never resolve: 500
// new names a second from sixteen of its addresses. A real peer that starts once the
// observer's queue of names is full and its first names have timed out is still listed,
// reachable, within 10 s, and the flood's lines in the observer's log stay few.
TEST(DiscoveryNamespaces, AFloodOfNamesThatNeverResolveHidesNoPeer) {
    PONDRELL_REQUIRE_NETNS();
    const TestSupport::LinkedHosts hosts;
    NetNamespace flooder;
    TestSupport::ConnectVeth(hosts.a, "vc", flooder, "fl0");
    std::vector<std::string> sources;
    for (int i = 1; i <= 16; ++i) {
        sources.push_back("fd44::" + std::to_string(i));
        flooder.AddAddress("fl0", sources.back() + "/64");
    }
    TestSupport::ScriptedMdnsHost flood(flooder, "fl0");

    Peer observer(hosts.a, "a0a0a0a01111222233334444aaaa0011", "hosta");
    ASSERT_NE(observer.Port(), 0);
    observer.Send("discover");
    ASSERT_TRUE(observer.NextLog("DNS-SD Browse submitted"));

    std::atomic<bool> stop{false};
    std::thread flooding([&] {
        unsigned sent = 0;
        auto next = std::chrono::steady_clock::now();
        while (!stop) {
            for (int i = 0; i < 10; ++i, ++sent) {  // ten names every 20 ms
                char name[64];
                std::snprintf(name, sizeof name, "PondrellScreen-%08x._pondrellscreen._tcp.local", 0xf1000000u + sent);
                flood.AnnouncePointers({name}, sources[sent % sources.size()]);
            }
            next += 20ms;
            std::this_thread::sleep_until(next);
        }
    });
    struct Join {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Join() {
            stop = true;
            thread.join();
        }
    } join{stop, flooding};

    // The flood fills the observer's queue of names, and its first names have timed out.
    ASSERT_TRUE(observer.NextLog("DNS-SD pending service limit reached", 60s));
    ASSERT_TRUE(observer.NextLog("DNS-SD Resolve timeout", 60s));

    Peer real(hosts.b, "b0b0b0b01111222233334444bbbb0012", "hostb");
    ASSERT_NE(real.Port(), 0);
    real.Send("discover");
    const auto announced = std::chrono::steady_clock::now();
    const auto listed = observer.NextDevices(
        [&](const std::vector<Device>& list) {
            const Device* device = Find(list, real.Id());
            return device != nullptr && device->reachable;
        },
        10s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - announced).count();
    stop = true;
    ASSERT_TRUE(listed) << "the real peer was not listed within 10 s of its start under the flood";
    std::printf("[ figure   ] real peer listed %.2f s after it started discovery, under 500 names a second; "
                "%zu discovery lines read from the observer\n",
                seconds, observer.LogCount());
    for (const char* start : {"DNS-SD PTR received", "DNS-SD Resolve submitted", "DNS-SD Resolve timeout",
                              "DNS-SD Resolve completed"}) {
        EXPECT_LE(observer.LogCount(start), Network::kDiscoveryLineBurst) << start;
    }
    for (Peer* peer : {&observer, &real}) {
        peer->Send("quit");
        EXPECT_TRUE(peer->Next([](const std::string& line) { return line == "stopped"; }));
    }
}

// The observer lists a real peer, which then stops answering (SIGSTOP); the observer's
// discovery starts again, as after every share, and another host announces the peer's id from
// its own address. While the peer's records live (120 s, counted from the restart; the
// observer's clock is moved on instead of waiting), the claim is a conflict and the peer, heard
// again, is listed again; once they have ended, the claim is listed.
TEST(DiscoveryNamespaces, AListedIdIsHeldWhileItsOwnersRecordsLiveAndNoLonger) {
    PONDRELL_REQUIRE_NETNS();
    const TestSupport::LinkedHosts hosts;
    NetNamespace claimHost;
    TestSupport::ConnectVeth(hosts.a, "vc", claimHost, "cl0");
    claimHost.AddAddress("cl0", "fd45::12/64");
    TestSupport::ScriptedMdnsHost claimer(claimHost, "cl0");

    Peer observer(hosts.a, "a0a0a0a01111222233334444aaaa0021", "hosta");
    Peer owner(hosts.b, "b0b0b0b01111222233334444bbbb0022", "hostb");
    ASSERT_NE(observer.Port(), 0);
    ASSERT_NE(owner.Port(), 0);
    observer.Send("discover");
    owner.Send("discover");
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{owner.Process().Pid()};

    const auto listedAt = [&](const std::string& address) {
        return [&owner, address](const std::vector<Device>& list) {
            const Device* device = Find(list, owner.Id());
            return device != nullptr && device->reachable && device->endpoint.find(address) != std::string::npos;
        };
    };
    const struct {
        const char* label;
        int advanceSeconds;
        bool claimListed;
    } rounds[] = {
        {"the owner silent past a minute", 70, false},
        {"the owner's records ended", 200, true},
    };
    for (const auto& round : rounds) {
        SCOPED_TRACE(round.label);
        ASSERT_TRUE(observer.NextDevices(listedAt(hosts.addressB), 30s)) << "the owner was not listed";
        ASSERT_EQ(::kill(owner.Process().Pid(), SIGSTOP), 0);
        observer.Send("undiscover");
        ASSERT_TRUE(observer.Next([](const std::string& line) { return line.rfind("undiscovered", 0) == 0; }));
        observer.Send("discover");
        ASSERT_TRUE(observer.Next([](const std::string& line) { return line == "discovering"; }));
        observer.Send("clock " + std::to_string(round.advanceSeconds));
        ASSERT_TRUE(observer.Next([](const std::string& line) { return line == "clock advanced"; }));

        claimer.Add({{"PondrellScreen-c1a1e000._pondrellscreen._tcp.local", "claim.local", "fd45::12", 15040,
                      {{"id", owner.Id()}, {"name", "Claim"}, {"w", "1920"}, {"h", "1080"}, {"os", "4"}, {"dp", "1"}}}});
        const std::string conflict = "log [Pondrell Screen][Discovery] Windows DNS-SD peer conflict ignored id=" +
                                     owner.Id();
        const auto seen = observer.Next(
            [&](const std::string& line) {
                if (line.rfind(conflict, 0) == 0) return true;
                if (line.rfind("devices", 0) != 0) return false;
                const std::vector<Device> devices = ParseDevices(line);
                const Device* device = Find(devices, owner.Id());
                return device != nullptr && device->endpoint.find("fd45::12") != std::string::npos;
            },
            30s);
        ASSERT_TRUE(seen) << "neither the conflict nor the claim came\n" << observer.Tail();
        EXPECT_EQ(seen->rfind("devices", 0) == 0, round.claimListed) << *seen;
        claimer.Silence();
        ASSERT_EQ(::kill(owner.Process().Pid(), SIGCONT), 0);
    }
    for (Peer* peer : {&observer, &owner}) {
        peer->Send("quit");
        EXPECT_TRUE(peer->Next([](const std::string& line) { return line == "stopped"; }));
    }
}

// A third host announces a device's id from its own address before the device does, with
// records that live 5 s, three times in a second, and then falls silent. Its records end, and
// with them its hold: the real device, announced 6 s later, is listed within 20 s. Meanwhile
// a host whose records live only 4 s but who keeps answering keeps its listing, and its id
// against a fourth host that claims it; the real device's goodbye removes it long before its
// records (120 s) would end.
TEST(DiscoveryNamespaces, ASilentHostsHoldOnAnIdEndsWithItsRecords) {
    PONDRELL_REQUIRE_NETNS();
    const TestSupport::LinkedHosts hosts;
    NetNamespace others;
    TestSupport::ConnectVeth(hosts.a, "vc", others, "ot0");
    for (const char* address : {"fd46::12/64", "fd46::21/64", "fd46::22/64"})
        others.AddAddress("ot0", address);
    using Scripted = TestSupport::ScriptedMdnsHost;
    Scripted squatter(others, "ot0");
    Scripted live(others, "ot0");
    Scripted claimer(others, "ot0");

    Peer observer(hosts.a, "a0a0a0a01111222233334444aaaa0031", "hosta");
    Peer real(hosts.b, "b0b0b0b01111222233334444bbbb0032", "hostb");
    ASSERT_NE(observer.Port(), 0);
    ASSERT_NE(real.Port(), 0);
    observer.Send("discover");
    ASSERT_TRUE(observer.NextLog("DNS-SD Browse submitted"));

    const auto txt = [](const std::string& id, const std::string& name) {
        return std::vector<std::pair<std::string, std::string>>{{"id", id},    {"name", name}, {"w", "1920"},
                                                                {"h", "1080"}, {"os", "4"},    {"dp", "1"}};
    };
    const std::string liveId = "11e0000011112222333344445555aaaa";
    constexpr std::uint32_t kLiveTtl = 4;
    const Scripted::Instance liveDevice{"PondrellScreen-11e00000._pondrellscreen._tcp.local",
                                        "live.local",
                                        "fd46::21",
                                        15040,
                                        txt(liveId, "Live"),
                                        Scripted::AllTtls(kLiveTtl)};
    live.Add({liveDevice});
    // Under the real device's own instance name, as a copy of its announcement would be.
    const Scripted::Instance squat{"PondrellScreen-" + real.Id().substr(0, 8) + "._pondrellscreen._tcp.local",
                                   "squat.local",
                                   "fd46::12",
                                   15040,
                                   txt(real.Id(), "Squat"),
                                   Scripted::AllTtls(5)};
    squatter.AnnounceUnanswered(squat, 3, 450ms);
    const auto squatted = std::chrono::steady_clock::now();

    // Every list from the live device's first on holds it, at its own address.
    std::optional<std::chrono::steady_clock::time_point> liveListed;
    std::vector<std::string> liveMissing;
    const auto watch = [&](const std::string& line) {
        if (line.rfind("devices", 0) != 0) return;
        const std::vector<Device> devices = ParseDevices(line);
        const Device* device = Find(devices, liveId);
        if (device != nullptr && !liveListed) liveListed = std::chrono::steady_clock::now();
        if (liveListed && (device == nullptr || device->endpoint.find("fd46::21") == std::string::npos)) {
            liveMissing.push_back(line);
        }
    };
    const auto until = [&](const std::function<bool(const std::string&)>& wanted) {
        return [&, wanted](const std::string& line) {
            watch(line);
            return wanted(line);
        };
    };
    const auto listedAt = [](const std::string& id, const std::string& address) {
        return [id, address](const std::string& line) {
            if (line.rfind("devices", 0) != 0) return false;
            const std::vector<Device> devices = ParseDevices(line);
            const Device* device = Find(devices, id);
            return device != nullptr && device->endpoint.find(address) != std::string::npos;
        };
    };
    ASSERT_TRUE(observer.Next(until(listedAt(real.Id(), "fd46::12")), 20s)) << "the squat was not listed\n"
                                                                            << observer.Tail();
    ASSERT_TRUE(observer.Next(until(listedAt(liveId, "fd46::21")), 20s)) << "the live device was not listed\n"
                                                                         << observer.Tail();
    claimer.Add({{"PondrellScreen-c1a1e000._pondrellscreen._tcp.local", "claim.local", "fd46::22", 15040,
                  txt(liveId, "Claim"), Scripted::AllTtls(kLiveTtl)}});

    std::this_thread::sleep_until(squatted + 6s);
    real.Send("discover");
    const auto announced = std::chrono::steady_clock::now();
    const auto realListed =
        observer.Next(until([&](const std::string& line) {
                          if (line.rfind("devices", 0) != 0) return false;
                          const std::vector<Device> devices = ParseDevices(line);
                          const Device* device = Find(devices, real.Id());
                          return device != nullptr && device->reachable &&
                                 device->endpoint.find(hosts.addressB) != std::string::npos;
                      }),
                      20s);
    ASSERT_TRUE(realListed) << "the real device was not listed within 20 s of its announcement\n"
                            << observer.Tail();
    std::printf(
        "[ figure   ] real device listed %.2f s after it was announced, %.2f s after the squat began\n",
        std::chrono::duration<double>(std::chrono::steady_clock::now() - announced).count(),
        std::chrono::duration<double>(std::chrono::steady_clock::now() - squatted).count());
    EXPECT_EQ(observer.LogCount("Windows DNS-SD peer removed id=" + real.Id()), 1u);

    // The live device is watched for three lifetimes of its records from its listing.
    ASSERT_TRUE(liveListed);
    const auto watched = *liveListed + 3 * std::chrono::seconds(kLiveTtl);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(watched - std::chrono::steady_clock::now());
    if (left > 0ms) observer.Next(until([](const std::string&) { return false; }), left);
    EXPECT_TRUE(liveMissing.empty()) << liveMissing.front();
    EXPECT_EQ(observer.LogCount("Windows DNS-SD peer removed id=" + liveId), 0u);
    EXPECT_EQ(observer.LogCount("Windows DNS-SD peer conflict ignored id=" + liveId), 1u) << observer.Tail();

    // The real device's goodbye removes it at once: its records would live 120 s.
    real.Send("undiscover");
    ASSERT_TRUE(real.Next([](const std::string& line) { return line.rfind("undiscovered", 0) == 0; }));
    EXPECT_TRUE(observer.Next(until([&](const std::string& line) {
                                  return line.rfind("devices", 0) == 0 &&
                                         Find(ParseDevices(line), real.Id()) == nullptr;
                              }),
                              30s));
    EXPECT_TRUE(liveMissing.empty()) << liveMissing.front();
    for (Peer* peer : {&observer, &real}) {
        peer->Send("quit");
        EXPECT_TRUE(peer->Next([](const std::string& line) { return line == "stopped"; }));
    }
}

}  // namespace
