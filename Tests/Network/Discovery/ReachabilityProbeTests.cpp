// The reachability probe on loopback and in choosing the fastest candidate.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "DiscoveryLog.h"
#include "FakeProbeResponder.h"
#include "Network/Discovery/ReachabilityProbe.h"
#include "Support/LogCapture.h"
#include "Support/Net/NetNamespace.h"

namespace Network {
namespace {

using Behaviour = FakeProbeResponder::Behaviour;
using namespace std::chrono_literals;

NetworkEndpoint Loopback(std::uint16_t port) {
    NetworkEndpoint endpoint;
    endpoint.address = "::1";
    endpoint.port = port;
    return endpoint;
}

// Uses the steady clock, so a change of the system time cannot disturb the bounds checked below.
double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A candidate replaces the best one only with a strictly lower time: {2.0, 2.0} keeps index 0, and
// {-1, 5.0, 4.0} passes over the failure, takes 5.0 and then 4.0, index 2. With no candidate, or
// only failing ones, the result is false.
TEST(ProbeDevice, KeepsLowestRoundTripAndTheEarlierOnATie) {
    const struct {
        const char* what;
        std::vector<double> roundTrips;  // negative: the candidate fails
        int expected;                    // index of the selected candidate, -1 for none
    } cases[] = {
        {"second faster", {3.2, 1.1}, 1}, {"equal", {2.0, 2.0}, 0}, {"first fails", {-1, 5.0, 4.0}, 2},
        {"all fail", {-1, -1}, -1},       {"none", {}, -1},
    };
    for (const auto& c : cases) {
        std::vector<NetworkEndpoint> candidates;
        for (std::size_t i = 0; i < c.roundTrips.size(); ++i) {
            NetworkEndpoint candidate;
            candidate.address = "fe80::" + std::to_string(i + 1);
            candidates.push_back(candidate);
        }
        std::size_t probed = 0;
        auto probeOne = [&](NetworkEndpoint& candidate, double& roundTripMs) {
            // Takes the next time on each call, so the row's values line up with the candidates
            // only while ProbeDevice probes them in list order, once each.
            const double value = c.roundTrips[probed++];
            candidate.localAddress = "local-" + candidate.address;
            roundTripMs = value;
            return value >= 0;
        };
        NetworkEndpoint best;
        double bestRoundTrip = 0.0;
        const bool passed = ProbeDevice(candidates, probeOne, best, bestRoundTrip);
        // Every candidate is probed even after one has passed, since a later one may be faster.
        EXPECT_EQ(probed, c.roundTrips.size()) << c.what;
        EXPECT_EQ(passed, c.expected >= 0) << c.what;
        if (c.expected >= 0) {
            EXPECT_EQ(best.address, candidates[c.expected].address) << c.what;
            // The local address set during the probe must arrive with the winner, so the result
            // has to be the probed endpoint and not the caller's untouched entry.
            EXPECT_EQ(best.localAddress, "local-" + best.address) << c.what;
            EXPECT_EQ(bestRoundTrip, c.roundTrips[c.expected]) << c.what;
        }
        // The caller's list is left as it was.
        for (const auto& candidate : candidates) {
            EXPECT_TRUE(candidate.localAddress.empty()) << c.what;
        }
    }
}

// The same peer is probed with the probe request and then with the legacy ping. The responder
// serves one connection at a time, so a probe has to close its connection before the next one can
// be answered.
TEST(ReachabilityProbe, PassesAgainstAnsweringPeerOnLoopback) {
    FakeProbeResponder responder(Behaviour::Answer, "peer-id");
    for (const bool useProbeRequest : {true, false}) {
        NetworkEndpoint endpoint = Loopback(responder.Port());
        // Starts negative, so the check for at least 0 shows that the probe really wrote a time.
        double roundTripMs = -1.0;
        EXPECT_TRUE(ProbeTarget(endpoint, "peer-id", useProbeRequest, 1.0, roundTripMs)) << useProbeRequest;
        EXPECT_GE(roundTripMs, 0.0);
        EXPECT_EQ(endpoint.localAddress, "::1");
    }
    // A probe request for another id gets no answer.
    NetworkEndpoint endpoint = Loopback(responder.Port());
    double roundTripMs = 0.0;
    EXPECT_FALSE(ProbeTarget(endpoint, "someone-else", true, 0.2, roundTripMs));
    EXPECT_TRUE(endpoint.localAddress.empty());
}

// The peer accepts the connection and reads the request, so only the wait for the answer can fail.
// The log therefore shows the connection and the sending before the single failure line.
TEST(ReachabilityProbe, SilentPeerFailsAfterTheTimeoutWithReason) {
    FakeProbeResponder responder(Behaviour::Silent, "peer-id");
    TestSupport::LogCapture log;
    const std::string id = UniqueProbeId("silent-peer");
    NetworkEndpoint endpoint = Loopback(responder.Port());
    double roundTripMs = 0.0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ProbeTarget(endpoint, id, true, 0.2, roundTripMs));
    // The lower bound shows that the probe waited out its time and did not give up early.
    EXPECT_GE(SecondsSince(start), 0.2);
    const std::string port = std::to_string(responder.Port());
    EXPECT_EQ(DiscoveryLines(log), (std::vector<std::string>{
                                       "TCP Probe target id=" + id + " endpoint=[::1]:" + port,
                                       "TCP Probe connected id=" + id,
                                       "[Send][TCP] Discovery Probe Request id=" + id + " sent=1",
                                       "TCP Probe response validated=0 id=" + id +
                                           " reason=timeout, receive failure, or invalid response",
                                   }));
}

TEST(ReachabilityProbe, TimeoutBelowTheMinimumIsRaised) {
    FakeProbeResponder responder(Behaviour::Silent, "peer-id");
    NetworkEndpoint endpoint = Loopback(responder.Port());
    double roundTripMs = 0.0;
    const auto start = std::chrono::steady_clock::now();
    // Asks for 0.01 s, yet the probe must last at least 0.05 s. A result after the requested time
    // alone would fail the check below.
    EXPECT_FALSE(ProbeTarget(endpoint, "peer-id", false, 0.01, roundTripMs));
    EXPECT_GE(SecondsSince(start), 0.05);
}

TEST(ReachabilityProbe, WrongAnswersFail) {
    const struct {
        const char* what;
        Behaviour behaviour;
        bool useProbeRequest;
    } cases[] = {
        {"echo differing in one byte", Behaviour::CorruptEcho, false},
        {"answer announcing 277 bytes", Behaviour::OversizedAnswer, true},
        {"legacy answer announcing 277 bytes", Behaviour::OversizedAnswer, false},
    };
    for (const auto& c : cases) {
        // A new responder for each row, as its behaviour is fixed at construction.
        FakeProbeResponder responder(c.behaviour, "peer-id");
        NetworkEndpoint endpoint = Loopback(responder.Port());
        double roundTripMs = 0.0;
        const auto start = std::chrono::steady_clock::now();
        // A long time-out: these answers must be refused on sight, not by waiting.
        EXPECT_FALSE(ProbeTarget(endpoint, "peer-id", c.useProbeRequest, 10.0, roundTripMs)) << c.what;
        // Half the time-out given: a probe that waited for the missing 277 bytes would take the
        // full 10 s and fail here.
        EXPECT_LT(SecondsSince(start), 5.0) << c.what;
        EXPECT_TRUE(endpoint.localAddress.empty()) << c.what;
    }
}

// Discovery's stop ends a probe of a peer that does not answer, whether it came before the
// probe or while it waits for the answer; far below the probe's minute-long time-outs.
TEST(ReachabilityProbe, AStopEndsTheProbeAtOnce) {
    FakeProbeResponder responder(Behaviour::Silent, "peer-id");
    for (const bool stopFirst : {true, false}) {
        SCOPED_TRACE(stopFirst ? "stopped before" : "stopped while waiting");
        TestSupport::LogCapture log;
        const std::string id = UniqueProbeId("stopped-probe");
        std::stop_source stop;
        if (stopFirst) stop.request_stop();
        // Uses the log line of the sent request as the sign that the probe now waits for its
        // answer; a fixed sleep could fire before the connection is made. In the round stopped
        // beforehand it returns at once.
        std::thread stopper([&] {
            if (!stopFirst && log.WaitFor("[Send][TCP] Discovery Probe Request id=" + id + " sent=1", 1, 30s)) {
                stop.request_stop();
            }
        });
        NetworkEndpoint endpoint = Loopback(responder.Port());
        double roundTripMs = 0.0;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(ProbeTarget(endpoint, id, true, 60.0, roundTripMs, stop.get_token()));
        // Has no effect when a stop was already requested.
        stop.request_stop();
        // Joined inside the round because the thread refers to the round's log, id and stop
        // source.
        stopper.join();
        // Half of the 60 s time-out, so a probe that ignored the stop cannot pass.
        EXPECT_LT(SecondsSince(start), 30.0);
        EXPECT_TRUE(endpoint.localAddress.empty());
        // A stop requested beforehand must keep the probe from connecting at all, while the later
        // one finds exactly one connection made.
        EXPECT_EQ(DiscoveryLines(log, "TCP Probe connected").size(), stopFirst ? 0u : 1u);
    }
}

// Port 0 and an empty address are refused before the line that names the target is logged, so such
// candidates leave no trace in the log.
TEST(ReachabilityProbe, MissingAddressOrPortFailsAtOnceWithoutLog) {
    TestSupport::LogCapture log;
    NetworkEndpoint noPort = Loopback(0);
    NetworkEndpoint noAddress = Loopback(15040);
    noAddress.address.clear();
    double roundTripMs = 0.0;
    EXPECT_FALSE(ProbeTarget(noPort, "peer-id", true, 1.0, roundTripMs));
    EXPECT_FALSE(ProbeTarget(noAddress, "peer-id", true, 1.0, roundTripMs));
    EXPECT_TRUE(DiscoveryLines(log).empty());
}

TEST(ReachabilityProbeNetns, LinkLocalCandidateLeavesThroughItsInterface) {
    PONDRELL_REQUIRE_NETNS();
    TestSupport::NetNamespace prober;
    TestSupport::NetNamespace peer;
    TestSupport::ConnectVeth(prober, "vp", peer, "vq");
    const std::string peerAddress = peer.LinkLocalAddress("vq");
    // A new IPv6 address is tentative until the duplicate check ends and cannot be used before
    // that, so both sides have to be ready before the responder listens and the probe connects.
    ASSERT_TRUE(prober.WaitNoTentative());
    ASSERT_TRUE(peer.WaitNoTentative());
    // A socket belongs to the namespace of the thread that creates it, so the responder is built
    // inside the peer's and keeps listening there after Run returns. It binds to "::" because a
    // link-local address would need a scope for the bind.
    auto responder =
        peer.Run([] { return std::make_unique<FakeProbeResponder>(Behaviour::Answer, "peer-id", "::"); });

    // Taken on the prober's side: interface indexes belong to a namespace, and the peer's index
    // for its end would be of no use here.
    const std::uint32_t index = prober.IndexOf("vp");
    NetworkEndpoint endpoint;
    endpoint.address = peerAddress;
    endpoint.port = responder->Port();
    endpoint.scopeId = index;
    endpoint.interfaceName = "vp";
    double roundTripMs = 0.0;
    const bool passed = prober.Run([&] { return ProbeTarget(endpoint, "peer-id", true, 2.0, roundTripMs); });
    EXPECT_TRUE(passed);
    // The local address must end in the scope it left through; with index 3, for example, it ends
    // in "%3".
    const std::string suffix = "%" + std::to_string(index);
    EXPECT_EQ(endpoint.localAddress.rfind("fe80::", 0), 0u) << endpoint.localAddress;
    EXPECT_EQ(endpoint.localAddress.substr(endpoint.localAddress.size() - suffix.size()), suffix);
}

// A dummy interface drops whatever is sent through it. The /64 makes 2001:db8:5::2 look directly
// attached, so the connection attempt leaves and gets neither an answer nor a refusal, and only
// the time-out can end it.
TEST(ReachabilityProbeNetns, CandidateRoutedIntoNowhereTimesOut) {
    PONDRELL_REQUIRE_NETNS();
    TestSupport::NetNamespace prober;
    prober.AddDummy("blackhole");
    prober.AddAddress("blackhole", "2001:db8:5::1/64");
    ASSERT_TRUE(prober.WaitNoTentative());
    TestSupport::LogCapture log;
    const std::string id = UniqueProbeId("lost-peer");
    NetworkEndpoint endpoint;
    endpoint.address = "2001:db8:5::2";
    endpoint.port = 15040;
    double roundTripMs = 0.0;
    const auto start = std::chrono::steady_clock::now();
    const bool passed = prober.Run([&] { return ProbeTarget(endpoint, id, true, 0.3, roundTripMs); });
    EXPECT_FALSE(passed);
    EXPECT_GE(SecondsSince(start), 0.3);
    // The filter text also fits "TCP Probe connected", so a list holding just the failure line
    // shows that no connection was reported.
    EXPECT_EQ(DiscoveryLines(log, "TCP Probe connect"),
              (std::vector<std::string>{"TCP Probe connect failed id=" + id}));
}

}  // namespace
}  // namespace Network
