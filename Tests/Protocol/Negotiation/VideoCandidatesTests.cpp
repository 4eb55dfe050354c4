// The order and limits of the sender's video offers.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "Protocol/Negotiation/VideoCandidates.h"
#include "VideoNegotiationFixtures.h"

namespace ShareScreen {
namespace {

using Testing::MakeCapabilities;
using Testing::MakeFormat;
using Direction = VideoCapabilityDirection;

constexpr ShareScreenCodec H264 = ShareScreenCodec::H264;
constexpr ShareScreenCodec H265 = ShareScreenCodec::H265;

// The sender's side of a negotiation. Candidates come from pairing such a list with one from
// Decode, and the tests then change single fields to break or alter the pair.
VideoCapabilities Encode(std::vector<VideoFormatCapability> formats) {
    return MakeCapabilities(Direction::Encode, std::move(formats));
}
VideoCapabilities Decode(std::vector<VideoFormatCapability> formats) {
    return MakeCapabilities(Direction::Decode, std::move(formats));
}

// The fields that tell candidates apart in the order tests.
struct Expected {
    ShareScreenCodec codec;
    const char* chroma;
    std::uint32_t fps;
};

// Order matters here, not just membership. A wrong length ends this helper before the loop can
// index past the shorter list, but the calling test carries on.
void ExpectCandidates(const std::vector<VideoStreamConfiguration>& list, const std::vector<Expected>& expected) {
    ASSERT_EQ(list.size(), expected.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list[i].codec, expected[i].codec);
        EXPECT_EQ(list[i].chroma, expected[i].chroma);
        EXPECT_EQ(list[i].fps, expected[i].fps);
        // Epochs number the offers by their place in the list, starting at 1.
        EXPECT_EQ(list[i].streamEpoch, i + 1);
    }
}

// Frame rate outranks chroma: everything at 60 comes before anything at 30, and within a rate
// 4:4:4 comes before 4:2:0. The count cuts the list after sorting, so with room for 3 the last
// place goes to 4:4:4 at 30.
TEST(VideoCandidates, BestOfEachChromaFirst) {
    const std::vector<VideoFormatCapability> formats = {MakeFormat(H265, "444"), MakeFormat(H264, "420")};
    const auto list = BuildCandidateConfigurations(Encode(formats), Decode(formats), 2560, 1440, 0, 3);
    ExpectCandidates(list, {{H265, "444", 60}, {H264, "420", 60}, {H265, "444", 30}});
    for (const auto& candidate : list) {
        EXPECT_EQ(candidate.width, 2560u);
        EXPECT_EQ(candidate.height, 1440u);
        EXPECT_EQ(candidate.requestId, 7u);
        EXPECT_EQ(candidate.operation, VideoNegotiationOperation::Extend);
        EXPECT_EQ(candidate.transport, "tcp-media-v1");
        EXPECT_EQ(candidate.logicalWidth, 2560u);
        EXPECT_EQ(candidate.logicalHeight, 1440u);
        EXPECT_FALSE(candidate.hiDPI);
        EXPECT_EQ(candidate.bitrateMinimum, 20000000u);
        EXPECT_EQ(candidate.profile, "main");
        EXPECT_EQ(candidate.bitDepth, 8u);
    }
    // The whole set with a larger count: 4:2:0 at 30 comes last.
    ExpectCandidates(BuildCandidateConfigurations(Encode(formats), Decode(formats), 2560, 1440, 0, 10),
                     {{H265, "444", 60}, {H264, "420", 60}, {H265, "444", 30}, {H264, "420", 30}});

    // Listed from worst to best chroma, with H264 at both ends, so neither the order of the input
    // nor the codec can explain the result.
    const std::vector<VideoFormatCapability> three = {MakeFormat(H264, "420"), MakeFormat(H265, "422"),
                                                      MakeFormat(H264, "444")};
    ExpectCandidates(BuildCandidateConfigurations(Encode(three), Decode(three), 1280, 720, 0, 3),
                     {{H264, "444", 60}, {H265, "422", 60}, {H264, "420", 60}});
}

// A count of 0 gives no offers and 1 gives just the best, although it is listed second in the
// input.
TEST(VideoCandidates, MaxCountAndIds) {
    const std::vector<VideoFormatCapability> formats = {MakeFormat(H264, "420"), MakeFormat(H265, "444")};
    EXPECT_TRUE(BuildCandidateConfigurations(Encode(formats), Decode(formats), 1280, 720, 0, 0).empty());
    ExpectCandidates(BuildCandidateConfigurations(Encode(formats), Decode(formats), 1280, 720, 0, 1),
                     {{H265, "444", 60}});

    const auto list = BuildCandidateConfigurations(Encode(formats), Decode(formats), 1280, 720, 0, 10);
    std::set<std::string> ids;
    for (const auto& candidate : list) {
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        EXPECT_EQ(candidate.negotiationId.rfind("windows-", 0), 0u) << candidate.negotiationId;
        ids.insert(candidate.negotiationId);
    }
    // A set drops repeats, so equal sizes mean that no two offers share an id.
    EXPECT_EQ(ids.size(), list.size());
    EXPECT_NE(MakeNegotiationId(), MakeNegotiationId());
}

// The smaller limit of the two sides applies. 3840x2160 is halved to fit the encoder's 1920x1080,
// then 1080 goes down to 67 * 16 = 1072. Rounding up would exceed the limit.
TEST(VideoCandidates, SizeIsFittedToBothSidesAndAligned) {
    VideoFormatCapability encode = MakeFormat(H264, "420", 1920, 1080);
    encode.heightAlignment = 16;
    const auto list = BuildCandidateConfigurations(Encode({encode}), Decode({MakeFormat(H264, "420", 3840, 2160)}),
                                                   3840, 2160, 0, 1);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].width, 1920u);
    EXPECT_EQ(list[0].height, 1072u);

    struct Case {
        std::uint32_t width, height, maxWidth, maxHeight, alignment, outWidth, outHeight;
    };
    // One scale serves both sides, which keeps the shape until alignment. For 4000x1000 in
    // 2000x2000 the scale is 0.5, giving 2000x500, and steps of 64 bring that down to 31 * 64 =
    // 1984 and 7 * 64 = 448.
    for (const Case c : {
             Case{3840, 2160, 1920, 1080, 16, 1920, 1072},
             Case{1280, 720, 3840, 2160, 2, 1280, 720},    // never enlarged
             Case{1281, 721, 3840, 2160, 0, 1280, 720},    // alignment at least 2
             Case{0, 0, 3840, 2160, 2, 2, 2},              // at least one alignment step
             Case{4000, 1000, 2000, 2000, 64, 1984, 448},  // width decides the scale
         }) {
        const auto [width, height] = ScaleToFit(c.width, c.height, c.maxWidth, c.maxHeight, c.alignment);
        EXPECT_EQ(width, c.outWidth) << c.width << "x" << c.height;
        EXPECT_EQ(height, c.outHeight) << c.width << "x" << c.height;
    }
    // Here an alignment of 0 counts as 1, unlike in ScaleToFit, where it counts as 2. A negative
    // value gives one step instead of 0, and a huge one gives the largest multiple that fits 32
    // bits, since converting a double outside that range is undefined.
    EXPECT_EQ(AlignDown(17.9, 0), 17u);
    EXPECT_EQ(AlignDown(-5.0, 4), 4u);
    EXPECT_EQ(AlignDown(1e30, 2), 4294967294u);
}

