// The RTP V2 signaling record, byte by byte, and what the reader refuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Protocol/ByteOrder.h"
#include "Protocol/Wire/RtpV2Signal.h"

namespace ShareScreen {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks the RTP V2 signaling record, a 28-byte header of seven 32-bit words followed by SDP text,
// in both directions. This helper builds signals with a fixed session for the writer, while Frame
// builds raw bytes that the writer would not produce, so the reader can be tested on its own. The
// writer refuses by returning an empty vector; the reader returns false and, if given a string, a
// reason. The tests also hold the order of the reader's checks and the exact reason texts, so
// rewording or reordering them breaks this suite.
ShareScreenRtpSignal Signal(RtpV2SignalType type, std::string sdp,
                            ShareScreenCodec codec = ShareScreenCodec::H264) {
    ShareScreenRtpSignal signal;
    signal.type = type;
    signal.sessionId = 0x0000000100000002ull;
    signal.codec = codec;
    signal.sdp = std::move(sdp);
    return signal;
}

// A frame built field by field, so the reader sees headers the writer would refuse.
Bytes Frame(std::uint32_t magic, std::uint32_t version, std::uint32_t type, std::uint32_t codec,
            std::uint32_t sdpLength, std::size_t sdpBytes) {
    Bytes bytes;
    // The fixed 1 and 2 are the high and low session words, which read back as 4294967298 in the
    // reason texts.
    for (std::uint32_t word : {magic, version, type, 1u, 2u, codec, sdpLength}) {
        AppendHostU32(bytes, word);
    }
    // sdpBytes is what the frame really carries and sdpLength what it claims; keeping them apart
    // is what allows mismatched frames.
    bytes.resize(bytes.size() + sdpBytes, 'v');
    return bytes;
}

TEST(RtpV2Signal, WritesLittleEndianFrameAndReadsItBack) {
    const Bytes bytes =
        SerializeRtpV2Signal(Signal(RtpV2SignalType::Offer, "v=0\r\n", ShareScreenCodec::H265));
    const Bytes header = {
        0x54, 0x52, 0x56, 0x4B,  // magic
        0x02, 0x00, 0x00, 0x00,  // version
        0x02, 0x00, 0x00, 0x00,  // Offer
        0x01, 0x00, 0x00, 0x00,  // session high
        0x02, 0x00, 0x00, 0x00,  // session low
        0x02, 0x00, 0x00, 0x00,  // codec H.265
        0x05, 0x00, 0x00, 0x00,  // sdpLength
    };
    // 28 header bytes plus the 5 characters of the SDP.
    ASSERT_EQ(bytes.size(), 33u);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 28), header);

    ShareScreenRtpSignal out;
    // Starts non-empty to show that a successful parse clears the text.
    std::string reason = "stale";
    ASSERT_TRUE(ParseRtpV2Signal(bytes, out, &reason));
    EXPECT_TRUE(reason.empty());
    EXPECT_EQ(out.type, RtpV2SignalType::Offer);
    EXPECT_EQ(out.sessionId, 0x0000000100000002ull);
    EXPECT_EQ(out.codec, ShareScreenCodec::H265);
    EXPECT_EQ(out.sdp, "v=0\r\n");
}

