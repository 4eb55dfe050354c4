// PTR changes, TXT values and the endpoints of resolved instances.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/neighbour.h>

#include <string>
#include <vector>

#include "DiscoveryLog.h"
#include "Network/Discovery/DiscoveryHelpers.h"
#include "Network/Discovery/DnsSdResolution.h"
#include "Support/Net/DnsRecords.h"
#include "Support/Net/FakeAdapterSource.h"
#include "Support/Net/FakeDnsSd.h"
#include "Support/LogCapture.h"

namespace Network {
namespace {

using Platform::Dnssd::DnsRecord;
using Platform::Dnssd::Ipv6Address;
using Platform::Dnssd::ServiceInstance;
using Platform::Net::LinkKind;
using TestSupport::FakeAdapterSource;
using TestSupport::Ipv6FromText;
using TestSupport::PtrRecord;

// Written without a trailing dot. Several records below carry one, so the comparisons have to hold
// with and without it.
const std::wstring kType = L"_pondrellscreen._tcp.local";
const std::wstring kOwn = L"PondrellScreen-0wn0wn00._pondrellscreen._tcp.local";

// Owners, targets and our own name are compared without regard to letter case or a trailing dot. A
// name seen again updates its entry instead of adding one, so the last record about an instance
// decides whether it is announced or gone.
TEST(CollectPtrChanges, OneEntryPerNameSelfCountedLaterRecordWins) {
    DnsRecord aaaa;
    aaaa.owner = L"host.local";
    aaaa.type = Platform::Dnssd::kRecordTypeAaaa;
    // Of these eleven records, four reach the change list: two spellings of AB fold into one
    // entry, and the announcement and goodbye of CD into another. The AAAA record, our own name,
    // the foreign owner and target, the bare suffix and the empty names add nothing.
    const std::vector<DnsRecord> records = {
        PtrRecord(kType + L".", L"PondrellScreen-AB._PONDRELLSCREEN._tcp.local."),
        aaaa,
        PtrRecord(kType, L"pondrellscreen-ab._pondrellscreen._tcp.local"),         // same instance, other spelling
        PtrRecord(kType, L"PONDRELLSCREEN-0WN0WN00._pondrellscreen._tcp.local."),  // ourselves
        PtrRecord(kType, L"PondrellScreen-CD." + kType),
        PtrRecord(kType, L"PondrellScreen-CD." + kType, 0),                // its goodbye in the same answer
        PtrRecord(L"_other._tcp.local", L"PondrellScreen-EF." + kType),    // another owner
        PtrRecord(kType, L"PondrellScreen-GH._other._tcp.local"),          // target of another type
        PtrRecord(kType, L"." + kType),                                    // nothing before the suffix
        PtrRecord(kType, L""),
        PtrRecord(L"", L"PondrellScreen-IJ." + kType),
    };
    const PtrWalkResult walk = CollectPtrChanges(records, kOwn, kType);
    EXPECT_EQ(walk.records, 11u);
    // Counted before any filtering by owner or target: eleven records less the one AAAA gives 10,
    // so records that lead to no change are in it too.
    EXPECT_EQ(walk.ptr, 10u);
    // Our own announcement is counted here and kept out of the changes, although its spelling
    // differs from kOwn in case and in the final dot.
    EXPECT_EQ(walk.self, 1u);
    ASSERT_EQ(walk.changes.size(), 2u);
    // The later record's spelling replaces the earlier one, so the capitals and the final dot of
    // the first AB record are gone.
    EXPECT_EQ(walk.changes[0].name, L"pondrellscreen-ab._pondrellscreen._tcp.local");
    EXPECT_FALSE(walk.changes[0].removed);
    EXPECT_EQ(walk.changes[1].name, L"PondrellScreen-CD." + kType);
    // A TTL of 0 marks a goodbye. It follows the announcement in the same answer, so the entry
    // ends as removed.
    EXPECT_TRUE(walk.changes[1].removed);

    // A goodbye first, then the announcement: the announcement stands.
    const auto again =
        CollectPtrChanges({PtrRecord(kType, L"X." + kType, 0), PtrRecord(kType, L"x." + kType)}, kOwn, kType);
    ASSERT_EQ(again.changes.size(), 1u);
    EXPECT_FALSE(again.changes[0].removed);
}

// Zero is also the result for text that is not a number, so a caller cannot tell a sent "0" from a
// refused value. The largest accepted value is 4294967295; one more gives 0 and does not wrap.
// Signs, spaces and trailing letters refuse the whole text, while leading zeros are allowed, as
// "007" gives 7.
TEST(TxtNumbers, DigitsOnlyWithinThirtyTwoBits) {
    const struct {
        const wchar_t* text;
        std::uint32_t value;
    } cases[] = {{L"1920", 1920},     {L"1920x", 0},           {L"", 0},           {L"-1", 0},
                 {L" 5", 0},          {L"+5", 0},              {L"4294967295", 4294967295u},
                 {L"4294967296", 0},  {L"99999999999999999999", 0}, {L"007", 7},   {L"0", 0}};
    for (const auto& item : cases) {
        // On a failure the message shows the text's length, not the text: 5 points to "1920x",
        // while 2 may be any of "-1", " 5" and "+5".
        EXPECT_EQ(ParseTxtNumber(item.text), item.value) << std::wstring(item.text).size();
    }
}

// Keys match by exact case, so "ID" is passed over, and of the two "id" entries the first wins. A
// missing key gives an empty string, the same as a key with an empty value.
TEST(TxtValues, FirstExactKey) {
    ServiceInstance instance;
    instance.properties = {{L"ID", L"upper"}, {L"id", L"first"}, {L"id", L"second"}};
    EXPECT_EQ(TxtValue(instance, L"id"), L"first");
    EXPECT_EQ(TxtValue(instance, L"name"), L"");
}

// Gives each test three Ethernet interfaces with known indexes (veth0 is 4, veth1 is 6, veth2 is
// 8) and a neighbour table that the test fills itself. Tests name interfaces by index, so these
// numbers and the expected scopes must change together.
class InstanceEndpoints : public ::testing::Test {
protected:
    InstanceEndpoints() {
        adapters_.AddInterface("veth0", 4, LinkKind::Ethernet).AddAddress(4, "fe80::a");
        adapters_.AddInterface("veth1", 6, LinkKind::Ethernet).AddAddress(6, "fe80::b");
        adapters_.AddInterface("veth2", 8, LinkKind::Ethernet).AddAddress(8, "fe80::c");
    }
    // Rows are appended in call order, and that order matters: NeighborInterfaces is expected to
    // return interfaces in the order in which their first usable row appears.
    void Neighbour(std::uint32_t index, const std::string& text, std::uint16_t state) {
        Platform::Net::NeighbourInfo row;
        row.ifIndex = index;
        ::inet_pton(AF_INET6, text.c_str(), &row.address);
        row.state = state;
        adapters_.neighbours.push_back(row);
    }
    // Each call takes a new host name, peer-1.local and then peer-2.local, so two instances in one
    // test never share one. An index of 0 means that the resolution named no interface.
    ServiceInstance Instance(const std::string& address, std::uint32_t index) const {
        ServiceInstance instance;
        instance.hostName = L"peer-" + std::to_wstring(++counter_) + L".local";
        instance.ip6Address = Ipv6FromText(address);
        instance.port = 15040;
        instance.interfaceIndex = index;
        return instance;
    }

