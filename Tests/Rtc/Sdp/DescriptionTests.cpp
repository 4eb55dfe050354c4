// Reading and checking peers' descriptions and candidate lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "Rtc/Sdp/Description.h"
#include "Rtc/Sdp/OfferAnswer.h"
#include "SdpFixtures.h"

namespace rtc {
namespace {

using test::JoinLines;
using test::OurTransport;
using test::SplitLines;

// The valid offer that the tests start from, so a refusal can be traced to the edit made to it. It
// has 31 lines, and the expected errors name positions in it: a change in what generateSdp writes
// shifts those numbers.
std::vector<std::string> ValidOfferLines() {
    Description::Video video;
    video.addH264Codec(96, "profile-level-id=4d0034;packetization-mode=1;level-asymmetry-allowed=1");
    video.addSSRC(7, "pondrell-screen-video");
    return SplitLines(BuildOffer({video}, true, OurTransport()).generateSdp());
}

using Edit = std::function<void(std::vector<std::string>&)>;

// The prefix is captured by value, because the edit runs long after this call has returned. The
// same goes for the other helpers.
Edit Without(std::string prefix) {
    return [prefix](std::vector<std::string>& lines) {
        std::erase_if(lines, [&](const std::string& line) { return line.starts_with(prefix); });
    };
}

// Swaps the whole line, not just the prefix, and does so for each match. Without a match the lines
// stay as they are.
Edit Replace(std::string prefix, std::string with) {
    return [prefix, with](std::vector<std::string>& lines) {
        for (auto& line : lines) {
            if (line.starts_with(prefix)) line = with;
        }
    };
}

// Lines added at the end fall into the last media section unless they open one of their own.
Edit Append(size_t count, std::string line) {
    return [count, line](std::vector<std::string>& lines) { lines.insert(lines.end(), count, line); };
}

// Uses the first match only; without one the line goes to the end.
Edit InsertBefore(std::string prefix, std::string line) {
    return [prefix, line](std::vector<std::string>& lines) {
        const auto at = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
        lines.insert(at, line);
    };
}

// Runs the edits in order, each on the result of the one before, so an edit can rely on lines
// already renamed.
Edit All(std::vector<Edit> edits) {
    return [edits](std::vector<std::string>& lines) {
        for (const auto& edit : edits) edit(lines);
    };
}

struct RejectCase {
    const char* name;
    const char* rule;  // part of the error text
    Edit edit;
    Description::Type type = Description::Type::Offer;
};

class RejectedDescription : public testing::TestWithParam<RejectCase> {};

// Checks both that the right rule refuses the text and that the error does not repeat what the
// peer sent, the ICE password above all. An exception of another type is not caught here and fails
// the test.
TEST_P(RejectedDescription, ThrowsWithoutQuotingTheInput) {
    std::vector<std::string> lines = ValidOfferLines();
    GetParam().edit(lines);
    const std::string sdp = JoinLines(lines);
    std::string pwd;
    for (const auto& line : lines) {
        // The prefix "a=ice-pwd:" is 10 characters long. The password is taken after the edit, so
        // it is the one the parser sees.
        if (line.starts_with("a=ice-pwd:")) pwd = line.substr(10);
    }

    try {
        Description parsed(sdp, GetParam().type);
        FAIL() << "accepted";
    } catch (const std::invalid_argument& error) {
        const std::string message = error.what();
        EXPECT_TRUE(message.starts_with("SDP")) << message;
        EXPECT_NE(message.find(GetParam().rule), std::string::npos) << message;
        // An empty string is found in any text, so the search would fail wrongly in the case that
        // removes the password. Empty lines are skipped below for the same reason.
        if (!pwd.empty()) {
            EXPECT_EQ(message.find(pwd), std::string::npos) << message;
        }
        for (const auto& line : lines) {
            if (!line.empty()) {
                EXPECT_EQ(message.find(line), std::string::npos) << message;
            }
        }
    }
}

// A complete SHA-1 value of 20 bytes, so the case fails for want of SHA-256 and not because the
// line is malformed.
const std::string kSha1 = "a=fingerprint:sha-1 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33";

INSTANTIATE_TEST_SUITE_P(
    Rules, RejectedDescription,
    testing::Values(
        RejectCase{"NoFingerprint", "SDP: no sha-256 fingerprint", Without("a=fingerprint:")},
        RejectCase{"OnlySha1Fingerprint", "SDP: no sha-256 fingerprint", Replace("a=fingerprint:", kSha1)},
        RejectCase{"MalformedSha256", "line 7: malformed sha-256", Replace("a=fingerprint:", "a=fingerprint:sha-256 00:11")},
        RejectCase{"NoRtcpMux", "line 8: RTP section without rtcp-mux", Without("a=rtcp-mux")},
        RejectCase{"NoSetup", "missing setup", Without("a=setup:")},
        RejectCase{"NoIceUfrag", "missing ice-ufrag", Without("a=ice-ufrag:")},
        RejectCase{"IcePwdOf21Characters", "line 21: ice-pwd", Replace("a=ice-pwd:", "a=ice-pwd:abcdefghijklmnopqrstu")},
        RejectCase{"Over64KiB", "longer than 65536 bytes", Append(20, "a=x-pad:" + std::string(3600, 'p'))},
        RejectCase{"Over1000Lines", "line 1001: more than 1000 lines", Append(1000, "a=x-filler")},
        RejectCase{"LineOver4096Bytes", "line 32: line longer than 4096", Append(1, "a=x-long:" + std::string(4100, 'l'))},
        RejectCase{"Port70000", "line 8: port out of range", Replace("m=video", "m=video 70000 UDP/TLS/RTP/SAVPF 96")},
        RejectCase{"PayloadType128", "line 13: payload type out of range", Replace("a=rtpmap:", "a=rtpmap:128 H264/90000")},
        RejectCase{"SsrcOf30Digits", "line 18: ssrc out of range", Replace("a=ssrc:", "a=ssrc:123456789012345678901234567890 cname:x")},
        RejectCase{"SectionOutsideBundle", "line 24: section outside the BUNDLE", Replace("a=group:", "a=group:BUNDLE video")},
        RejectCase{"NoBundleGroup", "no BUNDLE group", Without("a=group:")},
        RejectCase{"MalformedCandidate", "line 22: malformed candidate", Replace("a=candidate:", "a=candidate:1 1 UDP x ::1 50000 typ host")},
        RejectCase{"NoVersionLine", "line 1: version", Without("v=")},
        RejectCase{"ActPassInAnAnswer", "actpass setup in an answer", [](std::vector<std::string>&) {}, Description::Type::Answer}),
    [](const testing::TestParamInfo<RejectCase>& param) { return std::string(param.param.name); });

// Whatever we read, we write back; these would put peer bytes into our text or make us
// write what we then refuse.
const std::string kUnnamedDataChannel = "m=application 0 UDP/DTLS/SCTP webrtc-datachannel";

INSTANTIATE_TEST_SUITE_P(
    NothingWeCannotWrite, RejectedDescription,
    testing::Values(
        RejectCase{"BareCrInMediaLine", "line 24: control character inside a line",
                   Replace("m=application", "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\rx-junk")},
        RejectCase{"BareCrInAttributeLine", "line 17: control character inside a line",
                   Replace("a=fmtp:", "a=fmtp:96 profile-level-id=4d0034\rpacketization-mode=1")},
        RejectCase{"BareCrInConnectionLine", "line 9: control character inside a line", Replace("c=", "c=IN IP4\r0.0.0.0")},
        RejectCase{"NulInsideLine", "line 20: control character inside a line",
                   Replace("a=ice-ufrag:", std::string("a=ice-ufrag:Uf7q\0x", 18))},
        RejectCase{"DelInsideLine", "line 3: control character inside a line", Replace("s=", "s=-\x7f")},
        RejectCase{"TwoSectionsWithoutMid", "line 33: duplicate mid",
                   All({Replace("a=mid:0", "a=mid:data"), Replace("a=group:", "a=group:BUNDLE video data"),
                        Append(2, kUnnamedDataChannel)})},
        RejectCase{"SectionWithoutMidAfterMidZero", "line 32: duplicate mid", Append(1, kUnnamedDataChannel)},
        RejectCase{"MidZeroAfterSectionWithoutMid", "line 27: duplicate mid", InsertBefore("m=application", kUnnamedDataChannel)},
        RejectCase{"MidGivenTwice", "line 26: duplicate mid", Replace("a=mid:0", "a=mid:video")}),
    [](const testing::TestParamInfo<RejectCase>& param) { return std::string(param.param.name); });

TEST(Description, TabInsideALineAndOneUnnamedRejectedSectionAreRead) {
    std::vector<std::string> lines = ValidOfferLines();
    // A tab is the one control character used here that must be accepted inside a line.
    Replace("s=", "s=a\tb")(lines);
    Append(1, "m=audio 0 RTP/AVP 0")(lines);
    Append(1, kUnnamedDataChannel)(lines);
    // Frees mid 0 for the unnamed section. The BUNDLE group names sections by mid, so it has to be
    // changed along with it.
    Replace("a=mid:0", "a=mid:data")(lines);
    Replace("a=group:", "a=group:BUNDLE video data")(lines);
    const Description parsed(JoinLines(lines), Description::Type::Offer);
    const std::string written = parsed.generateSdp();
    // The written text is compared with a second round of reading and writing, not with the input,
    // which lacks the mid line that writing adds.
    EXPECT_EQ(Description(written, Description::Type::Offer).generateSdp(), written);
    EXPECT_NE(written.find("a=mid:0\r\n"), std::string::npos);
}

TEST(Description, MaxMessageSizeDefaultsTo64KiBAndZeroMeansNoLimit) {
    const struct {
        std::optional<std::string> attribute;
        size_t expected;
    } cases[] = {
        {std::nullopt, 65536},
        {"0", std::numeric_limits<size_t>::max()},
        {"524304", 524304},
    };
    for (const auto& c : cases) {
        std::vector<std::string> lines = ValidOfferLines();
        if (c.attribute) {
            Replace("a=max-message-size:", "a=max-message-size:" + *c.attribute)(lines);
        } else {
            Without("a=max-message-size:")(lines);
        }
        // Joining with a bare newline also checks that the reader does not insist on CRLF.
        const Description parsed(JoinLines(lines, "\n"), Description::Type::Offer);
        ASSERT_NE(parsed.application(), nullptr);
        EXPECT_EQ(parsed.application()->effectiveMaxMessageSize(), c.expected) << c.attribute.value_or("absent");
    }
}

TEST(Description, MediaLevelTransportOverridesSessionLevel) {
    std::vector<std::string> lines = ValidOfferLines();
    // Move the fingerprint into the sections, add a session-level setup the tagged section overrides.
    const auto fingerprint = *std::find_if(lines.begin(), lines.end(),
                                           [](const std::string& l) { return l.starts_with("a=fingerprint:"); });
    Without("a=fingerprint:")(lines);
    lines.insert(lines.begin() + 4, "a=setup:passive");
    // Inserted at the same index as the line before, so it ends up above the setup line. Both stay
    // ahead of the first m= line and thus at session level.
    lines.insert(lines.begin() + 4, "a=fingerprint:sha-1 00:11");  // other hashes are ignored, even malformed
    for (size_t i = 0; i < lines.size(); ++i) {
        // The fingerprint goes right after each actpass setup line. For a match at index 20, ++i
        // makes it 21, the copy lands there, and the loop goes on at 22 without visiting the new
        // line.
        if (lines[i].starts_with("a=setup:actpass")) lines.insert(lines.begin() + static_cast<long>(++i), fingerprint);
    }
    const Description parsed(JoinLines(lines), Description::Type::Offer);
    // The session level says passive, so ActPass can come only from the section.
    EXPECT_EQ(parsed.role(), Description::Role::ActPass);
    EXPECT_EQ(parsed.fingerprint(), test::kFingerprint);
}

TEST(Candidate, ReadsFieldsAndRefusesMalformedLines) {
    const Candidate local("a=candidate:abc+/ 1 udp 2130706431 fe80::1%3 61000 typ host generation 0");
    EXPECT_EQ(local.foundation(), "abc+/");
    EXPECT_EQ(local.component(), 1u);
    EXPECT_TRUE(local.isUdp());
    EXPECT_TRUE(local.isHost());
    // The usual ICE priority of a host candidate: 126 * 2^24 + 65535 * 2^8 + 255. It is checked as
    // unsigned, since the field uses the full 32 bits.
    EXPECT_EQ(local.priority(), 2130706431u);
    // The zone after the percent sign is kept apart from the plain address.
    EXPECT_EQ(local.address(), "fe80::1");
    EXPECT_EQ(local.addressWithZone(), "fe80::1%3");
    EXPECT_EQ(local.port(), 61000);
    // The text comes back without the "a=" prefix but with the trailing extension fields.
    EXPECT_EQ(local.candidate(), "candidate:abc+/ 1 udp 2130706431 fe80::1%3 61000 typ host generation 0");

    // The numeric cases sit just past the edge: 4294967296 is 2^32, 65536 is 2^16, and component 0
    // is one below the first valid value.
    for (const char* bad : {
             "candidate:1 1 UDP 1 ::1 5000 typ",              // no type
             "candidate:1 0 UDP 1 ::1 5000 typ host",         // component 0
             "candidate:1 1 UDP 4294967296 ::1 5000 typ host",  // priority over 32 bits
             "candidate:1 1 UDP 1 ::1 65536 typ host",        // port over 16 bits
             "candidate:1 1 UDP 1 ::1 -1 typ host",           // signed port
             "candidate:1 1 UDP 1 ::1 5000 type host",        // "typ" misspelt
             "candidate:f@o 1 UDP 1 ::1 5000 typ host",       // foundation outside ice-char
             "a=ice-ufrag:abcd",                              // not a candidate
         }) {
        // The braces matter: with parentheses the statement would declare a variable named bad
        // instead of parsing the text.
        EXPECT_THROW(Candidate{bad}, std::invalid_argument) << bad;
    }
}

}  // namespace
}  // namespace rtc
