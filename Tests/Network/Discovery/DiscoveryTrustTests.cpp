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

// The browse reports the end of a host's records as that host's goodbye: the device it
// announced leaves the list, and with it the hold on the id, which the device's own host,
// refused while the records lived, then takes.
TEST_F(DiscoveryTrust, TheHoldOnAnIdEndsWhenTheBrowseReportsItsHostsRecordsEnded) {
    const std::string id = UniqueProbeId("squat");
    engine_.OnResolved(Announced(id, kOtherHost, kOtherHost), PeerName(id));
    engine_.OnResolved(Announced(id, kOwnAddress, kOwnSource), PeerName(id));
    ASSERT_TRUE(Listed(id));
    EXPECT_EQ(Addresses(*Listed(id)), std::vector<std::string>{kOtherHost});

    DnsRecord ended = PtrRecord(PeerName(id), 0);
    ended.source = Ipv6FromText(kOtherHost);
    dnsSd_->EmitBrowse(0, {ended});
    dnsSd_->Drain();
    engine_.WaitForResolutionsForTesting();
    EXPECT_FALSE(Listed(id));
    EXPECT_EQ(DiscoveryLines(log_, "Windows DNS-SD peer removed id=" + id).size(), 1u);

    engine_.OnResolved(Announced(id, kOwnAddress, kOwnSource), PeerName(id));
    ASSERT_TRUE(Listed(id));
    EXPECT_EQ(Addresses(*Listed(id)), std::vector<std::string>{kOwnAddress});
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

// Discovery restarts after every share. The last run's host keeps its id, whichever host is
// heard first and however long its own host takes to answer, while the records it announced
// the device with live (the time they had left when discovery stopped counts from the next
// start) and until its own goodbye.
TEST_F(DiscoveryTrust, AfterARestartTheLastRunsHostKeepsItsIdWhileItsRecordsLive) {
    constexpr double kShare = 5000.0;  // a long share between the two runs
    const struct {
        const char* label;
        std::uint32_t ttl;                       // of the owner's records, as resolved
        double stopAfter;                        // seconds from that resolution to the stop
        std::optional<std::string> goodbyeFrom;  // a goodbye for the device's name after the restart
        double claimAfter;                       // seconds from the restart to the other host's claim
        bool claimListed;
    } cases[] = {
        {"the owner's answer delayed past a minute", 120, 0, std::nullopt, 70, false},
        {"long-lived records", 4500, 0, std::nullopt, 3000, false},
        {"records that ended before the stop", 120, 121, std::nullopt, 1, true},
        {"records that ran out after the restart", 120, 50, std::nullopt, 71, true},
        {"a backend that does not say: the usual lifetime", 0, 0, std::nullopt, 119, false},
        {"a backend that does not say, run out", 0, 0, std::nullopt, 121, true},
        {"the owner's goodbye", 4500, 0, kOwnSource, 1, true},
        {"a goodbye from the owner's published address", 4500, 0, kOwnAddress, 1, true},
        {"another host's goodbye", 4500, 0, kOtherHost, 1, false},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.label);
        const std::string id = UniqueProbeId("restart");
        clock_ = 1000.0;
        ServiceInstance owned = Announced(id, kOwnAddress, kOwnSource);
        owned.ttl = item.ttl;
        engine_.OnResolved(owned, PeerName(id));
        ASSERT_TRUE(Listed(id));
        clock_ = 1000.0 + item.stopAfter;
        engine_.Stop();
        clock_ = clock_ + kShare;
        const double restart = clock_;
        engine_.Start(Config("self0100"));
        if (item.goodbyeFrom) engine_.RemovePeer(PeerName(id), Ipv6FromText(*item.goodbyeFrom));

        clock_ = restart + item.claimAfter;
        engine_.OnResolved(Announced(id, kOtherHost, kOtherHost), PeerName("other" + id));
        const auto listed = Listed(id);
        EXPECT_EQ(listed && Addresses(*listed) == std::vector<std::string>{kOtherHost}, item.claimListed);
        if (item.claimListed) continue;
        EXPECT_FALSE(listed);

        // Its own host, heard at last, has its device listed again.
        engine_.OnResolved(owned, PeerName(id));
        ASSERT_TRUE(Listed(id));
        EXPECT_EQ(Addresses(*Listed(id)), std::vector<std::string>{kOwnAddress});
    }
}

}  // namespace
}  // namespace Network