    FakeAdapterSource adapters_;
    TestSupport::LogCapture log_;
    // Mutable because Instance is const and still has to count its calls.
    mutable int counter_ = 0;
};

// A link-local address means nothing without its interface, so fe80::1 is usable with index 6 and
// refused with index 0. A global address is accepted either way. The unspecified, loopback,
// multicast and IPv4-mapped addresses are refused even though they come with a valid index.
TEST_F(InstanceEndpoints, UsableAddressesOnlyScopedToTheirInterface) {
    const struct {
        std::string address;
        std::uint32_t index;
        bool usable;
    } cases[] = {{"2001:db8::1", 4, true}, {"2001:db8::1", 0, true}, {"fe80::1", 6, true},
                 {"fe80::1", 0, false},    {"::", 4, false},         {"::1", 4, false},
                 {"ff02::fb", 4, false},   {"::ffff:192.0.2.1", 4, false}};
    for (const auto& item : cases) {
        const NetworkEndpoint endpoint = EndpointFromInstance(Instance(item.address, item.index), adapters_);
        // An empty address is how EndpointFromInstance reports that it refused the instance, so
        // callers must check it before using the endpoint.
        EXPECT_EQ(!endpoint.address.empty(), item.usable) << item.address << "%" << item.index;
        if (item.usable) {
            EXPECT_EQ(endpoint.address, item.address);
            EXPECT_EQ(endpoint.port, 15040);
            // The index is kept for global addresses as well: 2001:db8::1 on interface 4 gets
            // scope 4, and with index 0 the scope stays 0.
            EXPECT_EQ(endpoint.scopeId, item.index);
            // Index 0 belongs to no interface, so the name stays empty there.
            EXPECT_EQ(endpoint.interfaceName, item.index == 6 ? "veth1" : item.index == 4 ? "veth0" : "");
            // Resolution leaves the local address open; ProbeTarget fills it in when a probe
            // passes.
            EXPECT_TRUE(endpoint.localAddress.empty());
        }
    }
    ServiceInstance none = Instance("fe80::1", 4);
    // An instance may have been resolved without any IPv6 address, which has to give an empty
    // endpoint too.
    none.ip6Address.reset();
    EXPECT_TRUE(EndpointFromInstance(none, adapters_).address.empty());
}

// When the resolution gives no interface for a link-local address, the neighbour table tells where
// that address has been seen. A link-local address may exist on several links at once, so each
// matching interface becomes a candidate of its own.
TEST_F(InstanceEndpoints, UnscopedLinkLocalUsesEveryUsableNeighbourInterface) {
    Neighbour(6, "fe80::1", NUD_STALE);
    Neighbour(4, "fe80::1", NUD_REACHABLE);
    Neighbour(6, "fe80::1", NUD_PERMANENT);  // a repeat of interface 6
    Neighbour(8, "fe80::1", NUD_FAILED);
    Neighbour(8, "fe80::1", NUD_INCOMPLETE);
    Neighbour(0, "fe80::1", NUD_REACHABLE);
    Neighbour(8, "fe80::2", NUD_REACHABLE);
    // The result follows row order, not index order: 6 comes first, then 4, and the second row for
    // 6 is dropped. Interface 8 has only failed or incomplete rows for this address, its reachable
    // row is for fe80::2, and index 0 names no interface.
    EXPECT_EQ(NeighborInterfaces(Ipv6FromText("fe80::1"), adapters_), (std::vector<std::uint32_t>{6, 4}));
    for (const auto state : {NUD_PROBE, NUD_DELAY}) {
        // A separate source for each state, so that a row accepted in one state cannot hide a
        // refusal of the other. No interface 3 is added to it, so the lookup has to work from the
        // neighbour row alone.
        FakeAdapterSource one;
        Platform::Net::NeighbourInfo row;
        row.ifIndex = 3;
        ::inet_pton(AF_INET6, "fe80::1", &row.address);
        row.state = static_cast<std::uint16_t>(state);
        one.neighbours.push_back(row);
        EXPECT_EQ(NeighborInterfaces(Ipv6FromText("fe80::1"), one), (std::vector<std::uint32_t>{3}));
    }

    // Index 0 on a link-local address is what sends AddInstanceEndpoints to the neighbour table.
    const ServiceInstance instance = Instance("fe80::1", 0);
    std::vector<NetworkEndpoint> list;
    AddInstanceEndpoints(instance, list, adapters_);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].scopeId, 6u);
    EXPECT_EQ(list[0].interfaceName, "veth1");
    EXPECT_EQ(list[1].scopeId, 4u);
    const std::string host = WideToUtf8(instance.hostName);
    // One line is logged for the whole instance, with the number of candidates, not one line for
    // each interface.
    EXPECT_EQ(DiscoveryLines(log_, "DNS-SD missing IPv6 scope"),
              (std::vector<std::string>{"DNS-SD missing IPv6 scope: using neighbor interfaces host=" + host +
                                        " candidates=2"}));

