// Our offers and answers: their layout, and that they parse back.
#include <gtest/gtest.h>

#include <regex>

#include "Rtc/Sdp/OfferAnswer.h"
#include "SdpFixtures.h"

namespace rtc {
namespace {

using test::JoinLines;
using test::kFingerprint;
using test::kPwd;
using test::kUfrag;
using test::OurTransport;
using test::SplitLines;

// Builds the offer used by both the layout test and the answer test: one send-only video section
// with payload type 96 and one SSRC, plus the data channel section. An empty fmtp is passed
// through as std::nullopt, and in the H.265 case that yields no a=fmtp line at all.
Description OurOffer(bool h265, std::optional<std::string> fmtp) {
    Description::Video video("video", Description::Direction::SendOnly);
    if (h265) {
        video.addH265Codec(96, fmtp);
    } else {
        video.addH264Codec(96, fmtp);
    }
    // The SSRC is above 2147483647, so it would come out negative or fail to parse if it passed
    // through a signed 32-bit integer on the way to or from the text.
    video.addSSRC(2882400001u, "pondrell-screen-video");
    return BuildOffer({video}, true, OurTransport());
}

struct OfferCase {
    bool h265;
    std::optional<std::string> fmtp;
    // The lines expected between a=rtcp-mux and a=ssrc, in order. They are the one part of the
    // layout that differs between the cases.
    std::vector<std::string> codecLines;
};

class OurOfferTest : public testing::TestWithParam<OfferCase> {};

TEST_P(OurOfferTest, HasTheOfferLayoutAndParsesBack) {
    const auto& param = GetParam();
    const std::string sdp = OurOffer(param.h265, param.fmtp).generateSdp("\r\n");

    // Checked on the raw text because SplitLines gives the same result whether or not the last
    // line is terminated.
    ASSERT_TRUE(sdp.ends_with("\r\n"));
    // The empty second entry stands in for the o= line, whose session id is not known beforehand.
    // That line is matched by pattern below and then blanked, so the rest can be compared as a
    // whole.
    std::vector<std::string> expected = {
        "v=0", "", "s=-", "t=0 0", "a=group:BUNDLE video 0", "a=msid-semantic:WMS *",
        "a=fingerprint:sha-256 " + kFingerprint, "m=video 9 UDP/TLS/RTP/SAVPF 96", "c=IN IP4 0.0.0.0",
        "a=mid:video", "a=sendonly", "a=rtcp-mux"};
    expected.insert(expected.end(), param.codecLines.begin(), param.codecLines.end());
    // Both bundled sections repeat the setup role and the ICE credentials, but the candidate and
    // a=end-of-candidates appear in the first section alone. The order matters here, since the
    // vectors are compared element by element.
    const std::vector<std::string> tail = {"a=ssrc:2882400001 cname:pondrell-screen-video",
                                           "a=setup:actpass",
                                           "a=ice-ufrag:" + kUfrag,
                                           "a=ice-pwd:" + kPwd,
                                           "a=candidate:1 1 UDP 2015363327 ::1 50000 typ host",
                                           "a=end-of-candidates",
                                           "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
                                           "c=IN IP4 0.0.0.0",
                                           "a=mid:0",
                                           "a=sctp-port:5000",
                                           "a=max-message-size:524304",
                                           "a=setup:actpass",
                                           "a=ice-ufrag:" + kUfrag,
                                           "a=ice-pwd:" + kPwd};
    expected.insert(expected.end(), tail.begin(), tail.end());

    std::vector<std::string> lines = SplitLines(sdp);
    // Fatal on a mismatch, which also guarantees that lines[1] exists; the whole SDP is printed to
    // show which line is extra or absent.
    ASSERT_EQ(lines.size(), expected.size()) << sdp;
    // Nineteen digits is the length of the largest signed 64-bit value, 9223372036854775807, so
    // the pattern admits a session id of that size but no sign and no twentieth digit.
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("o=- [0-9]{1,19} 0 IN IP4 127\\.0\\.0\\.1"))) << lines[1];
    lines[1].clear();
    EXPECT_EQ(lines, expected);
    for (const auto& line : lines) EXPECT_EQ(line.find('\r'), std::string::npos);

