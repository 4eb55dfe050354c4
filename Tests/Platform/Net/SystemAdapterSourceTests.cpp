/*
 * Runs SystemAdapterSource against live kernel network state inside namespaces made for each test.
 * The fixture joins two of them with a veth pair; a test then changes host A through ip commands
 * or helpers and queries inside a_->Run, so that the source sees A's network and not the
 * machine's. The lists that come back are searched by name or address, because their order is not
 * part of what is tested.
 */
#include "Platform/Net/AdapterSource.h"
#include "Support/Net/NetNamespace.h"

#include <arpa/inet.h>
#include <linux/neighbour.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace Platform::Net {
namespace {

// A malformed literal is reported with its text, but the function still returns, so the test goes
// on with a useless address.
in6_addr Parse(const char* text) {
    in6_addr address{};
    EXPECT_EQ(::inet_pton(AF_INET6, text, &address), 1) << text;
    return address;
}

bool Same(const in6_addr& a, const in6_addr& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The pointer leads into the caller's list and is valid only while that list lives unchanged. It
// is null when nothing matches, so a test asserts on it before the first use.
const InterfaceInfo* FindInterface(const std::vector<InterfaceInfo>& list, const std::string& name) {
    auto found = std::find_if(list.begin(), list.end(), [&](const InterfaceInfo& i) { return i.name == name; });
    return found == list.end() ? nullptr : &*found;
}

// Compares the parsed bytes, so the spelling of the address in the text does not matter.
const AddressInfo* FindAddress(const std::vector<AddressInfo>& list, const char* text) {
    const in6_addr wanted = Parse(text);
    auto found = std::find_if(list.begin(), list.end(), [&](const AddressInfo& a) { return Same(a.address, wanted); });
    return found == list.end() ? nullptr : &*found;
}

// Host A: loopback, a veth link "va" to host B and a dummy link "d0".
class SystemAdapterSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        PONDRELL_REQUIRE_NETNS();
        a_ = std::make_unique<TestSupport::NetNamespace>();
        b_ = std::make_unique<TestSupport::NetNamespace>();
        // The far end "vb" lands in B, which lets the listing test show that B's links stay out of
        // A's list.
        TestSupport::ConnectVeth(*a_, "va", *b_, "vb");
        a_->AddDummy("d0");
    }
    // Held by pointer so that the namespaces are made in SetUp, after the requirement check, and
    // not when the fixture is constructed.
    std::unique_ptr<TestSupport::NetNamespace> a_;
    std::unique_ptr<TestSupport::NetNamespace> b_;
};

TEST_F(SystemAdapterSourceTest, ListsLinksWithIndexStateAndKind) {
    const auto links = a_->Run([] { return SystemAdapterSource().Interfaces(); });
    struct Expected {
        const char* name;
        LinkKind kind;
    };
    // Veth and dummy links both count as Ethernet; lo alone is reported as loopback.
    for (const Expected& e : {Expected{"lo", LinkKind::Loopback}, Expected{"va", LinkKind::Ethernet},
                              Expected{"d0", LinkKind::Ethernet}}) {
        SCOPED_TRACE(e.name);
        const InterfaceInfo* link = FindInterface(links, e.name);
        ASSERT_NE(link, nullptr);
        EXPECT_EQ(link->kind, e.kind);
        EXPECT_TRUE(link->up);
        EXPECT_EQ(link->index, a_->IndexOf(e.name));
    }
    EXPECT_TRUE(FindInterface(links, "va")->multicast);
    // Another namespace's links are not listed.
    EXPECT_EQ(FindInterface(links, "vb"), nullptr);
}

TEST_F(SystemAdapterSourceTest, DownLinkIsNotUp) {
    // A link that is down must stay in the list with up false, not vanish from it.
    a_->Ip({"link", "set", "d0", "down"});
    const auto links = a_->Run([] { return SystemAdapterSource().Interfaces(); });
    ASSERT_NE(FindInterface(links, "d0"), nullptr);
    EXPECT_FALSE(FindInterface(links, "d0")->up);
}

