// SRTP and SRTCP protection round trips, replays and tampering, per profile.
#include "Rtc/Dtls/SrtpSession.h"

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <vector>

namespace rtc {
namespace {

using Bytes = std::vector<std::byte>;

// Checks SrtpSession by passing packets between two sessions with crossed keys, once per SRTP
// profile, and checks key sizes and wiping on their own. Keys derives its bytes from a seed, so
// the same profile and seed give the same material on both sides. Protecting and unprotecting
// change the packet in place, so the tests copy a protected packet before it is opened and build
// the plain one anew to compare. The counters of the receiving session tell why a packet was
// refused.
SrtpKeyMaterial Keys(SrtpProfile profile, std::uint8_t seed)
{
    const SrtpKeySizes sizes = KeySizesOf(profile);
    std::vector<std::uint8_t> bytes(sizes.key + sizes.salt);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed + i * 3);
    }
    return SrtpKeyMaterial(std::move(bytes));
}

Bytes Rtp(int sequence)
{
    Bytes packet{std::byte{0x80}, std::byte{96}, static_cast<std::byte>(sequence >> 8),
                 static_cast<std::byte>(sequence & 0xFF)};
    for (int value : {0, 0, 0x10, 0, 0x11, 0x22, 0x33, 0x45}) {
        packet.push_back(static_cast<std::byte>(value));
    }
    for (int i = 0; i < 100; ++i) {
        packet.push_back(static_cast<std::byte>(i));
    }
    return packet;
}

// A receiver report without report blocks (RFC 3550 section 6.4.2).
Bytes Rtcp()
{
    // The length field of 1 counts 32-bit words less one: (1 + 1) * 4 = 8 bytes, the whole report.
    return {std::byte{0x80}, std::byte{201}, std::byte{0}, std::byte{1},
            std::byte{0x55}, std::byte{0x66}, std::byte{0x77}, std::byte{0x89}};
}

struct ProfileCase {
    SrtpProfile profile;
    std::size_t rtpOverhead;   // authentication tag
    std::size_t rtcpOverhead;  // E flag and SRTCP index, then the tag
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ProfileCase; failures then show the profile instead of raw bytes.
void PrintTo(const ProfileCase& item, std::ostream* out)
{
    *out << (item.profile == SrtpProfile::AeadAes128Gcm ? "AEAD_AES_128_GCM" : "AES128_CM_SHA1_80");
}

class SrtpSessionTest : public ::testing::TestWithParam<ProfileCase> {
protected:
    // Two sessions with fixed keys: each one's outbound keys are the other's inbound keys.
    void SetUp() override
    {
        const SrtpProfile profile = GetParam().profile;
        sender = std::make_unique<SrtpSession>(profile, Keys(profile, 1), Keys(profile, 101));
        receiver = std::make_unique<SrtpSession>(profile, Keys(profile, 101), Keys(profile, 1));
    }