// The starting rate grows with the pixels: 2560x1440 has 4 times those of 1280x720 and gets
// 80000000 instead of 20000000, and 3840x2160 has 9 times and gets 180000000. A cap of 0 means
// 400000000. The cap also limits the starting rate, but neither goes below 20000000, so a cap of
// 5000000 is raised.
TEST(VideoCandidates, BitRates) {
    struct Case {
        std::uint32_t width, height, cap, initial, maximum;
    };
    for (const Case c : {
             Case{1280, 720, 0, 20000000, 400000000},
             Case{2560, 1440, 0, 80000000, 400000000},
             Case{3840, 2160, 0, 180000000, 400000000},
             Case{3840, 2160, 100000000, 100000000, 100000000},
             Case{640, 360, 0, 20000000, 400000000},          // raised to the minimum
             Case{1280, 720, 5000000, 20000000, 20000000},    // cap below the minimum
             Case{16384, 16384, 0, 400000000, 400000000},     // about 5.8e12 before the clamp
             Case{16384, 16384, 4000000000u, 4000000000u, 4000000000u},
         }) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " cap " << c.cap);
        // The format allows the largest size in the table, so no picture is scaled down and the
        // rates follow from the sizes given.
        const VideoFormatCapability format = MakeFormat(H264, "420", 16384, 16384, 60);
        const auto list = BuildCandidateConfigurations(Encode({format}), Decode({format}), c.width, c.height, c.cap, 1);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].bitrateInitial, c.initial);
        EXPECT_EQ(list[0].bitrateMaximum, c.maximum);
    }
}

