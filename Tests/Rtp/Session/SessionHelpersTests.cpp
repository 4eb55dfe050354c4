// The session's pure helpers as tables: fmtp, candidate filter, access-unit check, addresses.
#include <gtest/gtest.h>

#include "Rtp/Assembly/AccessUnitInspection.h"
#include "Rtp/FormatLog.h"
#include "Rtp/Session/HostCandidateFilter.h"
#include "Rtp/Ipv6Address.h"
#include "Rtp/Session/VideoFmtp.h"

namespace {

using ShareScreen::ShareScreenCodec;

// Checks the format parameters built for each codec, profile, chroma and bit depth. Plain main
// 4:2:0 at 8 bits adds no x-pondrell entries, so H.265 gives an empty string there and H.264 only
// its three common parameters. The other rows carry profile, chroma and bit depth together.
TEST(BuildVideoFmtp, Table) {
    struct Case {
        ShareScreenCodec codec;
        const char* profile;
        const char* chroma;
        uint32_t bitDepth;
        const char* expected;
    };
    // The H.265 profile-id follows the profile name and not the chroma: main with 444 stays at 1,
    // while main444 gives 4.
    const Case cases[] = {
        {ShareScreenCodec::H264, "main", "420", 8, "profile-level-id=4d0034;packetization-mode=1;level-asymmetry-allowed=1"},
        {ShareScreenCodec::H264, "high444", "444", 8,
         "profile-level-id=f40034;packetization-mode=1;level-asymmetry-allowed=1;x-pondrell-profile=high444;"
         "x-pondrell-chroma=444;x-pondrell-bit-depth=8"},
        {ShareScreenCodec::H264, "high422", "422", 8,
         "profile-level-id=7a0034;packetization-mode=1;level-asymmetry-allowed=1;x-pondrell-profile=high422;"
         "x-pondrell-chroma=422;x-pondrell-bit-depth=8"},
        {ShareScreenCodec::H264, "high", "420", 8,
         "profile-level-id=640034;packetization-mode=1;level-asymmetry-allowed=1;x-pondrell-profile=high;"
         "x-pondrell-chroma=420;x-pondrell-bit-depth=8"},
        {ShareScreenCodec::H265, "main", "420", 8, ""},
        {ShareScreenCodec::H265, "main10", "420", 10,
         "profile-id=2;x-pondrell-profile=main10;x-pondrell-chroma=420;x-pondrell-bit-depth=10"},
        {ShareScreenCodec::H265, "main", "444", 8,
         "profile-id=1;x-pondrell-profile=main;x-pondrell-chroma=444;x-pondrell-bit-depth=8"},
        {ShareScreenCodec::H265, "main444", "444", 8,
         "profile-id=4;x-pondrell-profile=main444;x-pondrell-chroma=444;x-pondrell-bit-depth=8"},
    };
    // The rows have no name, so a failure prints profile, chroma and bit depth to identify its
    // row.
    for (const auto& c : cases)
        EXPECT_EQ(Share::BuildVideoFmtp(c.codec, c.profile, c.chroma, c.bitDepth), c.expected)
            << c.profile << "/" << c.chroma << "/" << c.bitDepth;
}

// Session lines without a candidate. Passed alone they must give an empty result, so the head by
// itself never counts as a usable description.
constexpr const char* kHead = "v=0\r\no=- 1 0 IN IP4 127.0.0.1\r\ns=-\r\n";

// A description is either kept and rewritten or refused as a whole, with an empty string as the
// refusal. One unacceptable candidate is enough: a valid host line followed by an srflx line gives
// nothing, not the host line alone.
TEST(FilterHostCandidates, Table) {
    struct Case {
        const char* name;
        std::string sdp;
        const char* expected;
        // Scope id written into a link-local candidate in place of the one in the text. With 7,
        // fe80::1%9 becomes fe80::1%7, and the %2 of the expected address plays no part. With 0 a
        // link-local candidate is refused.
        uint32_t scope;
        std::string result;
    };
    const std::string head = kHead;
    const std::string host = "a=candidate:1 1 UDP 2122260223 2001:db8::5 50000 typ host";
    const std::string kept = "a=candidate:1 1 UDP 2122260223 2001:db8::5 50000 typ host\r\n";
    // Kept lines come out with CRLF, an upper-case UDP and nothing after "typ host", but the
    // address keeps its own spelling: 2001:DB8:0::5 matches 2001:db8::5%3 and is not rewritten.
    // The number rows sit just past the limits, such as port 65536 and priority 4294967296, one
    // more than 32 bits can hold.
    const Case cases[] = {
        {"kept", head + host + "\r\na=end-of-candidates\r\n", "2001:db8::5", 0,
         head + kept + "a=end-of-candidates\r\n"},
        {"same address written another way", head + "a=candidate:1 1 udp 7 2001:DB8:0::5 9 typ host\n",
         "2001:db8::5%3", 0, head + "a=candidate:1 1 UDP 7 2001:DB8:0::5 9 typ host\r\n"},
        {"LF line ends and no final line break", "v=0\ns=-\n" + host, "2001:db8::5", 0, "v=0\r\ns=-\r\n" + kept},
        {"extra attributes dropped", head + host + " generation 0 network-id 1\r\n", "2001:db8::5", 0, head + kept},
        {"link-local gets the scope", head + "a=candidate:x 1 UDP 5 fe80::1%9 4000 typ host\r\n", "fe80::1%2", 7,
         head + "a=candidate:x 1 UDP 5 fe80::1%7 4000 typ host\r\n"},
        {"link-local with scope 0", head + "a=candidate:x 1 UDP 5 fe80::1 4000 typ host\r\n", "fe80::1", 0, ""},
        {"another address", head + "a=candidate:1 1 UDP 1 2001:db8::6 5 typ host\r\n", "2001:db8::5", 0, ""},
        {"host plus srflx", head + host + "\r\na=candidate:2 1 UDP 1 2001:db8::5 6 typ srflx raddr :: rport 0\r\n",
         "2001:db8::5", 0, ""},
        {"tcp", head + "a=candidate:1 1 TCP 1 2001:db8::5 5 typ host tcptype passive\r\n", "2001:db8::5", 0, ""},
        {"component 2", head + "a=candidate:1 2 UDP 1 2001:db8::5 5 typ host\r\n", "2001:db8::5", 0, ""},
        {"port 0", head + "a=candidate:1 1 UDP 1 2001:db8::5 0 typ host\r\n", "2001:db8::5", 0, ""},
        {"port 65536", head + "a=candidate:1 1 UDP 1 2001:db8::5 65536 typ host\r\n", "2001:db8::5", 0, ""},
        {"30-digit priority", head + "a=candidate:1 1 UDP 123456789012345678901234567890 2001:db8::5 5 typ host\r\n",
         "2001:db8::5", 0, ""},
        {"priority 2^32", head + "a=candidate:1 1 UDP 4294967296 2001:db8::5 5 typ host\r\n", "2001:db8::5", 0, ""},
        {"signed port", head + "a=candidate:1 1 UDP 1 2001:db8::5 +5 typ host\r\n", "2001:db8::5", 0, ""},
        {"IPv4 candidate", head + "a=candidate:1 1 UDP 1 192.0.2.1 5 typ host\r\n", "2001:db8::5", 0, ""},
        {"short candidate", head + "a=candidate:1 1 UDP 1 2001:db8::5 5 typ\r\n", "2001:db8::5", 0, ""},
        {"no candidate", head, "2001:db8::5", 0, ""},
        {"bad expected address", head + host, "not-an-address", 0, ""},
        {"empty", "", "2001:db8::5", 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Share::FilterHostCandidates(c.sdp, c.expected, c.scope), c.result) << c.name;

    // The filler alone is 65536 bytes, so head and candidate push the text over the limit although
    // the candidate itself is acceptable.
    const std::string big = head + host + "\r\n" + std::string(65536, 'x');
    EXPECT_EQ(Share::FilterHostCandidates(big, "2001:db8::5", 0), "") << "over 64 KiB";
    // The separator is 6 bytes, so host, separator and filler add up to exactly 65536. The last
    // line has no line break and gains two bytes, which makes 65538.
    EXPECT_EQ(Share::FilterHostCandidates(host + "\r\nx=\r\n" + std::string(65536 - host.size() - 6, 'y'), "2001:db8::5", 0)
                  .size(),
              65536u + 2) << "exactly 64 KiB is read; its last line gains CRLF";
}

// Covers splitting at start codes, moving parameter sets to the front and finding random access
// pictures. Parameter sets come complete or not at all: an SPS without a PPS fails even when sets
// are not required.
TEST(InspectAccessUnit, Table) {
    struct Case {
        const char* name;
        bool h265;
        bool requireParameterSets;
        std::vector<uint8_t> picture;
        bool ok;
        bool randomAccess;
        std::vector<uint8_t> normalized;
    };
    // The unit type is the low five bits of the first byte in H.264, so 0x65 is 5, and the six
    // bits above the lowest in H.265, so 0x2A is 21 and 0x2C is 22. Bytes before the first start
    // code are dropped, like the 9, 9 in the first row. A dropped one-byte H.265 unit doesn't
    // count for random access either.
    const Case cases[] = {
        {"h264 idr with parameter sets after it", false, true,
         {9, 9, 0, 0, 0, 1, 0x65, 1, 0, 0, 0, 1, 0x67, 2, 0, 0, 0, 1, 0x68, 3},
         true, true, {0, 0, 0, 1, 0x67, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 1}},
        {"h264 sps without pps", false, false, {0, 0, 0, 1, 0x67, 2, 0, 0, 0, 1, 0x65, 1}, false, true, {}},
        {"h264 only parameter sets", false, true, {0, 0, 0, 1, 0x67, 2, 0, 0, 0, 1, 0x68, 3}, false, false, {}},
        {"h264 p picture, sets not required", false, false, {0, 0, 0, 1, 0x41, 7}, true, false, {0, 0, 0, 1, 0x41, 7}},
        {"h264 p picture, sets required", false, true, {0, 0, 0, 1, 0x41, 7}, false, false, {}},
        {"no start code", false, false, {0x41, 7}, false, false, {}},
        {"h265 type 16 is random access", true, false, {0, 0, 0, 1, 0x20, 1, 5}, true, true, {0, 0, 0, 1, 0x20, 1, 5}},
        {"h265 type 21 is random access", true, false, {0, 0, 0, 1, 0x2A, 1, 5}, true, true, {0, 0, 0, 1, 0x2A, 1, 5}},
        {"h265 type 22 is not", true, false, {0, 0, 0, 1, 0x2C, 1, 5}, true, false, {0, 0, 0, 1, 0x2C, 1, 5}},
        {"h265 vps sps pps and idr", true, true,
         {0, 0, 0, 1, 0x26, 1, 0, 0, 0, 1, 0x40, 1, 0, 0, 0, 1, 0x42, 1, 0, 0, 0, 1, 0x44, 1},
         true, true, {0, 0, 0, 1, 0x40, 1, 0, 0, 0, 1, 0x42, 1, 0, 0, 0, 1, 0x44, 1, 0, 0, 0, 1, 0x26, 1}},
        {"h265 missing vps", true, false, {0, 0, 0, 1, 0x42, 1, 0, 0, 0, 1, 0x44, 1, 0, 0, 0, 1, 0x26, 1}, false, true, {}},
        {"h265 one-byte unit dropped", true, false, {0, 0, 0, 1, 0x26, 0, 0, 0, 1, 0x02, 1}, true, false,
         {0, 0, 0, 1, 0x02, 1}},
    };
    for (const auto& c : cases) {
        // Starts with a stray byte, so a function that appended to the output instead of replacing
        // it would fail the comparison.
        std::vector<uint8_t> normalized{0xEE};
        // Starts as the opposite of the expected value, so the check below passes only if the
        // function sets it, also when it returns false.
        bool randomAccess = !c.randomAccess;
        EXPECT_EQ(Share::InspectAccessUnit(c.picture, c.h265, normalized, randomAccess, c.requireParameterSets), c.ok)
            << c.name;
        // After a failure the output is left unchecked; the empty lists in those rows make no
        // statement about it.
        if (c.ok) {
            EXPECT_EQ(normalized, c.normalized) << c.name;
        }
        EXPECT_EQ(randomAccess, c.randomAccess) << c.name;
    }
}

// Link-local addresses need a numeric, non-zero scope. febf::1 is still in fe80::/10 and needs
// one, while fec0::1 is just outside and passes without. Loopback is usable; unspecified,
// multicast and IPv4-mapped addresses are not.
TEST(IsUsableIpv6Address, Table) {
    const std::pair<const char*, bool> cases[] = {
        {"fe80::1%12", true},     {"fe80::1%0", false},      {"fe80::1%00", false},     {"fe80::1%", false},
        {"fe80::1", false},       {"fe80::1%eth0", false},   {"febf::1%3", true},       {"fec0::1", true},
        {"::", false},            {"ff02::1", false},        {"::ffff:1.2.3.4", false}, {"2001:db8::1", true},
        {"::1", true},            {"1.2.3.4", false},        {"", false},               {"2001:db8::1%5", true},
    };
    for (const auto& [text, usable] : cases) EXPECT_EQ(ShareScreen::IsUsableIpv6Address(text), usable) << text;
}

TEST(Ipv6Text, StripScopeIdAndSameAddress) {
    // The cut is at the first percent sign, so a second one goes with it.
    EXPECT_EQ(Share::StripScopeId("fe80::1%3%4"), "fe80::1");
    EXPECT_EQ(Share::StripScopeId("::1"), "::1");
    EXPECT_TRUE(Share::SameIpv6Address("fe80::1%3", "FE80:0::1"));
    EXPECT_FALSE(Share::SameIpv6Address("fe80::1", "fe80::2"));
    // Text that is not an address equals nothing, not even itself.
    EXPECT_FALSE(Share::SameIpv6Address("x", "x"));
}

TEST(FormatLogLine, CutsAt2048BytesAndEndsWithCrLf) {
    EXPECT_EQ(Share::FormatLogLine("a=%d b=%s", 5, "x"), "a=5 b=x\r\n");
    const std::string longText(5000, 'z');
    const std::string line = Share::FormatLogLine("%s", longText.c_str());
    // The text is cut to 2047 characters, which with a terminating zero fill 2048 bytes. CRLF is
    // added after the cut, so a shortened line still ends properly.
    EXPECT_EQ(line.size(), 2047u + 2);
    EXPECT_EQ(line.substr(2045), "zz\r\n");
}

}  // namespace