TEST_F(SystemAdapterSourceTest, AddressesCarryDadStateAndScope) {
    a_->AddAddress("va", "2001:db8:1::1/64");
    // Asked for at run time, because the test does not choose this address itself.
    const std::string linkLocal = a_->LinkLocalAddress("va");
    const auto addresses = a_->Run([] { return SystemAdapterSource().Addresses(); });

    const AddressInfo* global = FindAddress(addresses, "2001:db8:1::1");
    ASSERT_NE(global, nullptr);
    EXPECT_EQ(global->ifIndex, a_->IndexOf("va"));
    EXPECT_EQ(global->prefixLength, 64);
    // A global address needs no scope, so its id is 0. A link-local one is ambiguous without its
    // link, so its scope id below is the interface index.
    EXPECT_EQ(global->scopeId, 0u);
    EXPECT_FALSE(global->tentative);
    EXPECT_FALSE(global->dadFailed);
    EXPECT_FALSE(global->temporary);

    const AddressInfo* local = FindAddress(addresses, linkLocal.c_str());
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->scopeId, a_->IndexOf("va"));
    EXPECT_FALSE(local->tentative);

    ASSERT_NE(FindAddress(addresses, "::1"), nullptr);
}

// Three addresses on one link show three states: 2::1 is still being probed for duplicates, 3::1
// is usable, and 4::1 is deprecated. Detection is switched on for this link, as without it no
// address would turn tentative. The tentative state ends by itself after a short while, so nothing
// slow may be put between adding 2::1 and reading the list.
TEST_F(SystemAdapterSourceTest, AddressFlagsFollowDuplicateAddressDetection) {
    TestSupport::NetNamespace c;
    TestSupport::ConnectVeth(*a_, "vdad", c, "vpeer", /*dadOn=*/true);
    a_->Ip({"-6", "addr", "add", "2001:db8:2::1/64", "dev", "vdad"});
    a_->AddAddress("vdad", "2001:db8:3::1/64");
    // A preferred lifetime of 0 deprecates the address at once, and nodad keeps it from being
    // tentative as well.
    a_->Ip({"-6", "addr", "add", "2001:db8:4::1/64", "dev", "vdad", "nodad", "preferred_lft", "0"});
    const auto addresses = a_->Run([] { return SystemAdapterSource().Addresses(); });

    struct Expected {
        const char* address;
        bool tentative;
        bool deprecated;
    };
    for (const Expected& e : {Expected{"2001:db8:2::1", true, false}, Expected{"2001:db8:3::1", false, false},
                              Expected{"2001:db8:4::1", false, true}}) {
        SCOPED_TRACE(e.address);
        const AddressInfo* info = FindAddress(addresses, e.address);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->tentative, e.tentative);
        EXPECT_EQ(info->deprecated, e.deprecated);
        EXPECT_FALSE(info->dadFailed);
    }
}

TEST_F(SystemAdapterSourceTest, DefaultRouteMarksItsInterface) {
    a_->Ip({"-6", "route", "add", "default", "via", "fe80::1", "dev", "va"});
    // Gives d0 a connected /64 route, which must not count as a default route. The whole vector is
    // compared, so an extra d0 or a second va would fail.
    a_->AddAddress("d0", "2001:db8:9::1/64");
    const auto routes = a_->Run([] { return SystemAdapterSource().DefaultRouteInterfaces(); });
    EXPECT_EQ(routes, std::vector<std::uint32_t>{a_->IndexOf("va")});
}

TEST_F(SystemAdapterSourceTest, NeighbourTableListsIndexAddressAndState) {
    // A permanent entry is not resolved or aged by the kernel, so its state is the same whenever
    // the table is read.
    a_->Ip({"-6", "neigh", "add", "fe80::1", "lladdr", "02:00:00:00:00:01", "dev", "va", "nud", "permanent"});
    const auto neighbours = a_->Run([] { return SystemAdapterSource().Neighbours(); });
    const in6_addr wanted = Parse("fe80::1");
    auto found = std::find_if(neighbours.begin(), neighbours.end(),
                              [&](const NeighbourInfo& n) { return Same(n.address, wanted); });
    ASSERT_NE(found, neighbours.end());
    EXPECT_EQ(found->ifIndex, a_->IndexOf("va"));
    EXPECT_EQ(found->state, NUD_PERMANENT);
}

}  // namespace
}  // namespace Platform::Net