// RTP is chosen when both sides offer it. If one does not, the offers fall back to TCP, and if one
// side lacks that as well there is nothing left to offer.
TEST(VideoCandidates, TransportChoice) {
    const std::vector<VideoFormatCapability> formats = {MakeFormat(H264, "420")};
    VideoCapabilities encode = Encode(formats);
    VideoCapabilities decode = Decode(formats);
    encode.webrtcRtpV2 = true;
    decode.webrtcRtpV2 = true;
    EXPECT_EQ(BuildCandidateConfigurations(encode, decode, 1280, 720, 0, 3).at(0).transport, "webrtc-rtp-v2");

    decode.webrtcRtpV2 = false;
    const auto tcpOnly = BuildCandidateConfigurations(encode, decode, 1280, 720, 0, 3);
    // Without this an empty list would pass the loop below unchecked.
    ASSERT_FALSE(tcpOnly.empty());
    for (const auto& candidate : tcpOnly) EXPECT_EQ(candidate.transport, "tcp-media-v1");

    encode.tcpMediaV1 = false;
    EXPECT_TRUE(BuildCandidateConfigurations(encode, decode, 1280, 720, 0, 3).empty());
}

// Profile and backend must be equal for two formats to pair.
TEST(VideoCandidates, FormatsMustMatch) {
    VideoFormatCapability main10 = MakeFormat(H265, "420");
    main10.profile = "main10";
    EXPECT_TRUE(BuildCandidateConfigurations(Encode({MakeFormat(H265, "420")}), Decode({main10}), 1280, 720, 0, 3)
                    .empty());
    EXPECT_FALSE(FormatsMatch(MakeFormat(H265, "420"), main10));

    VideoFormatCapability software = MakeFormat(H265, "420");
    software.backend = "software";
    EXPECT_FALSE(FormatsMatch(software, MakeFormat(H265, "420")));
    // Limits are not part of the match: a format for 64x64 at 1 frame per second still pairs with
    // a larger one. Size and rate are dealt with later, when the candidate is built.
    EXPECT_TRUE(FormatsMatch(MakeFormat(H265, "420"), MakeFormat(H265, "420", 64, 64, 1)));

    // Directions and operations must pair up.
    const std::vector<VideoFormatCapability> formats = {MakeFormat(H264, "420")};
    EXPECT_TRUE(BuildCandidateConfigurations(Encode(formats), Encode(formats), 1280, 720, 0, 3).empty());
    VideoCapabilities mirrorDecode = Decode(formats);
    mirrorDecode.operation = VideoNegotiationOperation::Mirror;
    EXPECT_TRUE(BuildCandidateConfigurations(Encode(formats), mirrorDecode, 1280, 720, 0, 3).empty());
}

// A mirror must drop the logical size even when the encoder advertises one, so the fields are
// filled in here to prove that they are ignored.
TEST(VideoCandidates, MirrorHasNoLogicalSize) {
    const std::vector<VideoFormatCapability> formats = {MakeFormat(H264, "420")};
    VideoCapabilities encode = MakeCapabilities(Direction::Encode, formats, 7, VideoNegotiationOperation::Mirror);
    encode.logicalWidth = 1280;
    encode.logicalHeight = 720;
    encode.backingScale = 2.0f;
    const VideoCapabilities decode = MakeCapabilities(Direction::Decode, formats, 7, VideoNegotiationOperation::Mirror);
    const auto mirror = BuildCandidateConfigurations(encode, decode, 2560, 1440, 0, 1);
    ASSERT_EQ(mirror.size(), 1u);
    EXPECT_EQ(mirror[0].operation, VideoNegotiationOperation::Mirror);
    EXPECT_EQ(mirror[0].logicalWidth, 0u);
    EXPECT_EQ(mirror[0].logicalHeight, 0u);
    EXPECT_FALSE(mirror[0].hiDPI);

    // The same advertisement for an Extend keeps its logical size and is high-DPI.
    encode.operation = VideoNegotiationOperation::Extend;
    // The picture is 2560x1440 for a logical 1280x720, two pixels per point each way, which makes
    // it high-DPI. The decode side is made anew because its operation has to match the changed
    // one.
    const auto extend = BuildCandidateConfigurations(encode, Decode(formats), 2560, 1440, 0, 1);
    ASSERT_EQ(extend.size(), 1u);
    EXPECT_EQ(extend[0].logicalWidth, 1280u);
    EXPECT_EQ(extend[0].logicalHeight, 720u);
    EXPECT_TRUE(extend[0].hiDPI);
}