    // Parsing and writing again must reproduce the text exactly, including the o= line blanked
    // above, so the parser has to keep the session id and the order of sections. The field checks
    // that follow catch a value that survives as text but is read wrongly.
    const Description parsed(sdp, Description::Type::Offer);
    EXPECT_EQ(parsed.generateSdp("\r\n"), sdp);
    EXPECT_EQ(parsed.iceUfrag(), kUfrag);
    EXPECT_EQ(parsed.icePwd(), kPwd);
    EXPECT_EQ(parsed.fingerprint(), kFingerprint);
    EXPECT_EQ(parsed.role(), Description::Role::ActPass);
    EXPECT_EQ(parsed.bundleGroup(), (std::vector<std::string>{"video", "0"}));
    // Fatal, because the next two checks index the first candidate. The pointer checks below are
    // fatal for the same reason.
    ASSERT_EQ(parsed.candidates().size(), 1u);
    EXPECT_EQ(parsed.candidates()[0].address(), "::1");
    EXPECT_EQ(parsed.candidates()[0].port(), 50000);
    const auto* video = parsed.media("video");
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->direction(), Description::Direction::SendOnly);
    EXPECT_EQ(video->ssrcs(), std::vector<uint32_t>{2882400001u});
    EXPECT_EQ(video->getCNameForSsrc(2882400001u), "pondrell-screen-video");
    const auto* map = video->rtpMap(96);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->format, param.h265 ? "H265" : "H264");
    EXPECT_EQ(map->clockRate, 90000);
    // No fmtp must read back as an empty list, not as a list holding one empty string.
    EXPECT_EQ(map->fmtps, param.fmtp ? std::vector<std::string>{*param.fmtp} : std::vector<std::string>{});
    EXPECT_EQ(map->rtcpFbs, (std::vector<std::string>{"nack", "nack pli", "goog-remb"}));
    ASSERT_NE(parsed.application(), nullptr);
    EXPECT_EQ(parsed.application()->sctpPort(), 5000);
    EXPECT_EQ(parsed.application()->effectiveMaxMessageSize(), 524304u);
}

// The H.264 case carries an fmtp, expected after the rtcp-fb lines; the H.265 case has none and so
// ends at goog-remb. Between them they cover both codec branches of OurOffer and both states of
// the optional.
INSTANTIATE_TEST_SUITE_P(
    Codecs, OurOfferTest,
    testing::Values(
        OfferCase{false,
                  "profile-level-id=4d0034;packetization-mode=1;level-asymmetry-allowed=1",
                  {"a=rtpmap:96 H264/90000", "a=rtcp-fb:96 nack", "a=rtcp-fb:96 nack pli", "a=rtcp-fb:96 goog-remb",
                   "a=fmtp:96 profile-level-id=4d0034;packetization-mode=1;level-asymmetry-allowed=1"}},
        OfferCase{true,
                  std::nullopt,
                  {"a=rtpmap:96 H265/90000", "a=rtcp-fb:96 nack", "a=rtcp-fb:96 nack pli",
                   "a=rtcp-fb:96 goog-remb"}}));

// The shape of another WebRTC stack's offer: its own mid names, VP8 and rtx beside H.264,
// sendrecv, setup active, the fingerprint at session level, trickle, a video section we
// cannot serve, LF line ends.
const std::vector<std::string> kForeignOffer = {
    "v=0",
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1",
    "s=-",
    "t=0 0",
    "a=ice-options:trickle",
    "a=fingerprint:sha-256 " + std::string(
        "aa:bb:cc:dd:ee:ff:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33:44:55:66:77:88:99"),
    "a=group:BUNDLE video0 video1 application2",
    "m=video 9 UDP/TLS/RTP/SAVPF 97 96 98 99",
    "c=IN IP4 0.0.0.0",
    "a=setup:active",
    "a=ice-ufrag:peer",
    "a=ice-pwd:PeerPasswordPeerPassword12",
    "a=mid:video0",
    "a=sendrecv",
    "a=rtcp-mux",
    "a=rtcp-rsize",
    "a=rtpmap:97 VP8/90000",
    "a=rtcp-fb:97 nack",
    "a=fmtp:96 profile-level-id=42e01f;packetization-mode=1",
    "a=rtpmap:96 H264/90000",
    "a=rtcp-fb:96 nack",
    "a=rtcp-fb:96 nack pli",
    "a=rtcp-fb:* ccm fir",
    "a=rtpmap:98 rtx/90000",
    "a=fmtp:98 apt=96",
    "a=rtpmap:99 rtx/90000",
    "a=fmtp:99 apt=97",
    "a=ssrc:3000000000 cname:peer",
    "a=candidate:0 1 UDP 2122252543 fd00::2 40000 typ host",
    "m=video 9 UDP/TLS/RTP/SAVPF 100",
    "c=IN IP4 0.0.0.0",
    "a=mid:video1",
    "a=recvonly",
    "a=rtcp-mux",
    "a=rtpmap:100 VP8/90000",
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
    "c=IN IP4 0.0.0.0",
    "a=setup:active",
    "a=mid:application2",
    "a=sctp-port:5000",
};

