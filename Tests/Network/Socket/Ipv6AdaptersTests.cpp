// Adapter listing, local addresses, interface names and scopes over a fake adapter source.
#include "Network/Socket/Ipv6Adapters.h"
#include "Network/Socket/SocketHelpers.h"
#include "Support/Net/FakeAdapterSource.h"
#include "Support/Net/NetNamespace.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace Network {
namespace {

using Platform::Net::LinkKind;
using TestSupport::FakeAdapterSource;

// Checks adapter lookups against a FakeAdapterSource, whose interfaces and addresses are fixed by
// the test, and local addresses against real sockets. The last test leaves the fake out and runs
// the same lookups inside a network namespace joined to another by a veth pair. BindIpv6 gives a
// socket the address that LocalAddressOf is then asked to read back, and SocketHandle closes the
// descriptor when its scope ends, also when an ASSERT returns early.
class SocketHandle {
public:
    explicit SocketHandle(int fd) : fd_(fd) {}
    ~SocketHandle() {
        // A failed socket() gives -1, which owns nothing and must not be closed.
        if (fd_ >= 0) ::close(fd_);
    }
    // One owner per descriptor: a copy would close the same number a second time, and by then it
    // could belong to something else.
    SocketHandle(const SocketHandle&) = delete;
    SocketHandle& operator=(const SocketHandle&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// False when the host is not numeric IPv6 text as well as when the bind fails; the && keeps bind
// from running on an address that was not parsed. The port stays 0, so the system picks a free
// one. A link-local host needs the scope, since the address alone does not tell which interface is
// meant.
bool BindIpv6(int fd, const char* host, std::uint32_t scope = 0) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_scope_id = scope;
    return ::inet_pton(AF_INET6, host, &address.sin6_addr) == 1 &&
           ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// eth0 (2) and wlan0 (3) share 2001:db8::5; tun0 (4) is of another kind.
FakeAdapterSource SharedAddressHost() {
    FakeAdapterSource source;
    source.AddInterface("lo", 1, LinkKind::Loopback)
        .AddInterface("eth0", 2, LinkKind::Ethernet)
        .AddInterface("wlan0", 3, LinkKind::Wireless)
        .AddInterface("tun0", 4, LinkKind::Other);
    source.AddAddress(1, "::1")
        .AddAddress(2, "2001:db8::5")
        .AddAddress(2, "fe80::2")
        .AddAddress(3, "2001:db8::5")
        .AddAddress(3, "2001:db8::7")
        .AddAddress(4, "2001:db8::8");
    return source;
}

TEST(EnumerateIpv6Adapters, SortsByNameThenAddressAndDropsIncompleteEntries) {
    FakeAdapterSource source;
    // Each interface gets an address below, so one missing from the result was dropped for what it
    // is itself: eth1, eth0 and lo are complete, while the others have an empty name, index 0 or
    // are down.
    source.AddInterface("eth1", 2, LinkKind::Ethernet)
        .AddInterface("eth0", 3, LinkKind::Ethernet)
        .AddInterface("", 4, LinkKind::Ethernet)
        .AddInterface("zero", 0, LinkKind::Ethernet)
        .AddInterface("down0", 5, LinkKind::Ethernet, /*up=*/false)
        .AddInterface("lo", 1, LinkKind::Loopback);
    source.AddAddress(2, "2001:db8::2")
        .AddAddress(3, "2001:db8::9")
        .AddAddress(3, "fe80::3")
        .AddAddress(3, "2001:db8::10")
        .AddAddress(4, "2001:db8::4")
        .AddAddress(0, "2001:db8::0")
        .AddAddress(5, "2001:db8::5")
        .AddAddress(1, "::1");

    const auto all = EnumerateIpv6Adapters(true, source);
    std::vector<std::string> seen;
    for (const auto& entry : all) {
        seen.push_back(entry.adapterName + " " + std::to_string(entry.ifIndex) + " " + entry.address);
    }
    // Addresses of one adapter sort as text, not by value: "2001:db8::10" comes before
    // "2001:db8::9" because '1' is less than '9'. The link-local one also carries its interface
    // index as a zone, here %3.
    EXPECT_EQ(seen, (std::vector<std::string>{"eth0 3 2001:db8::10", "eth0 3 2001:db8::9", "eth0 3 fe80::3%3",
                                              "eth1 2 2001:db8::2", "lo 1 ::1"}));
    EXPECT_EQ(all.back().kind, L"Loopback");
    EXPECT_EQ(all.front().kind, L"Ethernet");
    // With false the loopback entry is left out: five entries become four.
    EXPECT_EQ(EnumerateIpv6Adapters(false, source).size(), 4u);
}

// A kind is given only when exactly one adapter is left as the owner; no owner, several owners and
// text that is no address all give N/A. A zone narrows the owners first, so 2001:db8::5 is
// ambiguous alone but Ethernet with %2. fe80::2 needs no zone here, as only eth0 has it.
TEST(AdapterKindForAddress, FindsTheOneOwningAdapter) {
    const FakeAdapterSource source = SharedAddressHost();
    const struct {
        const char* text;
        const wchar_t* kind;
    } cases[] = {
        {"2001:db8::5", L"N/A"},          // on two adapters: ambiguous
        {"2001:db8::5%2", L"Ethernet"},   // the zone picks one by index
        {"2001:db8::5%wlan0", L"Wi-Fi"},  // or by name
        {"2001:db8::5%9", L"N/A"},        // a zone naming no owner
        {"2001:db8:0::7", L"Wi-Fi"},      // compared as bytes, not text
        {"2001:db8::8", L"Other"},
        {"::1", L"Loopback"},
        {"fe80::2", L"Ethernet"},
        {"fe80::2%2", L"Ethernet"},
        {"2001:db8::99", L"N/A"},
        {"not-an-address", L"N/A"},
        {"", L"N/A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(AdapterKindForAddress(c.text, source), c.kind);
    }
}

// The address comes back unchanged when there is nothing to add or no index to be found: it is
// empty, it has a zone, or the adapter is unnamed or unknown. Otherwise the index follows a
// percent sign, so eth0, which is 2, turns fe80::1 into fe80::1%2.
TEST(AddInterfaceScope, AddsTheIndexOnlyWhereItCan) {
    const FakeAdapterSource source = SharedAddressHost();
    const struct {
        const char* address;
        const char* adapter;
        const char* expected;
    } cases[] = {
        {"fe80::1", "eth0", "fe80::1%2"},
        {"fe80::1%7", "wlan0", "fe80::1%7"},  // a zone already present stays, even for another adapter
        {"", "eth0", ""},
        {"fe80::1", "", "fe80::1"},
        {"fe80::1", "nosuch0", "fe80::1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.address) + " " + c.adapter);
        EXPECT_EQ(AddInterfaceScope(c.address, c.adapter, source), c.expected);
    }
}

TEST(AdapterLookups, IndexAndNameByEachOther) {
    const FakeAdapterSource source = SharedAddressHost();
    // Not found is nullopt in this direction and an empty name in the other. Index 0 belongs to no
    // interface, so it is treated like an unknown one.
    EXPECT_EQ(FindInterfaceIndex("", source), std::nullopt);
    EXPECT_EQ(FindInterfaceIndex("wlan0", source), 3u);
    EXPECT_EQ(FindInterfaceIndex("nosuch0", source), std::nullopt);
    EXPECT_EQ(AdapterNameByIndex(0, source), "");
    EXPECT_EQ(AdapterNameByIndex(4, source), "tun0");
    EXPECT_EQ(AdapterNameByIndex(99, source), "");
}

TEST(LocalAddressOf, RealSocketsOnThisHost) {
    SocketHandle wildcard(::socket(AF_INET6, SOCK_DGRAM, 0));
    ASSERT_TRUE(BindIpv6(wildcard.get(), "::"));
    // A socket bound to the wildcard has no single local address to report, so the text is empty
    // rather than "::".
    EXPECT_EQ(LocalAddressOf(wildcard.get()), "");

    SocketHandle loopback(::socket(AF_INET6, SOCK_DGRAM, 0));
    ASSERT_TRUE(BindIpv6(loopback.get(), "::1"));
    EXPECT_EQ(LocalAddressOf(loopback.get()), "::1");

    SocketHandle ipv4(::socket(AF_INET, SOCK_DGRAM, 0));
    // A socket that is not IPv6 and an invalid one give the same empty text, so callers have one
    // case to test for.
    EXPECT_EQ(LocalAddressOf(ipv4.get()), "");
    EXPECT_EQ(LocalAddressOf(kInvalidSocket), "");
}

TEST(Ipv6AdaptersInNamespace, LinkLocalSocketsAndKindsOnASimulatedHost) {
    PONDRELL_REQUIRE_NETNS();
    TestSupport::NetNamespace a;
    TestSupport::NetNamespace b;
    TestSupport::ConnectVeth(a, "va", b, "vb");
    a.AddDummy("d0");
    a.AddAddress("d0", "2001:db8:d::1/64");
    // The link-local address and the index are asked for instead of written down, because they are
    // settled only when the interface is made.
    const std::string linkLocal = a.LinkLocalAddress("va");
    const std::uint32_t index = a.IndexOf("va");
    const std::string scoped = linkLocal + "%" + std::to_string(index);

    // The socket has to be created inside Run: a socket belongs to the namespace it was opened in,
    // and va exists only in this one. The bind names the index as scope, and the same index must
    // come back as the decimal zone of the text.
    const auto local = a.Run([&] {
        SocketHandle socket(::socket(AF_INET6, SOCK_DGRAM, 0));
        EXPECT_TRUE(BindIpv6(socket.get(), linkLocal.c_str(), index));
        return LocalAddressOf(socket.get());
    });
    EXPECT_EQ(local, scoped);

    const auto kinds = a.Run([&] {
        return std::vector<std::wstring>{AdapterKindForAddress("::1"), AdapterKindForAddress(scoped),
                                         AdapterKindForAddress("2001:db8:d::1")};
    });
    // The veth end and the dummy device both count as Ethernet; only ::1 is Loopback.
    EXPECT_EQ(kinds, (std::vector<std::wstring>{L"Loopback", L"Ethernet", L"Ethernet"}));

    const auto names = a.Run([&] {
        return std::make_pair(AdapterNameByIndex(index), AddInterfaceScope(linkLocal, "va"));
    });
    // Both directions must agree: the index leads back to va, and va leads to the same index in
    // the zone.
    EXPECT_EQ(names.first, "va");
    EXPECT_EQ(names.second, scoped);
}

}  // namespace
}  // namespace Network
