// Tests of parsing HEVC access units.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "HevcTestStreams.h"
#include "Support/Video/BitstreamBuilder.h"
#include "VideoBackend/Bitstream/AccessUnitParser.h"
#include "VideoBackend/Bitstream/Failure.h"

namespace VideoBackend::videoNegotiation {
namespace {

using namespace testing;
using TestSupport::annexB;
using TestSupport::hevcNal;
using TestSupport::hevcPpsRbsp;
using TestSupport::hevcSliceRbsp;

// Joins Annex-B pieces into one access unit. It adds nothing between them, so each part has to
// bring its own start codes.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// The reason of the Failure a parse throws, or "" when it passes.
std::string parseError(const Bytes& unit, bool irap, const Bytes& parameterSets = {},
                       const char* codec = "h265") {
    // Just Failure is turned into text; an exception of any other type leaves the helper and fails
    // the test.
    try {
        parseAccessUnit(unit, codec, parameterSets, irap);
        return "";
    } catch (const Failure& failure) {
        return failure.reason;
    }
}

// An IDR picture with its sets has to give the same result in both forms of the parser; the forms
// differ for CRA pictures and for non-zero parameter set ids.
TEST(HevcAccessUnitTest, IdrWithParameterSets) {
    const Bytes& idr = hevcIdrStream()[0];
    for (const bool irap : {false, true}) {
        SCOPED_TRACE(irap ? "irap" : "idr");
        const AccessUnit unit = parseAccessUnit(idr, "h265", {}, irap);
        EXPECT_TRUE(unit.keyFrame);
        EXPECT_TRUE(unit.hasPicture);
        EXPECT_FALSE(unit.hasBSlices);
        EXPECT_FALSE(unit.rasl);
        // Type 20 is an IDR picture without leading pictures (IDR_N_LP).
        EXPECT_EQ(unit.pictureNalType, 20);
        EXPECT_EQ(unit.codec, "h265");
        // A filter that accepts each type keeps the whole unit, so data has to contain all NAL
        // units in their original order.
        EXPECT_EQ(unit.data, filterNals(idr, [](unsigned) { return true; }));
        // Types 32, 33 and 34 are VPS, SPS and PPS. They are copied out together, so that a caller
        // can keep them for later pictures.
        EXPECT_EQ(unit.parameterSets, filterNals(idr, [](unsigned t) { return t >= 32 && t <= 34; }));
        EXPECT_EQ(splitAnnexB(unit.parameterSets).size(), 3u);
    }

    // Without its VPS the unit still parses, but carries no complete set.
    const AccessUnit noVps = parseAccessUnitIdr(filterNals(idr, [](unsigned t) { return t != 32; }), "h265");
    EXPECT_TRUE(noVps.keyFrame);
    // The set is all or nothing: an SPS and a PPS without the VPS are not handed out as a partial
    // set.
    EXPECT_TRUE(noVps.parameterSets.empty());
}

// A decoder can start at a CRA picture, but it is not an IDR. The irap form reports it as a key
// frame; the idr form accepts the same unit as an ordinary picture.
TEST(HevcAccessUnitTest, CraIsAKeyFrameOnlyForTheIrapForm) {
    const Bytes& cra = hevcCraStream()[3];
    // Makes sure that unit 3 of the stream really holds a CRA slice (type 21), because the rest of
    // the test means nothing without one.
    ASSERT_FALSE(nalsOfType(cra, 21).empty());
    const AccessUnit irap = parseAccessUnitIrap(cra, "h265");
    EXPECT_TRUE(irap.keyFrame);
    EXPECT_EQ(irap.pictureNalType, 21);
    EXPECT_EQ(splitAnnexB(irap.parameterSets).size(), 3u);
    const AccessUnit idr = parseAccessUnitIdr(cra, "h265");
    EXPECT_FALSE(idr.keyFrame);
    EXPECT_TRUE(idr.hasPicture);
}

// A slice header can be read only with the PPS and SPS it refers to. If neither the unit nor the
// caller supplies them, the parse fails; with the sets kept from the first unit it passes.
TEST(HevcAccessUnitTest, PicturesWithoutParameterSetsNeedTheKeptOnes) {
    const std::vector<Bytes>& stream = hevcIdrStream();
    const Bytes kept = parseAccessUnitIdr(stream[0], "h265").parameterSets;
    const Bytes& trail = stream[1];
    for (const bool irap : {false, true}) {
        SCOPED_TRACE(irap ? "irap" : "idr");
        EXPECT_EQ(parseError(trail, irap), "unexpected_format");
        const AccessUnit unit = parseAccessUnit(trail, "h265", kept, irap);
        EXPECT_FALSE(unit.keyFrame);
        EXPECT_TRUE(unit.hasPicture);
        EXPECT_EQ(unit.pictureNalType, 1);
        // The field reports sets found in the unit itself, not the kept ones passed in, so a
        // caller must not overwrite its kept sets with an empty result.
        EXPECT_TRUE(unit.parameterSets.empty());
    }
}

// Parses an open-GOP stream the way a receiver would, taking over new parameter sets as they
// arrive.
TEST(HevcAccessUnitTest, LeadingAndBPicturesOfAnOpenGop) {
    Bytes kept;
    int rasl = 0;
    int withB = 0;
    int keyFrames = 0;
    for (const Bytes& data : hevcLeadingPictureStream()) {
        const AccessUnit unit = parseAccessUnitIrap(data, "h265", kept);
        // Replaced after the parse and just when the unit brought a full set, so pictures in
        // between go on using the last one.
        if (!unit.parameterSets.empty()) {
            kept = unit.parameterSets;
        }
        // Types 8 and 9 are the two RASL types. Such pictures refer to data before their CRA
        // picture and cannot be decoded when decoding starts there.
        EXPECT_EQ(unit.rasl, unit.pictureNalType == 8 || unit.pictureNalType == 9);
        rasl += unit.rasl ? 1 : 0;
        withB += unit.hasBSlices ? 1 : 0;
        keyFrames += unit.keyFrame ? 1 : 0;
    }
    // Without these two checks the loop would also pass on a stream that has no leading or B
    // pictures at all.
    EXPECT_GT(rasl, 0);
    EXPECT_GT(withB, 0);
    EXPECT_EQ(keyFrames, 3);  // the IDR and two CRA pictures
}

// Hand-built units: VPS, SPS and PPS (with the given ids) and slices.
Bytes parameterSets(std::uint64_t ppsId, std::uint64_t spsId, std::uint32_t extraBits = 0) {
    TestSupport::HevcSpsFields sps;
    sps.spsId = spsId;
    return annexB({hevcNal(32, TestSupport::hevcVpsRbsp()), hevcNal(33, TestSupport::hevcSpsRbsp(sps)),
                   hevcNal(34, hevcPpsRbsp(ppsId, spsId, extraBits))});
}

// Builds a unit of one slice segment. In HEVC slice_type 0 is B, 1 is P and 2 is I, unlike H.264,
// where 0 is P and 1 is B. extraBits has to match the value given to parameterSets, because the
// PPS tells the parser how many bits to skip.
Bytes slice(unsigned type, bool first, std::uint64_t ppsId, std::uint64_t sliceType = 2,
            std::uint32_t extraBits = 0, unsigned layerId = 0, unsigned temporalIdPlus1 = 1) {
    return annexB(
        {hevcNal(type, hevcSliceRbsp(type, first, ppsId, sliceType, extraBits), layerId, temporalIdPlus1)});
}

// Each unit goes through both forms. The rows with PPS id 1 and SPS id 1 are the two where they
// differ: the idr form wants id 0, the irap form takes others as long as they are in range (64 for
// a PPS and 16 for an SPS are one too high). In those rows the slice names the same PPS id, so the
// refusal does not come from a missing PPS.
TEST(HevcAccessUnitTest, HandBuiltUnits) {
    // One unit with the expected failure reason for each form; an empty text means that the form
    // accepts it.
    struct Case {
        const char* name;
        Bytes unit;
        std::string idrError;
        std::string irapError;
    };
    const std::string bad = "unexpected_format";
    const Case cases[] = {
        {"ids 0", concat({parameterSets(0, 0), slice(19, true, 0)}), "", ""},
        {"first slice and a second segment",
         concat({parameterSets(0, 0), slice(1, true, 0, 1), slice(1, false, 0)}), "", ""},
        {"PPS id 1", concat({parameterSets(1, 0), slice(19, true, 1)}), bad, ""},
        {"SPS id 1", concat({parameterSets(0, 1), slice(19, true, 0)}), bad, ""},
        {"PPS id 64", concat({parameterSets(64, 0), slice(19, true, 64)}), bad, bad},
        {"SPS id 16", concat({parameterSets(1, 16), slice(19, true, 1)}), bad, bad},
        {"slice refers to a missing PPS", concat({parameterSets(0, 0), slice(19, true, 2)}), bad, bad},
        {"two first slices", concat({parameterSets(0, 0), slice(19, true, 0), slice(19, true, 0)}), bad, bad},
        {"mixed slice types", concat({parameterSets(0, 0), slice(19, true, 0), slice(20, false, 0)}), bad,
         bad},
        {"no first slice", concat({parameterSets(0, 0), slice(19, false, 0)}), bad, bad},
        {"nuh_layer_id 1", concat({parameterSets(0, 0), slice(19, true, 0, 2, 0, 1)}), bad, bad},
        {"nuh_layer_id 32", concat({parameterSets(0, 0), slice(19, true, 0, 2, 0, 32)}), bad, bad},
        {"temporal id plus 1 is 0", concat({parameterSets(0, 0), slice(19, true, 0, 2, 0, 0, 0)}), bad, bad},
        {"forbidden bit", concat({parameterSets(0, 0), Bytes{0, 0, 0, 1, 0xA6, 0x01, 0x80}}), bad, bad},
        {"one-byte unit", concat({parameterSets(0, 0), Bytes{0, 0, 0, 1, 0x4E}}), bad, bad},
        {"slice_type 3", concat({parameterSets(0, 0), slice(19, true, 0, 3)}), bad, bad},
        {"short PPS", concat({parameterSets(0, 0), Bytes{0, 0, 0, 1, 0x44, 0x01}, slice(19, true, 0)}), bad,
         bad},
        {"truncated slice header", concat({parameterSets(0, 0), Bytes{0, 0, 0, 1, 0x26, 0x01, 0x80}}), bad,
         bad},
        {"not Annex-B", {0x26, 0x01, 0xC0}, bad, bad},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseError(c.unit, false), c.idrError);
        EXPECT_EQ(parseError(c.unit, true), c.irapError);
    }
}

// Checks that the parser skips the extra slice header bits announced by the PPS. If it did not, it
// would read slice_type from the wrong position.
TEST(HevcAccessUnitTest, SliceHeaderFields) {
    // A picture of two slice segments, with two extra slice header bits before a B slice_type.
    const Bytes unit = concat({parameterSets(0, 0, 2), slice(1, true, 0, 0, 2), slice(1, false, 0)});
    const AccessUnit parsed = parseAccessUnitIdr(unit, "h265");
    EXPECT_TRUE(parsed.hasBSlices);
    EXPECT_FALSE(parsed.keyFrame);
    // The PPS with extra bits still counts as part of a complete set.
    EXPECT_EQ(splitAnnexB(parsed.parameterSets).size(), 3u);

    // slice_type 1 (P) behind the same extra bits.
    const Bytes pSlice = concat({parameterSets(0, 0, 2), slice(1, true, 0, 1, 2)});
    // Together with the B slice above, this shows that the flag follows slice_type and not the
    // skipped bits.
    EXPECT_FALSE(parseAccessUnitIdr(pSlice, "h265").hasBSlices);

    // A unit without slices has no picture type.
    const AccessUnit setsOnly = parseAccessUnitIdr(parameterSets(0, 0), "h265");
    EXPECT_FALSE(setsOnly.hasPicture);
    // -1 stands for no picture, since 0 is a valid HEVC slice type.
    EXPECT_EQ(setsOnly.pictureNalType, -1);
    EXPECT_FALSE(setsOnly.keyFrame);
}

// The codec text has to match exactly: other letter case, the name "hevc" and a trailing space are
// refused, with a different reason than broken data gets.
TEST(HevcAccessUnitTest, CodecTexts) {
    const Bytes& idr = hevcIdrStream()[0];
    for (const char* codec : {"", "H265", "hevc", "h264 "}) {
        try {
            parseAccessUnitIrap(idr, codec);
            ADD_FAILURE() << "accepted codec '" << codec << "'";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.reason, "unsupported_profile");
        }
    }
    // "h264" goes to the H.264 normaliser, whose faults are plain runtime errors.
    const Bytes h264{0, 0, 0, 1, 0x67, 0x4D, 0, 0, 0, 1, 0x68, 0xEE, 0, 0, 0, 1, 0x65, 0x88, 0x84};
    const AccessUnit unit = parseAccessUnitIdr(h264, "h264");
    EXPECT_TRUE(unit.keyFrame);
    EXPECT_EQ(unit.codec, "h264");
    EXPECT_EQ(unit.pictureNalType, -1);
    // The header 0x60 has NAL type 0, which the H.264 normaliser refuses.
    EXPECT_THROW(parseAccessUnitIrap(Bytes{0, 0, 1, 0x60}, "h264"), std::runtime_error);
}