TEST(BuildAnswer, AnswersAForeignOfferWithItsMidsAndOnlyH264) {
    // Joined with bare LF, so the parser has to accept line ends other than the CRLF that SDP
    // prescribes.
    const Description offer(JoinLines(kForeignOffer, "\n"), Description::Type::Offer);
    EXPECT_EQ(offer.iceUfrag(), "peer");
    // The offer writes its fingerprint in lower case and it reads back in upper case, so later
    // comparisons need not care how the peer spelled it.
    EXPECT_EQ(offer.fingerprint(), "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99");

    const Description answer = BuildAnswer(offer, OurTransport());
    const std::string sdp = answer.generateSdp("\r\n");
    // H.264 keeps the offer's payload type 96 although VP8 came first, while VP8 and both rtx
    // types go. The wildcard "rtcp-fb:* ccm fir" is written out for 96, and the fmtp that preceded
    // its rtpmap now follows it. sendrecv becomes recvonly and setup active becomes passive. The
    // VP8-only section stays in its place with port 0, because an answer must match the offer's
    // sections one for one, but its mid leaves the BUNDLE group.
    const std::vector<std::string> expected = {
        "v=0", "", "s=-", "t=0 0",
        "a=group:BUNDLE video0 application2",
        "a=msid-semantic:WMS *",
        "a=fingerprint:sha-256 " + kFingerprint,
        "m=video 9 UDP/TLS/RTP/SAVPF 96",
        "c=IN IP4 0.0.0.0",
        "a=mid:video0",
        "a=recvonly",
        "a=rtcp-mux",
        "a=rtpmap:96 H264/90000",
        "a=rtcp-fb:96 nack",
        "a=rtcp-fb:96 nack pli",
        "a=rtcp-fb:96 ccm fir",
        "a=fmtp:96 profile-level-id=42e01f;packetization-mode=1",
        "a=setup:passive",
        "a=ice-ufrag:" + kUfrag,
        "a=ice-pwd:" + kPwd,
        "a=candidate:1 1 UDP 2015363327 ::1 50000 typ host",
        "a=end-of-candidates",
        "m=video 0 UDP/TLS/RTP/SAVPF 100",
        "c=IN IP4 0.0.0.0",
        "a=mid:video1",
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
        "c=IN IP4 0.0.0.0",
        "a=mid:application2",
        "a=sctp-port:5000",
        "a=max-message-size:524304",
        "a=setup:passive",
        "a=ice-ufrag:" + kUfrag,
        "a=ice-pwd:" + kPwd,
    };
    std::vector<std::string> lines = SplitLines(sdp);
    // The full comparison comes later, so this guards the access to lines[1].
    ASSERT_GT(lines.size(), 1u);
    lines[1].clear();
    EXPECT_EQ(lines, expected);

    // What the peer reads back from our answer.
    const Description peerView(sdp, Description::Type::Answer);
    // The offer fixed its side as active, so passive is the one role left that lets the DTLS
    // handshake start. Port 0 is what makes video1 read as rejected.
    EXPECT_EQ(peerView.role(), Description::Role::Passive);
    EXPECT_TRUE(peerView.media("video1")->isRejected());
}

