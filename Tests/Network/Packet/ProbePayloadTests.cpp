// The probe payload's bytes, limits and rejections.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Network/NetworkConfig.h"
#include "Network/Socket/NetworkEndpoint.h"
#include "Network/Packet/Packet.h"
#include "Network/Packet/PacketHeader.h"
#include "Network/Packet/ProbePayload.h"

namespace Network {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The tests below patch this by offset: magic at 0, version at 4, nonce at 8, idLength at 16 and
// the id from 20. Numbers are big-endian, and the whole is 20 + 3 = 23 bytes.
const Bytes kExample = {
    0x51, 0x4D, 0x50, 0x42,                          // magic "QMPB"
    0x00, 0x00, 0x00, 0x01,                          // version 1
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02,  // nonce 258
    0x00, 0x00, 0x00, 0x03,                          // idLength
    0x61, 0x62, 0x63,                                // "abc"
};

TEST(ProbePayload, ExampleBytesAndFrame) {
    EXPECT_EQ(BuildProbePayload(258, "abc"), kExample);

    const Bytes frame =
        RawPacket(static_cast<int>(PacketType::DiscoveryProbeRequest), Bytes(kExample)).Serialize();
    // The frame adds its 8-byte header to the 23 bytes of payload: 31, which is the 0x1F in the
    // length field.
    ASSERT_EQ(frame.size(), 31u);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 8),
              (Bytes{0x00, 0x00, 0x00, 0x1F, 0x51, 0x4D, 0x50, 0x51}));

    ProbePayload parsed;
    ASSERT_TRUE(ParseProbePayload(kExample, parsed));
    EXPECT_EQ(parsed.nonce, 258u);
    EXPECT_EQ(parsed.instanceId, "abc");
}

TEST(ProbePayload, IdLengthLimitsOnWriting) {
    // The longest id allowed gives 20 + 256 = 276 bytes. A nonce with all bits set shows that none
    // of its 64 bits is lost on the way out and back.
    const Bytes longest = BuildProbePayload(0xFFFFFFFFFFFFFFFFull, std::string(256, 'x'));
    ASSERT_EQ(longest.size(), 276u);
    ProbePayload parsed;
    ASSERT_TRUE(ParseProbePayload(longest, parsed));
    EXPECT_EQ(parsed.nonce, 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(parsed.instanceId, std::string(256, 'x'));

    // An id that is too long or empty is not shortened or sent as it is: the builder returns an
    // empty vector, which callers have to check for.
    EXPECT_TRUE(BuildProbePayload(1, std::string(257, 'x')).empty());
    EXPECT_TRUE(BuildProbePayload(1, "").empty());
}

TEST(ProbePayload, MalformedPayloadsRejectedWithOutputUntouched) {
    // Works on a copy, so the shared example stays intact and each such row differs from it in a
    // single byte.
    auto withByte = [](std::size_t index, std::uint8_t value) {
        Bytes bytes = kExample;
        bytes[index] = value;
        return bytes;
    };
    // The size agrees with an idLength of 0, so only the rule against an empty id can refuse this
    // one.
    Bytes idLengthZero(kExample.begin(), kExample.begin() + 20);
    idLengthZero[19] = 0;
    // 24 bytes with an idLength of 3: the size must match exactly, so trailing bytes are refused
    // as well as missing ones.
    Bytes oneMore = kExample;
    oneMore.push_back(0x64);
    const Bytes oneLess(kExample.begin(), kExample.end() - 1);
    Bytes hugeIdLength = kExample;
    hugeIdLength[16] = 0x80;  // 0x80000003 must not wrap the size check
    // Here idLength is 0x0101 = 257 and the size agrees with it, leaving the 256-byte limit as the
    // only ground for refusal.
    Bytes id257(20 + 257, 'x');
    std::copy(kExample.begin(), kExample.begin() + 16, id257.begin());
    id257[16] = 0, id257[17] = 0, id257[18] = 1, id257[19] = 1;

    const struct {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"idLength 0 in 20 bytes", idLengthZero},
        {"one byte more", oneMore},
        {"one byte less", oneLess},
        {"version 2", withByte(7, 2)},
        {"magic QMPC", withByte(3, 0x43)},
        {"magic first letter", withByte(0, 0x52)},
        {"idLength 0x80000003", hugeIdLength},
        {"idLength 257", id257},
        {"header only, 19 bytes", Bytes(kExample.begin(), kExample.begin() + 19)},
        {"empty", Bytes{}},
    };
    for (const auto& c : cases) {
        // The output starts with values found in none of the payloads, so even a partial write
        // before the rejection would show.
        ProbePayload out{77, "kept"};
        EXPECT_FALSE(ParseProbePayload(c.bytes, out)) << c.what;
        EXPECT_EQ(out.nonce, 77u) << c.what;
        EXPECT_EQ(out.instanceId, "kept") << c.what;
        // Matching must refuse whatever parsing refuses, even when asked for the example's own
        // nonce and id.
        EXPECT_FALSE(ProbePayloadMatches(c.bytes, 258, "abc")) << c.what;
    }
}

TEST(ProbePayload, MatchNeedsExactNonceAndId) {
    EXPECT_TRUE(ProbePayloadMatches(kExample, 258, "abc"));
    EXPECT_FALSE(ProbePayloadMatches(kExample, 259, "abc"));
    // This nonce equals 258 in its low 32 bits, so a comparison cut to 32 bits would wrongly
    // match.
    EXPECT_FALSE(ProbePayloadMatches(kExample, 258 | (1ull << 32), "abc"));
    EXPECT_FALSE(ProbePayloadMatches(kExample, 258, "abd"));
    EXPECT_FALSE(ProbePayloadMatches(kExample, 258, "ab"));
    // The explicit length 4 keeps the trailing zero byte in the string. A comparison that stops at
    // a zero byte would take it for "abc".
    EXPECT_FALSE(ProbePayloadMatches(kExample, 258, std::string("abc\0", 4)));
}

TEST(ProbeNonce, DistinctAcrossThreads) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 2000;
    std::vector<std::vector<std::uint64_t>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread fills only its own inner vector and the outer one is never resized
        // meanwhile, so no lock is needed. The index is captured by value because the loop goes on
        // changing it.
        threads.emplace_back([&made, t] {
            made[t].reserve(kPerThread);
            for (int i = 0; i < kPerThread; ++i) {
                made[t].push_back(MakeProbeNonce());
            }
        });
    }
    // All threads must be done before their lists are read.
    for (auto& thread : threads) {
        thread.join();
    }
    std::set<std::uint64_t> distinct;
    for (const auto& list : made) {
        distinct.insert(list.begin(), list.end());
    }
    // A set drops duplicates, so a single repeated nonce would leave fewer than 8 * 2000 = 16000
    // entries.
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

// The loopback probe test relies on these defaults: it sets only the instance id and asks the
// running manager for its port.
TEST(NetworkValues, Defaults) {
    const NetworkEndpoint endpoint;
    EXPECT_TRUE(endpoint.address.empty());
    EXPECT_EQ(endpoint.port, 0);
    EXPECT_EQ(endpoint.scopeId, 0u);
    EXPECT_TRUE(endpoint.interfaceName.empty());
    EXPECT_TRUE(endpoint.localAddress.empty());

    const NetworkConfig config;
    EXPECT_TRUE(config.discoveryInstanceId.empty());
    EXPECT_EQ(config.tcpPort, 0);
    EXPECT_EQ(config.udpPort, 0);
    EXPECT_TRUE(config.listenTcp);
    EXPECT_FALSE(config.allowDynamicPortFallback);
}

}  // namespace
}  // namespace Network
