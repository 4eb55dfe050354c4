// Discovery's value types, names, endpoint comparisons and log de-duplication.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DiscoveryLog.h"
#include "Network/Discovery/DiscoveryHelpers.h"
#include "Network/Discovery/DiscoveryTypes.h"
#include "Network/Discovery/DnsSdNames.h"
#include "Support/LogCapture.h"

namespace Network {
namespace {

// Port and scope have no defaults here because the comparisons below turn on them.
NetworkEndpoint Endpoint(std::string address, std::uint16_t port, std::uint32_t scope,
                         std::string localAddress = {}) {
    NetworkEndpoint endpoint;
    endpoint.address = std::move(address);
    endpoint.port = port;
    endpoint.scopeId = scope;
    endpoint.interfaceName = "veth0";
    endpoint.localAddress = std::move(localAddress);
    return endpoint;
}

TEST(DiscoveryTypes, ConfigDefaults) {
    const BonjourDiscoveryConfig config;
    EXPECT_TRUE(config.id.empty());
    EXPECT_TRUE(config.name.empty());
    EXPECT_EQ(config.width, 0u);
    EXPECT_EQ(config.height, 0u);
    // The number for Windows, as the table in the next test shows.
    EXPECT_EQ(config.osType, 4);
    EXPECT_EQ(config.port, 15040);
    // Exact comparison is sound here, since these small whole numbers have exact double values.
    EXPECT_EQ(config.resolveTimeoutSeconds, 5.0);
    EXPECT_EQ(config.queryIntervalSeconds, 2.0);
    EXPECT_EQ(config.probeIntervalSeconds, 3.0);
    EXPECT_EQ(config.probeTimeoutSeconds, 1.0);
}

TEST(DiscoveryTypes, OsTypes) {
    // Valid types run from 1 to 4. The table holds both neighbours of that range, 0 and 5, and a
    // negative value, which must get the fallback name instead of indexing outside a table.
    const struct {
        int value;
        const char* name;
        bool valid;
    } cases[] = {{-1, "Unknown", false}, {0, "Unknown", false}, {1, "macOS", true},   {2, "iPadOS", true},
                 {3, "Android", true},   {4, "Windows", true},  {5, "Unknown", false}};
    for (const auto& c : cases) {
        EXPECT_STREQ(OsTypeName(c.value), c.name) << c.value;
        EXPECT_EQ(IsValidOsType(c.value), c.valid) << c.value;
    }
}

TEST(DiscoveryTypes, LinkLocalRange) {
    // Link-local is fe80::/10, so the first byte and the top two bits of the second decide. 0xBF
    // is 1011 1111 and still begins with 10, which makes it the last match; 0xC0 begins with 11
    // and 0x7F with 01, so both fall outside.
    const struct {
        std::uint8_t first;
        std::uint8_t second;
        bool linkLocal;
    } cases[] = {{0xFE, 0x80, true},
                 {0xFE, 0xBF, true},
                 {0xFE, 0xC0, false},
                 {0xFE, 0x7F, false},
                 {0x00, 0x00, false}};
    for (const auto& c : cases) {
        std::uint8_t address[16] = {c.first, c.second};
        // The bytes not named in the initialiser are zero, so the last row becomes ::1, the
        // loopback address, which must not count as link-local.
        address[15] = 1;
        // The casts to int make the message print numbers; a uint8_t would print as a character.
        EXPECT_EQ(IsLinkLocalIpv6(address), c.linkLocal) << std::hex << int(c.first) << int(c.second);
    }
}

TEST(DiscoveryTypes, DeviceCopyKeepsEndpointsAndLocalAddress) {
    DiscoveredDevice device;
    device.id = "peer";
    device.endpoints = {Endpoint("fe80::1", 15040, 3), Endpoint("2001:db8::1", 15040, 3)};
    // The selected endpoint has a local address that its twin in the list lacks, so the checks
    // below show that the copy carries the selected endpoint's own fields.
    device.selectedEndpoint = Endpoint("2001:db8::1", 15040, 3, "2001:db8::9");
    const DiscoveredDevice copy = device;
    ASSERT_EQ(copy.endpoints.size(), 2u);
    EXPECT_EQ(copy.endpoints[1].address, "2001:db8::1");
    EXPECT_EQ(copy.selectedEndpoint.localAddress, "2001:db8::9");
    EXPECT_EQ(copy.selectedEndpoint.interfaceName, "veth0");
}

TEST(DiscoveryHelpers, EndpointTextAndEquality) {
    // The scope is written after a percent sign when it is not zero, and left out when it is, as
    // in the third check. An empty address becomes "unknown", with the port still printed.
    EXPECT_EQ(EndpointText(Endpoint("fe80::1", 15040, 12)), "[fe80::1%12]:15040");
    EXPECT_EQ(EndpointText(Endpoint("", 0, 0)), "[unknown]:0");
    EXPECT_EQ(EndpointText(Endpoint("2001:db8::1", 80, 0)), "[2001:db8::1]:80");

    // Equality looks at the address text up to the percent sign, the port and the numeric scope.
    // The first two rows differ in suffix or local address and are still the same endpoint; the
    // next two differ in port or scope and are not.
    const struct {
        NetworkEndpoint a;
        NetworkEndpoint b;
        bool same;
    } cases[] = {
        {Endpoint("fe80::1%12", 15040, 12), Endpoint("fe80::1", 15040, 12, "fe80::2%12"), true},
        {Endpoint("fe80::1%eth0", 15040, 12), Endpoint("fe80::1%12", 15040, 12), true},
        {Endpoint("fe80::1", 15040, 12), Endpoint("fe80::1", 15041, 12), false},
        {Endpoint("fe80::1", 15040, 12), Endpoint("fe80::1", 15040, 13), false},
        {Endpoint("fe80::1", 15040, 12), Endpoint("fe80::01", 15040, 12), false},  // text, not parsed
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsSameEndpoint(c.a, c.b), c.same) << c.a.address << " " << c.b.address;
    }

