// Ports, endpoint texts and scopes of the share manager's endpoints.
#include "Share/ShareEndpoints.h"

#include <gtest/gtest.h>

#include "Network/Packet/PacketHeader.h"
#include "Protocol/Wire/ScreenCommand.h"

namespace Share {
namespace {

// Builds an endpoint from just the fields a case is about. The scope can be given in two ways, as
// "%2" within the address text or as the number in scopeId, and many cases below set one against
// the other.
Network::NetworkEndpoint At(std::string address, std::uint16_t port = 0, std::uint32_t scope = 0,
                            std::string interfaceName = {}) {
    Network::NetworkEndpoint endpoint;
    endpoint.address = std::move(address);
    endpoint.port = port;
    endpoint.scopeId = scope;
    endpoint.interfaceName = std::move(interfaceName);
    return endpoint;
}

TEST(ShareEndpointsTest, ConnectPortFallsBackToTheEndpointThenTheDefault) {
    struct Case {
        std::uint16_t endpointPort;
        std::uint16_t port;
        std::uint16_t expected;
    };
    // An explicit port wins even over the endpoint's own: 5000 with 6000 gives 6000. Zero means
    // not given on both sides, and with both zero the default 15040 is left.
    for (const Case& c : {Case{0, 0, 15040}, Case{5000, 0, 5000}, Case{5000, 6000, 6000}, Case{0, 6000, 6000}}) {
        EXPECT_EQ(ConnectPort(At("::1", c.endpointPort), c.port), c.expected)
            << c.endpointPort << " " << c.port;
    }
}

TEST(ShareEndpointsTest, EndpointTextPutsTheScopeAfterTheBracketAndTheInterfaceLast) {
    struct Case {
        Network::NetworkEndpoint endpoint;
        const char* expected;
    };
    // Scope 0 writes no "%", and an empty interface name no suffix. A scope already in the address
    // text stays inside the brackets, as in [fe80::1%3]:80, while one from scopeId follows them.
    // Port 0 is still written.
    const Case cases[] = {
        {At("::1", 15040), "[::1]:15040"},
        {At("", 0), "[unknown]:0"},
        {At("fe80::1", 15040, 3, "eth0"), "[fe80::1]%3:15040 interface=eth0"},
        {At("fe80::1%3", 80, 0, ""), "[fe80::1%3]:80"},
        {At("2001:db8::5", 1, 0, "wlan0"), "[2001:db8::5]:1 interface=wlan0"},
    };
    for (const Case& c : cases) EXPECT_EQ(EndpointText(c.endpoint), c.expected);
}

TEST(ShareEndpointsTest, HostWithScopeAddsANumericScopeOnlyWhenTheTextHasNone) {
    EXPECT_EQ(HostWithScope(At("fe80::1", 0, 7)), "fe80::1%7");
    EXPECT_EQ(HostWithScope(At("fe80::1%7", 0, 7)), "fe80::1%7");
    EXPECT_EQ(HostWithScope(At("::1")), "::1");
    // An interface name that matches no interface adds nothing to the text.
    EXPECT_EQ(HostWithScope(At("::1", 0, 0, "no-such-interface")), "::1");
}

TEST(ShareEndpointsTest, ParseScopedAddressChecksTheScopeText) {
    struct Case {
        Network::NetworkEndpoint endpoint;
        bool parses;
        std::uint32_t scope;
    };
    // A scope in the text must be a whole decimal number, not zero and within 32 bits, so "%12x"
    // and "%99999999999" fail. Where scopeId is set too, both must agree: 12 with 12 parses, 12
    // with 13 does not. IPv4 text is refused.
    const Case cases[] = {
        {At("fe80::1%0"), false, 0},
        {At("fe80::1%12x"), false, 0},
        {At("fe80::1%"), false, 0},
        {At("fe80::1%99999999999"), false, 0},
        {At("fe80::1%12"), true, 12},
        {At("fe80::1%12", 0, 12), true, 12},
        {At("fe80::1%12", 0, 13), false, 0},
        {At("fe80::1", 0, 4), true, 4},
        {At("::1"), true, 0},
        {At("127.0.0.1"), false, 0},
        {At(""), false, 0},
    };
    for (const Case& c : cases) {
        std::array<std::uint8_t, 16> address{};
        std::uint32_t scope = 0;
        EXPECT_EQ(ParseScopedAddress(c.endpoint, address, scope), c.parses) << c.endpoint.address;
        // The scope is compared only after a successful parse; what a failed one leaves there is
        // not laid down here.
        if (c.parses) {
            EXPECT_EQ(scope, c.scope) << c.endpoint.address;
        }
    }
}

TEST(ShareEndpointsTest, SameAddressNeedsOneNonZeroScopeForLinkLocal) {
    struct Case {
        Network::NetworkEndpoint a;
        Network::NetworkEndpoint b;
        bool same;
    };
    // Ports play no part: 0 and 9 still match. Two link-local addresses without a scope differ
    // even with equal text, as they may lie on different links. For other addresses the scope is
    // ignored and the parsed bytes count, so 2001:db8::1 equals 2001:db8:0::1. Text that does not
    // parse matches nothing.
    const Case cases[] = {
        {At("fe80::1", 0, 2), At("fe80::1%2"), true},
        {At("fe80::1%2"), At("fe80::1", 9, 2), true},
        {At("fe80::1"), At("fe80::1"), false},
        {At("fe80::1", 0, 2), At("fe80::1", 0, 3), false},
        {At("fe80::1", 0, 2), At("fe80::1"), false},
        {At("2001:db8::1"), At("2001:db8:0::1", 0, 5), true},
        {At("::1"), At("::1"), true},
        {At("::1"), At("::2"), false},
        {At("::1"), At("bogus"), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SameAddress(c.a, c.b), c.same) << EndpointText(c.a) << " vs " << EndpointText(c.b);
    }
}

TEST(ShareEndpointsTest, FindDiscoveredEndpointRefusesTwoPortsForOneAddress) {
    // The peer's own port, 40000, is in none of the lists: the match goes by address and scope,
    // and the port comes from the list.
    const auto peer = At("fe80::1", 40000, 2);
    struct Case {
        std::vector<Network::NetworkEndpoint> list;
        std::optional<std::uint16_t> port;
    };
    // An entry with port 0 is passed over, so 0 and 15041 give 15041. The same port twice is no
    // conflict, but 15040 and 15041 for one address give no result rather than a guess. Another
    // scope or another address is no match.
    const Case cases[] = {
        {{}, std::nullopt},
        {{At("fe80::1%2", 15040)}, 15040},
        {{At("fe80::1%2", 0), At("fe80::1%2", 15041)}, 15041},
        {{At("fe80::1%2", 15040), At("fe80::1%2", 15040)}, 15040},
        {{At("fe80::1%2", 15040), At("fe80::1%2", 15041)}, std::nullopt},
        {{At("fe80::1%3", 15040), At("fe80::2%2", 15041)}, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto found = FindDiscoveredEndpoint(peer, c.list);
        // Stops the test on a mismatch, because the port below is read from an optional that would
        // then be empty.
        ASSERT_EQ(found.has_value(), c.port.has_value()) << c.list.size();
        if (found) {
            EXPECT_EQ(found->port, *c.port);
        }
    }
}

TEST(ShareEndpointsTest, DescribeScreenCommandNamesTheCommandAndItsFields) {
    constexpr auto scrc = static_cast<std::uint32_t>(Network::PacketType::ScreenCommand);
    constexpr auto scvn = static_cast<std::uint32_t>(Network::PacketType::VideoNegotiation);
    // The packed flags hold 4242 (0x1092) in the upper 16 bits and 0x17A in the lower ones, which
    // gives the 0x1092017a expected in the text.
    const auto command = ShareScreen::SerializeScreenCommand(ShareScreen::MakeScreenCommand(
        ShareScreen::ScreenCommandKind::RequestStartServer, 1920, 1080, 8000000, ShareScreen::PackCommandFlags(0x17A, 4242), 7));
    EXPECT_EQ(DescribeScreenCommand(scrc, command),
              "type=" + Network::PacketTypeName(scrc) +
                  " command=Request Start Server requestId=7 resolution=1920x1080 bitrateCap=8000000 "
                  "flags=0x1092017a payloadBytes=32");
    // Three bytes are too few for a command, so only the length is told. Under the other packet
    // type the payload is not read as a command at all.
    EXPECT_EQ(DescribeScreenCommand(scrc, {1, 2, 3}),
              "type=" + Network::PacketTypeName(scrc) + " command=Malformed payloadBytes=3");
    EXPECT_EQ(DescribeScreenCommand(scvn, std::vector<std::uint8_t>(5)),
              "type=" + Network::PacketTypeName(scvn) + " payloadBytes=5");
    const auto ping = ShareScreen::SerializeScreenCommand(
        ShareScreen::MakeScreenCommand(ShareScreen::ScreenCommandKind::Ping, 0, 0, 0, 0, 0));
    // Quiet takes both the packet type and the command: the same ping bytes under the negotiation
    // type are not quiet.
    EXPECT_TRUE(IsQuietControlPacket(scrc, ping));
    EXPECT_FALSE(IsQuietControlPacket(scrc, command));
    EXPECT_FALSE(IsQuietControlPacket(scvn, ping));
}

TEST(ShareEndpointsTest, NetworkStateNames) {
    EXPECT_STREQ(NetworkStateName(0), "Stopped");
    EXPECT_STREQ(NetworkStateName(1), "Starting");
    EXPECT_STREQ(NetworkStateName(2), "Ready");
    EXPECT_STREQ(NetworkStateName(3), "Failed");
    // Values on either side of the known range get a name too, so a caller can log any int.
    EXPECT_STREQ(NetworkStateName(4), "Unknown");
    EXPECT_STREQ(NetworkStateName(-1), "Unknown");
}

TEST(ShareEndpointsTest, SessionIdsAreNeverZeroAndChange) {
    // Two draws show that ids differ from call to call, not that they are unique over a long run.
    const std::uint64_t first = NewSessionId();
    const std::uint64_t second = NewSessionId();
    EXPECT_NE(first, 0u);
    EXPECT_NE(second, 0u);
    EXPECT_NE(first, second);
}

}  // namespace
}  // namespace Share