    // Added again: nothing new.
    AddInstanceEndpoints(Instance("fe80::1", 6), list, adapters_);
    // This instance has another host name, but its address, port and scope 6 equal those of
    // list[0]. Repeats are judged by the endpoint, not by the host it came from.
    EXPECT_EQ(list.size(), 2u);
}

// An instance whose own address gives no endpoint can still be reached by asking for the AAAA
// records of its host name. Those records carry no interface, so their link-local addresses go
// through the neighbour table as well.
TEST_F(InstanceEndpoints, HostAddressQueryIsTheFallback) {
    TestSupport::FakeDnsSd dnsSd;
    ServiceInstance instance = Instance("fe80::1", 0);  // no neighbour entry: no endpoint of its own
    std::vector<NetworkEndpoint> own;
    AddInstanceEndpoints(instance, own, adapters_);
    EXPECT_TRUE(own.empty());

    // Added only now: the row is for an address that only the query returns, so the instance's own
    // fe80::1 still has no interface.
    Neighbour(8, "fe80::5", NUD_REACHABLE);
    Platform::Dnssd::QueryResult answer;
    answer.status = 0;
    for (const char* text : {"fe80::5", "2001:db8::5", "fe80::6"}) {
        DnsRecord record;
        record.owner = instance.hostName;
        record.type = Platform::Dnssd::kRecordTypeAaaa;
        record.ttl = 120;
        record.aaaa = Ipv6FromText(text);
        answer.records.push_back(record);
    }
    dnsSd.ScriptQuery(instance.hostName, Platform::Dnssd::kRecordTypeAaaa, answer);
    const auto endpoints = ResolveHostAddresses(instance, dnsSd, adapters_);
    // fe80::5 through its neighbour entry, the global address as it is, fe80::6 nowhere.
    ASSERT_EQ(endpoints.size(), 2u);
    // The scope 8 comes from the neighbour row and the port from the instance, as an AAAA record
    // holds neither.
    EXPECT_EQ(EndpointText(endpoints[0]), "[fe80::5%8]:15040");
    EXPECT_EQ(EndpointText(endpoints[1]), "[2001:db8::5]:15040");

    // Without a host name there is nothing to ask for. The count below stays at 1, the query made
    // above, which shows that no second one was sent.
    instance.hostName.clear();
    EXPECT_TRUE(ResolveHostAddresses(instance, dnsSd, adapters_).empty());
    EXPECT_EQ(dnsSd.QueryCount(), 1);
}

// The scope is part of an endpoint's identity: fe80::a on 4 and fe80::a on 6 are two ways to a
// device and both stay. Of the five entries given, fe80::b on 4 is already in the old list and
// fe80::a on 6 comes twice in the new one, which leaves three.
TEST(MergeEndpoints, OldFirstThenNewWithoutRepeats) {
    auto endpoint = [](const std::string& address, std::uint32_t scope) {
        NetworkEndpoint item;
        item.address = address;
        item.port = 15040;
        item.scopeId = scope;
        return item;
    };
    const auto merged = MergeEndpoints({endpoint("fe80::a", 4), endpoint("fe80::b", 4)},
                                       {endpoint("fe80::b", 4), endpoint("fe80::a", 6), endpoint("fe80::a", 6)});
    ASSERT_EQ(merged.size(), 3u);
    EXPECT_EQ(EndpointText(merged[0]), "[fe80::a%4]:15040");
    EXPECT_EQ(EndpointText(merged[1]), "[fe80::b%4]:15040");
    EXPECT_EQ(EndpointText(merged[2]), "[fe80::a%6]:15040");
}

}  // namespace
}  // namespace Network