TEST(RtpV2Signal, WriterRefusals) {
    // Offer and Answer need an SDP, Ready and Failed must not have one, and Capability is written
    // without one. The limit of 65536 bytes is inclusive.
    const struct {
        const char* what;
        ShareScreenRtpSignal signal;
        bool written;
    } cases[] = {
        {"Offer with SDP", Signal(RtpV2SignalType::Offer, "x"), true},
        {"Answer without SDP", Signal(RtpV2SignalType::Answer, ""), false},
        {"Offer without SDP", Signal(RtpV2SignalType::Offer, ""), false},
        {"Capability without SDP", Signal(RtpV2SignalType::Capability, ""), true},
        {"Ready with SDP", Signal(RtpV2SignalType::Ready, "x"), false},
        {"Failed with SDP", Signal(RtpV2SignalType::Failed, "x"), false},
        {"SDP of 65536", Signal(RtpV2SignalType::Answer, std::string(65536, 'a')), true},
        {"SDP of 65537", Signal(RtpV2SignalType::Answer, std::string(65537, 'a')), false},
        {"type 0", Signal(static_cast<RtpV2SignalType>(0), ""), false},
        {"type 6", Signal(static_cast<RtpV2SignalType>(6), ""), false},
        {"codec 3", Signal(RtpV2SignalType::Ready, "", static_cast<ShareScreenCodec>(3)), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(!SerializeRtpV2Signal(c.signal).empty(), c.written) << c.what;
    }
}

TEST(RtpV2Signal, ReaderReasonsInCheckOrder) {
    const std::uint32_t kMagic = kRtpV2SignalMagic;
    // Some rows break more than one rule, and the earlier check must win. 27 zero bytes also lack
    // the magic but report the short header; a frame claiming 65537 with 3 bytes present also has
    // a wrong length but reports the size limit first.
    const struct {
        const char* what;
        Bytes bytes;
        const char* reason;
    } cases[] = {
        {"27 bytes", Bytes(27, 0), "truncated-header"},
        {"magic", Frame(0x4B565255, 2, 4, 1, 0, 0), "invalid-magic"},
        {"version 1", Frame(kMagic, 1, 4, 1, 0, 0), "unsupported-version"},
        {"type 6", Frame(kMagic, 2, 6, 1, 0, 0), "unsupported-type"},
        {"codec 0", Frame(kMagic, 2, 4, 0, 0, 0), "unsupported-codec"},
        {"short frame claiming 65537", Frame(kMagic, 2, 2, 1, 65537, 3), "oversized-sdp"},
        {"full frame of 65537", Frame(kMagic, 2, 2, 1, 65537, 65537), "oversized-sdp"},
        {"one SDP byte missing", Frame(kMagic, 2, 2, 1, 10, 9), "sdp-length-mismatch"},
        {"one trailing byte", Frame(kMagic, 2, 4, 1, 0, 1), "sdp-length-mismatch"},
        {"Offer without SDP", Frame(kMagic, 2, 2, 1, 0, 0), "unexpected-sdp-presence"},
        {"Ready with SDP", Frame(kMagic, 2, 4, 1, 3, 3), "unexpected-sdp-presence"},
    };
    for (const auto& c : cases) {
        ShareScreenRtpSignal out;
        std::string reason;
        EXPECT_FALSE(ParseRtpV2Signal(c.bytes, out, &reason)) << c.what;
        // Only the first word is compared, as details follow it after a space. If there is no
        // space, find returns npos and substr keeps the whole text.
        EXPECT_EQ(reason.substr(0, reason.find(' ')), c.reason) << c.what;
        EXPECT_FALSE(ParseRtpV2Signal(c.bytes, out)) << c.what;  // without a reason text
    }
    ShareScreenRtpSignal out;
    // An Answer at exactly the limit is accepted, the counterpart of the 65537 rows above.
    EXPECT_TRUE(ParseRtpV2Signal(Frame(kMagic, 2, 3, 2, 65536, 65536), out));
    EXPECT_EQ(out.sdp.size(), 65536u);
}

TEST(RtpV2Signal, RejectionTexts) {
    ShareScreenRtpSignal out;
    std::string reason;
    // Below 28 bytes no header field is reported, only the byte count.
    EXPECT_FALSE(ParseRtpV2Signal(Bytes(27, 0xFF), out, &reason));
    EXPECT_EQ(reason, "truncated-header payloadBytes=27");

    // payloadBytes=37 is the real frame, 28 + 9, while sdpBytes=10 is the length the header
    // claims. Codec 2 passes the codec check even though the text prints expectedCodec=1.
    EXPECT_FALSE(ParseRtpV2Signal(Frame(kRtpV2SignalMagic, 2, 2, 2, 10, 9), out, &reason));
    EXPECT_EQ(reason,
              "sdp-length-mismatch payloadBytes=37 magic=1263948372 version=2 expectedVersion=2 type=2 "
              "session=4294967298 codec=2(H265) expectedCodec=1(H264) sdpBytes=10");

    // Magic, version, type and codec are all wrong. The reason names only the first failure, but
    // the remaining header values are still printed.
    EXPECT_FALSE(ParseRtpV2Signal(Frame(0xFFFFFFFF, 7, 9, 5, 0, 0), out, &reason));
    EXPECT_EQ(reason,
              "invalid-magic payloadBytes=28 magic=4294967295 version=7 expectedVersion=2 type=9 "
              "session=4294967298 codec=5(Unknown) expectedCodec=1(H264) sdpBytes=0");
}

TEST(RtpV2Signal, ResetsOutputAndReasonOnEntry) {
    // Filled with non-default values, so the checks below prove that even a parse failing at the
    // first step resets the output instead of keeping the old signal.
    ShareScreenRtpSignal out = Signal(RtpV2SignalType::Answer, "old", ShareScreenCodec::H265);
    std::string reason = "old reason";
    EXPECT_FALSE(ParseRtpV2Signal(Bytes(3, 0), out, &reason));
    EXPECT_EQ(out.type, RtpV2SignalType::Capability);
    EXPECT_EQ(out.sessionId, 0u);
    EXPECT_EQ(out.codec, ShareScreenCodec::H264);
    EXPECT_TRUE(out.sdp.empty());
    EXPECT_EQ(reason, "truncated-header payloadBytes=3");

    ASSERT_TRUE(ParseRtpV2Signal(SerializeRtpV2Signal(Signal(RtpV2SignalType::Ready, "")), out, &reason));
    EXPECT_TRUE(reason.empty());
}

TEST(RtpV2Signal, TypeNames) {
    const char* names[] = {"Unknown", "Capability", "Offer", "Answer", "Ready", "Failed", "Unknown"};
    // The value is the index into names, and 0 and 6 sit just outside the valid range of 1 to 5.
    for (std::uint32_t type = 0; type <= 6; ++type) {
        EXPECT_STREQ(RtpV2SignalTypeName(static_cast<RtpV2SignalType>(type)), names[type]);
        EXPECT_EQ(IsValidRtpV2SignalType(static_cast<RtpV2SignalType>(type)), type >= 1 && type <= 5);
    }
}

}  // namespace
}  // namespace ShareScreen
