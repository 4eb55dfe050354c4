// Discovery's lines that other hosts cause at will pass one limit per kind: the first
// kDiscoveryLineBurst of a flood, then nothing until a minute has passed. Its own lines stay.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "DiscoveryEngineFixture.h"
#include "DiscoveryLog.h"

namespace Network {
namespace {

using namespace EngineTest;
using TestSupport::Ipv6FromText;

// Three times the burst, so a limit that fails to hold shows as a surplus of lines. It is an int
// to match the loop counters.
constexpr int kFlood = 3 * static_cast<int>(kDiscoveryLineBurst);

// Marks the instance as sent from its own address. RemovePeer is given a source as well, and the
// cases below depend on whether the two agree.
ServiceInstance From(const std::string& id, const std::string& address) {
    ServiceInstance instance = PeerInstance(id, address, 2);
    instance.source = Ipv6FromText(address);
    return instance;
}

TEST_F(DiscoveryEngine, FloodLinesArePassedPerKindUpToTheBurst) {
    using Engine = BonjourDiscovery::Impl;
    // No kind of line is checked in two cases, so what one case uses up of a limit cannot spoil
    // the count of another.
    const struct {
        const char* label;
        std::vector<std::string> starts;  // the kinds' lines, by their beginnings
        std::function<void(Engine&, const std::string& prefix)> flood;
    } cases[] = {
        {"devices announced",
         {"Windows DNS-SD peer received", "DNS-SD resolved address", "TCP Probe summary"},
         [](Engine& engine, const std::string& prefix) {
             for (int i = 0; i < kFlood; ++i) {
                 engine.OnResolved(From(prefix + std::to_string(i), "fd42::12"), PeerName(prefix + std::to_string(i)));
             }
             // Probe summaries are written as probes end, so the lines can be counted only after
             // the last one. No answer is scripted for the address, so the probes fail.
             engine.WaitForProbesForTesting();
         }},
        {"devices announced and withdrawn",
         {"Windows DNS-SD peer removed"},
         [](Engine& engine, const std::string& prefix) {
             for (int i = 0; i < kFlood; ++i) {
                 const std::string id = prefix + std::to_string(i);
                 engine.OnResolved(From(id, "fd42::12"), PeerName(id));
                 // The goodbye comes from the address that announced the peer, so it is accepted
                 // and the removal is logged.
                 engine.RemovePeer(PeerName(id), Ipv6FromText("fd42::12"));
             }
         }},
        {"listed ids claimed, goodbyes from elsewhere",
         {"Windows DNS-SD peer conflict ignored", "Windows DNS-SD peer goodbye ignored"},
         [](Engine& engine, const std::string& prefix) {
             for (int i = 0; i < kFlood; ++i) {
                 const std::string id = prefix + std::to_string(i);
                 engine.OnResolved(From(id, "fd42::11"), PeerName(id));
                 // The same id under another instance name and from another address is a conflict
                 // with the listed peer. The goodbye that follows names the listed peer but comes
                 // from the wrong address, so it is ignored.
                 engine.OnResolved(From(id, "fd42::12"), PeerName("other" + id));
                 engine.RemovePeer(PeerName(id), Ipv6FromText("fd42::12"));
             }
         }},
        {"names that never resolve",
         {"DNS-SD PTR received", "DNS-SD Resolve submitted", "DNS-SD Resolve completed"},
         [](Engine& engine, const std::string& prefix) {
             std::vector<PtrChange> changes;
             for (int i = 0; i < kFlood; ++i) {
                 // Spreads the names over sixteen senders: i = 0 gives fd43::1, i = 15 gives
                 // fd43::16, and i = 16 starts again at fd43::1.
                 changes.push_back({PeerName(prefix + std::to_string(i)), false,
                                    Ipv6FromText("fd43::" + std::to_string(i % 16 + 1))});
             }
             engine.EnqueueServices(changes);
             engine.WaitForResolutionsForTesting();
         }},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.label);
        // Drops the lines of the case before, so that each count below covers one case.
        log_.Clear();
        Engine engine(Dependencies());
        engine.Start(Config("self0030"));
        // A fresh prefix gives ids such as "flood-4-0" that the process-wide log memory has not
        // met; a known text would be dropped as a repeat and the count would fall short.
        item.flood(engine, UniqueProbeId("flood") + "-");
        for (const std::string& start : item.starts) {
            // Equality checks both sides: more lines mean the limit leaks, fewer mean it cuts in
            // too early.
            EXPECT_EQ(DiscoveryLines(log_, start).size(), kDiscoveryLineBurst) << start;
        }
        // Its own lines are never held back.
        engine.Stop();
        EXPECT_EQ(DiscoveryLines(log_, "Windows DNS-SD manager stopped").size(), 1u);
    }
}

TEST_F(DiscoveryEngine, ItsOwnLinesAreNeverLimited) {
    // Five runs beyond the burst, so if start or stop lines were counted against a limit, the last
    // five would be missing.
    constexpr std::size_t kRuns = kDiscoveryLineBurst + 5;
    for (std::size_t i = 0; i < kRuns; ++i) {
        engine_.Start(Config("self0031"));
        engine_.Stop();
    }
    EXPECT_EQ(DiscoveryLines(log_, "Windows DNS-SD started").size(), kRuns);
    EXPECT_EQ(DiscoveryLines(log_, "Windows DNS-SD manager stopped").size(), kRuns);
}

TEST(DiscoveryLineKinds, AKeysKindIsItsFixedPrefix) {
    // The kind runs up to and including the first colon, so "resolve-start:a:b" gives
    // "resolve-start:" and keys for different peers share one limit. A key without a colon is its
    // own kind, and an empty key stays empty.
    const struct {
        const char* key;
        const char* kind;
    } cases[] = {
        {"probe-summary:peer-1", "probe-summary:"},
        {"resolve-start:a:b", "resolve-start:"},
        {"browse-records", "browse-records"},
        {"", ""},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(DiscoveryLineKind(item.key), item.kind) << item.key;
    }
}

}  // namespace
}  // namespace Network