    const std::vector<NetworkEndpoint> ab = {Endpoint("fe80::1", 1, 2), Endpoint("fe80::2", 1, 2)};
    // The same two endpoints as in ab, in the other order and one with a scope suffix, so a set
    // comparison must ignore both differences.
    const std::vector<NetworkEndpoint> ba = {Endpoint("fe80::2%2", 1, 2), Endpoint("fe80::1", 1, 2)};
    EXPECT_TRUE(ContainsEndpoint(ab, Endpoint("fe80::2%2", 1, 2)));
    EXPECT_FALSE(ContainsEndpoint(ab, Endpoint("fe80::3", 1, 2)));
    EXPECT_TRUE(IsSameEndpointSet(ab, ba));
    // A list that lacks one of the endpoints is not the same set, although each of its entries is
    // found in the other.
    EXPECT_FALSE(IsSameEndpointSet(ab, {ab[0]}));
    EXPECT_EQ(StripScope("fe80::1%12"), "fe80::1");
}

TEST(DiscoveryHelpers, LogMemoryDeduplicatesPerKeyAndEmptiesWhenFull) {
    DiscoveryLogMemory memory;
    EXPECT_TRUE(memory.Remember("PTR:a", "one"));
    EXPECT_FALSE(memory.Remember("PTR:a", "one"));
    EXPECT_TRUE(memory.Remember("PTR:a", "two"));
    // Each key holds its latest text alone: after "one", "two", the text "one" is news again. A
    // memory of all past texts would hide a state that flips back.
    EXPECT_TRUE(memory.Remember("PTR:a", "one"));
    // Starts at 1 because "PTR:a" already takes one place, so the loop ends with exactly kMaxKeys
    // keys and nothing emptied yet.
    for (std::size_t i = 1; i < DiscoveryLogMemory::kMaxKeys; ++i) {  // full now
        EXPECT_TRUE(memory.Remember("key:" + std::to_string(i), "x"));
    }
    EXPECT_FALSE(memory.Remember("PTR:a", "one"));  // a known key does not empty the map
    EXPECT_TRUE(memory.Remember("key:new", "x"));   // one more key empties it first
    EXPECT_TRUE(memory.Remember("PTR:a", "one"));   // so the old text is written again
    // The key that caused the emptying was stored after it, so its text is already known.
    EXPECT_FALSE(memory.Remember("key:new", "x"));
}

// More live keys than the memory holds (hundreds of peers): for a minute after it emptied
// itself, a key it does not hold is marked, so that its line can be bounded.
TEST(DiscoveryHelpers, LogMemoryMarksUnknownKeysWhileItOverflows) {
    using Verdict = DiscoveryLogMemory::Verdict;
    DiscoveryLogMemory memory;
    // Check takes the time as an argument, so the test passes through the window by adding to this
    // value instead of waiting.
    const auto start = DiscoveryLogMemory::Clock::now();
    // Fills the memory to its limit; a key that still fits is plain news.
    for (std::size_t i = 0; i < DiscoveryLogMemory::kMaxKeys; ++i) {
        EXPECT_EQ(memory.Check("key:" + std::to_string(i), "x", start), Verdict::New);
    }
    EXPECT_EQ(memory.Check("key:new", "x", start), Verdict::Overflowing);  // empties the map
    // "key:1" was held before the emptying and is gone now. At 59 seconds the window is still
    // open, so it comes back marked as overflowing, and that same check stores it, which is why
    // the next one reports a repeat.
    EXPECT_EQ(memory.Check("key:1", "x", start + std::chrono::seconds(59)), Verdict::Overflowing);
    EXPECT_EQ(memory.Check("key:1", "x", start + std::chrono::seconds(59)), Verdict::Repeat);
    EXPECT_EQ(memory.Check("key:1", "y", start + std::chrono::seconds(59)), Verdict::New);  // a held key's news
    // "key:2" was lost as well, but the window ends exactly at its length, so at that instant an
    // unknown key is plain news again.
    EXPECT_EQ(memory.Check("key:2", "x", start + DiscoveryLogMemory::kOverflowWindow), Verdict::New);
}

TEST(DiscoveryHelpers, LogDiscoveryOnceWritesOnlyChangedText) {
    TestSupport::LogCapture capture;
    const std::string id = UniqueProbeId("helpers-test");
    // The same key is used for the three calls, so the text alone decides whether a line is
    // written.
    const std::string key = "probe-connect:" + id;
    LogDiscoveryOnce(key, "TCP Probe connected id=" + id);
    LogDiscoveryOnce(key, "TCP Probe connected id=" + id);
    LogDiscoveryOnce(key, "TCP Probe connect failed id=" + id);
    LogDiscovery("never suppressed");
    LogDiscovery("never suppressed");
    // The whole list is compared, so the order counts too: the repeated connect line is dropped,
    // the changed one passes, and plain LogDiscovery writes its text twice.
    EXPECT_EQ(DiscoveryLines(capture),
              (std::vector<std::string>{"TCP Probe connected id=" + id, "TCP Probe connect failed id=" + id,
                                        "never suppressed", "never suppressed"}));
}

TEST(DnsSdNames, InstanceNamesAndNormalisation) {
    BonjourDiscoveryConfig config;
    config.id = "1a2b3c4d5e6f";
    // The name takes the first eight characters of the id: "1a2b3c4d5e6f" gives "1a2b3c4d". A
    // shorter id, as in the second case, is used whole.
    EXPECT_EQ(ServiceInstanceName(config), "PondrellScreen-1a2b3c4d");
    EXPECT_EQ(ServiceInstanceFullName(config), L"PondrellScreen-1a2b3c4d._pondrellscreen._tcp.local");
    config.id = "abcde";
    EXPECT_EQ(ServiceInstanceName(config), "PondrellScreen-abcde");
    // Both trailing dots go and capitals become small, so a name compares equal however a host
    // spelled it.
    EXPECT_EQ(NormalizeDnsName(L"PondrellScreen-AB._Pondrellscreen._tcp.local.."),
              L"pondrellscreen-ab._pondrellscreen._tcp.local");
    // Only ASCII letters fold, whatever the locale says about others.
    EXPECT_EQ(NormalizeDnsName(L"\u00C9CRAN-\u0130.local."), L"\u00C9cran-\u0130.local");
}

}  // namespace
}  // namespace Network