// The list is meant for reading: it puts names behind HEVC parameter sets and random access
// pictures, while the delimiter (35) and the H.264 types stay plain numbers.
TEST(DescribeNalUnitsTest, ListsTypes) {
    const Bytes hevcKey = concat({annexB({hevcNal(35, {0x50})}), parameterSets(0, 0), slice(20, true, 0)});
    EXPECT_EQ(describeNalUnits(hevcKey, "h265"), "35,32(VPS),33(SPS),34(PPS),20(IDR)");
    // Three first slices of different types and no parameter sets: parsing would refuse such a
    // unit, but describing it works, since just the NAL headers matter.
    EXPECT_EQ(describeNalUnits(concat({slice(21, true, 0), slice(16, true, 0), slice(19, true, 0)}), "h265"),
              "21(CRA),16(BLA),19(IDR)");
    const Bytes h264Key{0, 0, 0, 1,    0x09, 0xF0, 0, 0, 1,    0x67, 0x4D,
                        0, 0, 1, 0x68, 0xEE, 0,    0, 1, 0x65, 0x88};
    EXPECT_EQ(describeNalUnits(h264Key, "h264"), "9,7,8,5");

    Bytes forty;
    for (int i = 0; i < 40; ++i) {
        // A bare two-byte header: 0x02 >> 1 is type 1.
        forty.insert(forty.end(), {0, 0, 1, 0x02, 0x01});
    }
    std::string expected;
    // The list stops after 32 entries and ends in ",...", so the eight remaining units are not
    // shown.
    for (int i = 0; i < 32; ++i) {
        expected += i == 0 ? "1" : ",1";
    }
    EXPECT_EQ(describeNalUnits(forty, "h265"), expected + ",...");

    // Input without start codes, and empty input below, give a fixed text instead of an exception.
    EXPECT_EQ(describeNalUnits(Bytes{'g', 'a', 'r', 'b', 'a', 'g', 'e'}, "h265"), "invalid-annex-b");
    EXPECT_EQ(describeNalUnits(Bytes{}, "h264"), "invalid-annex-b");
}

}  // namespace
}  // namespace VideoBackend::videoNegotiation
