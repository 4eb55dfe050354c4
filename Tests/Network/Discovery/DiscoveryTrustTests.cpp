// What another host on the link can do to a listed device: its announcements of the device's
// id are not merged, and its goodbyes do not remove it, also across a restart of discovery.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "DiscoveryEngineFixture.h"
#include "DiscoveryLog.h"

namespace Network {
namespace {

using namespace EngineTest;
using Platform::Dnssd::Ipv6Address;
using TestSupport::Ipv6FromText;

// The device's own host sends from its link-local address and publishes fd42::11.
const std::string kOwnSource = "fe80::11";
const std::string kOwnAddress = "fd42::11";
const std::string kOtherHost = "fd42::12";

ServiceInstance Announced(const std::string& id, const std::string& address, const std::string& source) {
    ServiceInstance instance = PeerInstance(id, address, 2);
    instance.source = Ipv6FromText(source);
    return instance;
}

std::vector<std::string> Addresses(const DiscoveredDevice& device) {
    std::vector<std::string> addresses;
    for (const auto& endpoint : device.endpoints) addresses.push_back(endpoint.address);
    return addresses;
}

class DiscoveryTrust : public DiscoveryEngine {
protected:
    DiscoveryTrust() { engine_.Start(Config("self0100")); }
    ~DiscoveryTrust() override { engine_.Stop(); }

    std::optional<DiscoveredDevice> Listed(const std::string& id) {
        for (const auto& device : engine_.Devices()) {
            if (device.id == id) return device;
        }
        return std::nullopt;
    }
};

TEST_F(DiscoveryTrust, AnotherHostsAnnouncementOfAListedIdIsNotMerged) {
    const std::string id = UniqueProbeId("owned");
    engine_.OnResolved(Announced(id, kOwnAddress, kOwnSource), PeerName(id));
    ASSERT_TRUE(Listed(id));

    // The other host claims the id with its own address, under the device's name and under
    // a name of its own, again and again: one line, and the device keeps its address.
    for (int i = 0; i < 3; ++i) {
        engine_.OnResolved(Announced(id, kOtherHost, kOtherHost), PeerName(id));
        engine_.OnResolved(Announced(id, kOtherHost, kOtherHost), PeerName("other" + id));
    }
    ASSERT_TRUE(Listed(id));
    EXPECT_EQ(Addresses(*Listed(id)), std::vector<std::string>{kOwnAddress});
    EXPECT_EQ(DiscoveryLines(log_, "Windows DNS-SD peer conflict ignored"),
              (std::vector<std::string>{"Windows DNS-SD peer conflict ignored id=" + id +
                                        " service=" + WideToUtf8(PeerName(id)) + " source=" + kOtherHost +
                                        " announcer=" + kOwnSource}));

    // Its own host may add an address.
    engine_.OnResolved(Announced(id, "fd42::21", kOwnSource), PeerName(id));
    EXPECT_EQ(Addresses(*Listed(id)), (std::vector<std::string>{kOwnAddress, "fd42::21"}));
}

TEST_F(DiscoveryTrust, OnlyAGoodbyeFromTheDevicesOwnAddressesRemovesIt) {
    const struct {
        const char* label;
        std::optional<std::string> goodbyeFrom;  // nullopt: a backend that does not say
        bool removes;
    } cases[] = {
        {"another host", kOtherHost, false},
        {"unknown sender", std::nullopt, false},
        {"the announcing address", kOwnSource, true},
        {"the device's published address", kOwnAddress, true},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.label);
        log_.Clear();
        const std::string id = UniqueProbeId("goodbye");
        engine_.OnResolved(Announced(id, kOwnAddress, kOwnSource), PeerName(id));
        std::optional<Ipv6Address> source;
        if (item.goodbyeFrom) source = Ipv6FromText(*item.goodbyeFrom);
        for (int i = 0; i < 3; ++i) engine_.RemovePeer(PeerName(id), source);
        EXPECT_EQ(Listed(id).has_value(), !item.removes);
        EXPECT_EQ(DiscoveryLines(log_, "Windows DNS-SD peer goodbye ignored").size(), item.removes ? 0u : 1u);
        EXPECT_EQ(DiscoveryLines(log_, "Windows DNS-SD peer removed id=" + id).size(),
                  item.removes ? 1u : 0u);
    }
}

// Two hosts that use one instance name each keep their own device; a goodbye removes only
// its sender's.
TEST_F(DiscoveryTrust, TwoHostsUnderOneNameAreTwoDevicesAndEachGoodbyeRemovesItsOwn) {
    const std::string first = UniqueProbeId("first");
    const std::string second = UniqueProbeId("second");
    engine_.OnResolved(Announced(first, kOwnAddress, kOwnSource), PeerName(first));
    engine_.OnResolved(Announced(second, kOtherHost, kOtherHost), PeerName(first));
    ASSERT_TRUE(Listed(first));
    ASSERT_TRUE(Listed(second));

    engine_.RemovePeer(PeerName(first), Ipv6FromText(kOtherHost));
    EXPECT_TRUE(Listed(first));
    EXPECT_FALSE(Listed(second));
    engine_.RemovePeer(PeerName(first), Ipv6FromText(kOwnSource));
    EXPECT_FALSE(Listed(first));
}

// Discovery restarts after every share: for a while the last run's hosts keep their ids,
// whichever host is heard first.
TEST_F(DiscoveryTrust, AfterARestartTheLastRunsHostKeepsItsIdForAWhile) {
    const std::string id = UniqueProbeId("restart");
    engine_.OnResolved(Announced(id, kOwnAddress, kOwnSource), PeerName(id));
    engine_.Stop();
    clock_ = 5000.0;  // a long share: the while counts from the start
    engine_.Start(Config("self0100"));

    engine_.OnResolved(Announced(id, kOtherHost, kOtherHost), PeerName(id));
    EXPECT_FALSE(Listed(id));
    engine_.OnResolved(Announced(id, kOwnAddress, kOwnSource), PeerName(id));
    ASSERT_TRUE(Listed(id));
    EXPECT_EQ(Addresses(*Listed(id)), std::vector<std::string>{kOwnAddress});

    // A host not heard again within the while gives its id up.
    const std::string gone = UniqueProbeId("gone");
    engine_.OnResolved(Announced(gone, kOwnAddress, kOwnSource), PeerName(gone));
    engine_.Stop();
    engine_.Start(Config("self0100"));
    clock_ = 5000.0 + BonjourDiscovery::Impl::kFormerOwnerSeconds;
    engine_.OnResolved(Announced(gone, kOtherHost, kOtherHost), PeerName(gone));
    ASSERT_TRUE(Listed(gone));
    EXPECT_EQ(Addresses(*Listed(gone)), std::vector<std::string>{kOtherHost});
}

}  // namespace
}  // namespace Network