TEST(BuildAnswer, AnswersOurOwnOfferActiveWithTheVideoCodecCopied) {
    // Includes parameters that no standard defines, so the answer has to copy the string whole
    // instead of rebuilding it from known keys.
    const std::string fmtp = "profile-id=2;x-pondrell-profile=main10;x-pondrell-chroma=420;x-pondrell-bit-depth=10";
    const std::string offerSdp = OurOffer(true, fmtp).generateSdp();
    const Description offer(offerSdp, Description::Type::Offer);
    // Offer and answer both go through text and back, as they would between two peers, so a value
    // lost in writing or parsing shows up here too.
    const Description answer(BuildAnswer(offer, OurTransport()).generateSdp(), Description::Type::Answer);

    // An actpass offer leaves the choice to the answerer, which takes the active role and so
    // starts the handshake. Compare the foreign offer above, where active had to be met with
    // passive.
    EXPECT_EQ(answer.role(), Description::Role::Active);
    EXPECT_EQ(answer.bundleGroup(), (std::vector<std::string>{"video", "0"}));
    const auto* video = answer.media("video");
    ASSERT_NE(video, nullptr);
    // The offer's sendonly is mirrored to recvonly. An answer that sends no video has no SSRC to
    // announce, hence the empty list checked below.
    EXPECT_EQ(video->direction(), Description::Direction::RecvOnly);
    EXPECT_EQ(video->payloadTypes(), std::vector<int>{96});
    const auto* map = video->rtpMap(96);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->format, "H265");
    EXPECT_EQ(map->clockRate, 90000);
    EXPECT_EQ(map->fmtps, std::vector<std::string>{fmtp});
    EXPECT_EQ(map->rtcpFbs, (std::vector<std::string>{"nack", "nack pli", "goog-remb"}));
    EXPECT_TRUE(video->ssrcs().empty());
    ASSERT_NE(answer.application(), nullptr);
    EXPECT_EQ(answer.application()->mid(), "0");
    EXPECT_EQ(answer.application()->sctpPort(), 5000);
    EXPECT_EQ(answer.application()->maxMessageSize(), 524304u);
    // One candidate for the whole description, although the answer has two sections: they share a
    // single transport through BUNDLE.
    ASSERT_EQ(answer.candidates().size(), 1u);
}

TEST(BuildAnswer, RefusesAnOfferWithNothingToAccept) {
    // The one section is VP8 and there is no application section, so after leaving out what cannot
    // be served nothing remains to answer.
    const std::vector<std::string> vp8Only = {
        "v=0", "o=- 1 2 IN IP4 127.0.0.1", "s=-", "t=0 0", "a=group:BUNDLE v",
        "a=fingerprint:sha-256 " + kFingerprint, "m=video 9 UDP/TLS/RTP/SAVPF 97", "a=mid:v", "a=rtcp-mux",
        "a=setup:actpass", "a=ice-ufrag:peer", "a=ice-pwd:PeerPasswordPeerPassword12", "a=rtpmap:97 VP8/90000"};
    // Parsed outside EXPECT_THROW, so the offer itself has to be well formed and the exception can
    // come from BuildAnswer alone.
    const Description offer(JoinLines(vp8Only), Description::Type::Offer);
    EXPECT_THROW(BuildAnswer(offer, OurTransport()), std::invalid_argument);
}

TEST(BuildOffer, RefusesLocalParametersItCannotOffer) {
    // No mid is given, so every copy of this section carries the same default one; the last check
    // relies on that.
    Description::Video video;
    video.addH264Codec(96);
    auto transport = OurTransport();
    // An active TCP candidate in place of the fixture's UDP one. It parses without the "a=" prefix
    // that the fixture uses.
    transport.candidate = Candidate("candidate:1 1 TCP 2015363327 ::1 9 typ host tcptype active");
    EXPECT_THROW(BuildOffer({video}, true, transport), std::invalid_argument);
    // Start again from valid parameters, so that the short password is the one thing wrong. ICE
    // requires at least 22 characters; this has 5.
    transport = OurTransport();
    transport.icePwd = "short";
    EXPECT_THROW(BuildOffer({video}, true, transport), std::invalid_argument);
    // The same section twice means two equal mids, which would make the BUNDLE group ambiguous.
    EXPECT_THROW(BuildOffer({video, video}, true, OurTransport()), std::invalid_argument);
}

}  // namespace
}  // namespace rtc
