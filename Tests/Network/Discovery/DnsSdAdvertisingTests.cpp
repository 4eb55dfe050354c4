// Which interfaces and addresses advertising chooses, as tables of cases.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "Network/Discovery/DnsSdAdvertising.h"
#include "Support/Net/FakeAdapterSource.h"

namespace Network {
namespace {

using Platform::Net::LinkKind;
using TestSupport::FakeAdapterSource;

// Fills a fake adapter source with interfaces, addresses and default routes, passes it to
// PreferredIpv6Interfaces and compares the chosen entries with the expected ones. The scoring
// cases put every address on one adapter, so they test the choice of address, while a separate
// test uses several adapters to check filtering and order. The remaining tests need no adapters:
// they check the host name rule and the TXT strings of the service instance. The flags are
// separate bits, so one address can carry several, and the scoring test unpacks them into the
// fake's booleans.
enum Flag : unsigned { kTentative = 1, kDeprecated = 2, kTemporary = 4, kDadFailed = 8 };

// With flags left at 0, an entry such as {"fe80::2"} is a settled address.
struct AddressCase {
    std::string text;
    unsigned flags = 0;
};

struct ScoringCase {
    // Also serves as the generated test's name, so it must be unique in the table and hold no
    // spaces or punctuation.
    const char* label;
    bool gateway;
    std::vector<AddressCase> addresses;
    std::string chosen;  // empty: the adapter is not advertised
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ScoringCase. Without it a failure would print the struct's raw bytes.
void PrintTo(const ScoringCase& item, std::ostream* out) { *out << item.label; }

class PreferredInterfaceScoring : public ::testing::TestWithParam<ScoringCase> {};

TEST_P(PreferredInterfaceScoring, ChoosesTheBestSettledAddress) {
    const ScoringCase& item = GetParam();
    FakeAdapterSource source;
    source.AddInterface("eth0", 3, LinkKind::Ethernet);
    for (const auto& address : item.addresses) {
        source.AddAddress(3, address.text);
        // The entry just added; the flags must be set before the next AddAddress makes another one
        // the last.
        auto& info = source.addresses.back();
        info.tentative = (address.flags & kTentative) != 0;
        info.deprecated = (address.flags & kDeprecated) != 0;
        info.temporary = (address.flags & kTemporary) != 0;
        info.dadFailed = (address.flags & kDadFailed) != 0;
    }
    // The route names its interface by index, so 3 must match the AddInterface call above.
    if (item.gateway) source.defaultRoutes.push_back(3);

    const auto interfaces = PreferredIpv6Interfaces(source, L"desk.local");
    if (item.chosen.empty()) {
        EXPECT_TRUE(interfaces.empty());
        return;
    }
    // Stops the test here on a wrong count, because the lines below index the first element.
    ASSERT_EQ(interfaces.size(), 1u);
    EXPECT_EQ(interfaces[0].addressText, item.chosen);
    EXPECT_EQ(interfaces[0].interfaceIndex, 3u);
    EXPECT_EQ(interfaces[0].adapterName, "eth0");
    EXPECT_EQ(interfaces[0].hostName, L"desk.local");
}

// The losing address is often listed first, so taking the first one would fail: ::b precedes ::a,
// yet ::a wins the tie. In the gateway case the temporary ::1 is also the lower text, so ::9 can
// win by score alone. The skipped cases pair an unusable address with a link-local one that is
// chosen in its place.
INSTANTIATE_TEST_SUITE_P(
    Cases, PreferredInterfaceScoring,
    ::testing::Values(
        ScoringCase{"GlobalOverLinkLocal", false, {{"fe80::1"}, {"2001:db8::7"}}, "2001:db8::7"},
        ScoringCase{"GatewayNonTemporaryWins", true, {{"2001:db8::1", kTemporary}, {"2001:db8::9"}, {"fe80::1"}},
                    "2001:db8::9"},
        ScoringCase{"EqualScoresLowestText", false, {{"2001:db8::b"}, {"2001:db8::a"}}, "2001:db8::a"},
        ScoringCase{"TentativeSkipped", false, {{"2001:db8::1", kTentative}, {"fe80::2"}}, "fe80::2"},
        ScoringCase{"DeprecatedSkipped", false, {{"2001:db8::1", kDeprecated}, {"fe80::2"}}, "fe80::2"},
        ScoringCase{"DadFailedSkipped", false, {{"2001:db8::1", kDadFailed}, {"fe80::2"}}, "fe80::2"},
        ScoringCase{"V4MappedSkipped", false, {{"::ffff:192.0.2.1"}, {"fe80::2"}}, "fe80::2"},
        ScoringCase{"MulticastLoopbackUnspecifiedSkipped", false, {{"ff02::1"}, {"::1"}, {"::"}}, ""},
        ScoringCase{"OnlyUnsettledGivesNothing", false, {{"fe80::1", kTentative}}, ""}),
    [](const auto& param) { return std::string(param.param.label); });

// The loopback, down and non-multicast adapters each have a global address, so a missing filter
// would show up as an extra entry. Index 9 is added before 2 to prove the sorting.
TEST(PreferredInterfaces, SkipsUnusableAdaptersAndSortsByIndex) {
    FakeAdapterSource source;
    source.AddInterface("wlan0", 9, LinkKind::Wireless).AddAddress(9, "fe80::9");
    source.AddInterface("eth0", 2, LinkKind::Ethernet).AddAddress(2, "fe80::2");
    source.AddInterface("lo", 1, LinkKind::Loopback).AddAddress(1, "2001:db8::100");
    source.AddInterface("down0", 4, LinkKind::Ethernet, false).AddAddress(4, "2001:db8::4");
    source.AddInterface("nomc0", 5, LinkKind::Ethernet).AddAddress(5, "2001:db8::5");
    // Applies to nomc0, so it must run before empty0 is added.
    source.interfaces.back().multicast = false;
    source.AddInterface("empty0", 6, LinkKind::Ethernet);

    const auto interfaces = PreferredIpv6Interfaces(source, L"desk.local");
    ASSERT_EQ(interfaces.size(), 2u);
    EXPECT_EQ(interfaces[0].interfaceIndex, 2u);
    EXPECT_EQ(interfaces[1].interfaceIndex, 9u);
    // Each entry is written as index=address and closed by a semicolon, so an empty list gives an
    // empty string.
    EXPECT_EQ(InterfaceSignature(interfaces), "2=fe80::2;9=fe80::9;");
    EXPECT_EQ(InterfaceSignature({}), "");
}

// The suffix match is case-sensitive, so DESK.LOCAL gains a second suffix. An empty name falls
// back to a fixed host name.
TEST(LocalHostName, LocalSuffixRule) {
    const struct {
        std::string dnsName;
        std::wstring host;
    } cases[] = {{"desk", L"desk.local"},
                 {"desk.local", L"desk.local"},
                 {"DESK.LOCAL", L"DESK.LOCAL.local"},
                 {"", L"PondrellScreen.local"},
                 {".local", L".local"}};
    for (const auto& item : cases) {
        EXPECT_EQ(LocalDnsHostName(item.dnsName), item.host) << item.dnsName;
    }
    // The real name varies by machine, so the test checks just that it is a single label without a
    // dot.
    const std::string system = SystemDnsHostName();
    EXPECT_EQ(system.find('.'), std::string::npos);
}

TEST(ServiceInstanceRecord, SixTxtStringsInOrderAndTheSizeLimit) {
    BonjourDiscoveryConfig config;
    config.id = "1a2b3c4d5e6f";
    config.name = "Desk";
    config.width = 2560;
    config.height = 1440;
    // Values and keys are paired by position, so both lists must keep the same order and length.
    const auto values = TxtValues(config);
    EXPECT_EQ(values, (std::vector<std::wstring>{L"1a2b3c4d5e6f", L"Desk", L"2560", L"1440", L"4", L"1"}));
    EXPECT_EQ(TxtKeys(), (std::vector<std::wstring>{L"id", L"name", L"w", L"h", L"os", L"dp"}));

    const Platform::Dnssd::Ipv6Address address{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const auto instance = ConstructServiceInstance(L"x._pondrellscreen._tcp.local", L"desk.local", address, 15040,
                                                   TxtKeys(), values);
    ASSERT_TRUE(instance);
    EXPECT_EQ(instance->port, 15040);
    ASSERT_EQ(instance->properties.size(), 6u);
    EXPECT_EQ(instance->properties[1].key, L"name");
    EXPECT_EQ(instance->properties[1].value, L"Desk");

    // "name=" plus 250 bytes is the largest string a TXT record holds.
    auto fits = values;
    fits[1] = std::wstring(250, L'n');
    EXPECT_TRUE(ConstructServiceInstance(L"x", L"h", address, 1, TxtKeys(), fits));
    // Now 5 + 251 = 256 bytes, one more than a TXT string's single length byte can express. The
    // whole instance is refused; the value is not cut short.
    fits[1] += L"n";
    EXPECT_FALSE(ConstructServiceInstance(L"x", L"h", address, 1, TxtKeys(), fits));
}

}  // namespace
}  // namespace Network