// The untouched offer is accepted first. Each case then edits one field of a fresh copy, so a
// refusal can come from that field alone.
TEST(VideoCandidates, AdmissionOfAnOffer) {
    const std::vector<VideoFormatCapability> formats = {MakeFormat(H264, "420", 1920, 1080, 60)};
    const VideoCapabilities encode = Encode(formats);
    const VideoCapabilities decode = Decode(formats);
    const VideoStreamConfiguration offer = BuildCandidateConfigurations(encode, decode, 1920, 1080, 0, 1).at(0);
    EXPECT_TRUE(IsConfigurationAcceptable(offer, encode, decode));

    struct Case {
        const char* name;
        void (*edit)(VideoStreamConfiguration&);
    };
    // The values are picked to break a single rule: 1922 is even but over the limit of 1920, and
    // 1079 is within 1080 but odd.
    for (const Case c : {
             Case{"request id 0", [](VideoStreamConfiguration& o) { o.requestId = 0; }},
             Case{"width 0", [](VideoStreamConfiguration& o) { o.width = 0; }},
             Case{"too wide", [](VideoStreamConfiguration& o) { o.width = 1922; }},
             Case{"too fast", [](VideoStreamConfiguration& o) { o.fps = 61; }},
             Case{"odd height", [](VideoStreamConfiguration& o) { o.height = 1079; }},
             Case{"profile", [](VideoStreamConfiguration& o) { o.profile = "high"; }},
             Case{"codec", [](VideoStreamConfiguration& o) { o.codec = ShareScreenCodec::H265; }},
             Case{"operation", [](VideoStreamConfiguration& o) { o.operation = VideoNegotiationOperation::Mirror; }},
             Case{"webrtc not offered", [](VideoStreamConfiguration& o) { o.transport = "webrtc-rtp-v2"; }},
         }) {
        VideoStreamConfiguration edited = offer;
        c.edit(edited);
        EXPECT_FALSE(IsConfigurationAcceptable(edited, encode, decode)) << c.name;
    }
}

// The largest size and rate are themselves allowed, so a configuration exactly at the limits
// passes.
TEST(VideoCandidates, FormatAdmission) {
    VideoFormatCapability format = MakeFormat(H264, "420", 1920, 1080, 60);
    VideoStreamConfiguration config;
    config.width = 1920;
    config.height = 1080;
    config.fps = 60;
    EXPECT_TRUE(FormatAdmitsConfiguration(format, config));

    // Width, height and rate can each be within bounds while their product is not. 1920 * 1080 *
    // 60 is 124416000 pixels per second: a limit one lower refuses it, an equal limit admits it.
    format.maxPixelsPerSecond = 1920ull * 1080 * 60 - 1;
    EXPECT_FALSE(FormatAdmitsConfiguration(format, config));
    format.maxPixelsPerSecond = 1920ull * 1080 * 60;
    EXPECT_TRUE(FormatAdmitsConfiguration(format, config));

    // Alignments of 0 (not from a peer: the reader admits 1 to 256) count as 1.
    format.widthAlignment = 0;
    format.heightAlignment = 0;
    config.height = 1079;
    // The height limit is lowered to the same 1079, so the size still fits and alignment is what
    // decides the next two results. With 16 it fails, because 1079 is 67 * 16 + 7.
    format.maxHeight = 1079;
    EXPECT_TRUE(FormatAdmitsConfiguration(format, config));
    format.heightAlignment = 16;
    EXPECT_FALSE(FormatAdmitsConfiguration(format, config));
}

// Two configurations have the same mode when the picture is the same, whatever their id, epoch,
// starting bit rate or transport. Equality is stricter: a different bit rate alone breaks it. The
// copy is reset between steps so that each comparison differs only as intended.
TEST(VideoCandidates, StreamModeAndEquality) {
    VideoStreamConfiguration a;
    a.width = 1280;
    a.height = 720;
    a.fps = 60;
    VideoStreamConfiguration b = a;
    b.negotiationId = "other";
    b.streamEpoch = 4;
    b.bitrateInitial = 1;
    b.transport = "webrtc-rtp-v2";
    EXPECT_TRUE(SameStreamMode(a, b));
    EXPECT_FALSE(a == b);
    b = a;
    EXPECT_TRUE(a == b);
    b.bitrateInitial = 1;
    EXPECT_FALSE(a == b);
    b = a;
    b.fps = 30;
    EXPECT_FALSE(SameStreamMode(a, b));
}

// With the switch off the list passes through whole. With it on, 4:4:4 and 4:2:2 are removed, and
// nothing is put in their place: a side without 4:2:0 ends up with no formats.
TEST(VideoCandidates, Restrict420) {
    const VideoCapabilities caps = Encode({MakeFormat(H265, "444"), MakeFormat(H264, "420"), MakeFormat(H265, "422")});
    EXPECT_EQ(RestrictCapabilitiesTo420(caps, false).formats.size(), 3u);
    const VideoCapabilities only420 = RestrictCapabilitiesTo420(caps, true);
    ASSERT_EQ(only420.formats.size(), 1u);
    EXPECT_EQ(only420.formats[0].chroma, "420");
    EXPECT_TRUE(RestrictCapabilitiesTo420(Encode({MakeFormat(H265, "444")}), true).formats.empty());
}

}  // namespace
}  // namespace ShareScreen
