// Discovery end to end: two simulated hosts, each running the peer program with its own
// host name, advertise, find, resolve and probe each other over real mDNS.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "Network/Discovery/BonjourDiscovery.h"
#include "Network/Discovery/DiscoveryEvent.h"
#include "Network/Discovery/ReachabilityProbe.h"
#include "Support/Net/FakeDnsSd.h"
#include "Support/Net/NetNamespace.h"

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

private:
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

}  // namespace