    std::unique_ptr<SrtpSession> sender;
    std::unique_ptr<SrtpSession> receiver;
};

TEST_P(SrtpSessionTest, ProtectsAndUnprotectsRtpAndRtcp)
{
    Bytes rtp = Rtp(1);
    ASSERT_TRUE(sender->protectRtp(rtp));
    // The plain packet has 12 + 100 = 112 bytes, so GCM gives 128 and AES-CM 122.
    EXPECT_EQ(rtp.size(), Rtp(1).size() + GetParam().rtpOverhead);
    const Bytes plain = Rtp(1);
    // The comparison starts at byte 12 because the RTP header before it stays in clear and would
    // be equal.
    EXPECT_NE(Bytes(rtp.begin() + 12, rtp.begin() + 40), Bytes(plain.begin() + 12, plain.begin() + 40))
        << "payload must be encrypted";
    ASSERT_TRUE(receiver->unprotectRtp(rtp));
    EXPECT_EQ(rtp, Rtp(1));

    Bytes rtcp = Rtcp();
    ASSERT_TRUE(sender->protectRtcp(rtcp));
    EXPECT_EQ(rtcp.size(), Rtcp().size() + GetParam().rtcpOverhead);
    ASSERT_TRUE(receiver->unprotectRtcp(rtcp));
    EXPECT_EQ(rtcp, Rtcp());

    // The other direction uses the other keys.
    Bytes back = Rtp(9);
    ASSERT_TRUE(receiver->protectRtp(back));
    ASSERT_TRUE(sender->unprotectRtp(back));
    EXPECT_EQ(back, Rtp(9));
    EXPECT_EQ(receiver->counters().authenticationFailures + receiver->counters().replays, 0u);
}

TEST_P(SrtpSessionTest, RefusesReplaysAndAlteredPackets)
{
    Bytes rtp = Rtp(2);
    ASSERT_TRUE(sender->protectRtp(rtp));
    Bytes replay = rtp;
    Bytes flipped = Rtp(3);
    ASSERT_TRUE(sender->protectRtp(flipped));
    // Byte 20 lies in the encrypted payload. For RTCP, byte 5 is altered below: it belongs to the
    // SSRC, which stays readable but is still covered by the tag.
    flipped[20] ^= std::byte{0x01};
    Bytes rtcp = Rtcp();
    ASSERT_TRUE(sender->protectRtcp(rtcp));
    Bytes rtcpReplay = rtcp;
    Bytes rtcpFlipped = Rtcp();
    ASSERT_TRUE(sender->protectRtcp(rtcpFlipped));
    rtcpFlipped[5] ^= std::byte{0x80};

    ASSERT_TRUE(receiver->unprotectRtp(rtp));
    EXPECT_FALSE(receiver->unprotectRtp(replay));
    EXPECT_FALSE(receiver->unprotectRtp(flipped));
    ASSERT_TRUE(receiver->unprotectRtcp(rtcp));
    EXPECT_FALSE(receiver->unprotectRtcp(rtcpReplay));
    EXPECT_FALSE(receiver->unprotectRtcp(rtcpFlipped));
    // RTP and RTCP share these counters: one replay and one altered packet of either kind make 2
    // and 2.
    EXPECT_EQ(receiver->counters().replays, 2u);
    EXPECT_EQ(receiver->counters().authenticationFailures, 2u);

    // A failed packet does not advance the replay window: the genuine one still passes.
    Bytes genuine = Rtp(4);
    ASSERT_TRUE(sender->protectRtp(genuine));
    EXPECT_TRUE(receiver->unprotectRtp(genuine));
}

TEST_P(SrtpSessionTest, RefusesTruncatedPackets)
{
    Bytes shortRtp(11, std::byte{0x80});
    Bytes shortRtcp(7, std::byte{0x80});
    EXPECT_FALSE(sender->protectRtp(shortRtp));
    EXPECT_FALSE(receiver->unprotectRtp(shortRtp));
    EXPECT_FALSE(receiver->unprotectRtcp(shortRtcp));
    Bytes headerOnly = Rtp(5);
    headerOnly.resize(12);
    EXPECT_FALSE(receiver->unprotectRtp(headerOnly));  // no room for a tag
    // Counts the three refusals by the receiver; the failed protectRtp above belongs to the
    // sender. Which of the two counters a short packet raises is left open.
    EXPECT_GE(receiver->counters().otherFailures + receiver->counters().authenticationFailures, 3u);
}

INSTANTIATE_TEST_SUITE_P(Profiles, SrtpSessionTest,
                         ::testing::Values(ProfileCase{SrtpProfile::AeadAes128Gcm, 16, 4 + 16},
                                           ProfileCase{SrtpProfile::Aes128CmSha1_80, 10, 4 + 10}),
                         [](const auto& param) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so the profile names with hyphens or spaces would not do.
                             return param.param.profile == SrtpProfile::AeadAes128Gcm ? std::string("AesGcm")
                                                                                     : std::string("AesCmSha1");
                         });

TEST(SrtpSession, RefusesKeysOfTheWrongSize)
{
    // AES-CM takes a 16-byte key and a 14-byte salt, 30 bytes, while GCM takes 16 + 12 = 28, so
    // the material does not fit. The second case passes none at all for one direction.
    EXPECT_THROW(SrtpSession(SrtpProfile::AeadAes128Gcm, Keys(SrtpProfile::Aes128CmSha1_80, 1),
                             Keys(SrtpProfile::AeadAes128Gcm, 2)),
                 std::runtime_error);
    EXPECT_THROW(SrtpSession(SrtpProfile::Aes128CmSha1_80, Keys(SrtpProfile::Aes128CmSha1_80, 1),
                             SrtpKeyMaterial{}),
                 std::runtime_error);
}

TEST(SrtpKeyMaterial, MovedFromAndWipedHoldNothing)
{
    SrtpKeyMaterial keys = Keys(SrtpProfile::AeadAes128Gcm, 7);
    SrtpKeyMaterial moved = std::move(keys);
    // A move must empty its source, so that the key bytes have one owner and wiping that owner is
    // enough.
    EXPECT_TRUE(keys.bytes().empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(moved.bytes().size(), 28u);
    moved.wipe();
    EXPECT_TRUE(moved.bytes().empty());
}

}  // namespace
}  // namespace rtc
