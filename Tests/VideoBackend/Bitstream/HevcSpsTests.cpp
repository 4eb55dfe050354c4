// Tests of the HEVC SPS walk and its colour rewrite.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "HevcTestStreams.h"
#include "Bitstream/EmulationPrevention.h"
#include "Support/Video/BitstreamBuilder.h"
#include "VideoBackend/Bitstream/BitWriter.h"
#include "VideoBackend/Bitstream/Failure.h"
#include "VideoBackend/Bitstream/HevcSps.h"

namespace VideoBackend::videoNegotiation {
namespace {

using namespace testing;
using TestSupport::BitBuilder;
using TestSupport::HevcSpsFields;
using TestSupport::HevcVui;

// A whole SPS NAL unit of type 33: two header bytes and the payload, without a start code.
Bytes spsNal(const HevcSpsFields& fields) {
    return TestSupport::hevcNal(33, TestSupport::hevcSpsRbsp(fields));
}

// The first SPS of an Annex-B unit, without start code.
Bytes firstSps(const Bytes& unit) {
    for (const ByteView nal : splitAnnexB(unit)) {
        // Compares the type from the NAL header, so a VPS or delimiter in front of the SPS is
        // passed over.
        if (hevcType(nal) == 33) {
            return Bytes(nal.begin(), nal.end());
        }
    }
    // Records the failure but does not stop the test, so the caller goes on with an empty result.
    ADD_FAILURE() << "no SPS";
    return {};
}

// Walks the SPS behind its two header bytes. The reader gets true because the escape bytes are
// still in the data. The positions in the result still count bits of the unescaped RBSP, and
// expectedRbsp relies on this when it cuts at them.
HevcSps walk(const Bytes& nal, HevcSpsUse use = HevcSpsUse::Description) {
    RbspReader reader(ByteView(nal).subspan(2), true);
    return walkHevcSps(reader, use);
}

// Tells whether the walk accepts the SPS for the given use. Just Failure counts as a refusal;
// other exceptions pass through and fail the test.
bool walks(const Bytes& nal, HevcSpsUse use) {
    try {
        walk(nal, use);
        return true;
    } catch (const Failure&) {
        return false;
    }
}

// A full-range colour signal with no value equal to the 1 that the rewrite writes. Transfer 14 and
// matrix 6 differ from each other and from primaries 9, so fields read in the wrong order show up.
HevcVui colourVui(std::uint32_t primaries) {
    HevcVui vui;
    vui.videoSignalType = true;
    vui.fullRange = true;
    vui.colourDescription = true;
    vui.primaries = primaries;
    vui.transfer = 14;
    vui.matrix = 6;
    return vui;
}

// Every syntax branch of the walk, each SPS ending in a VUI whose values must come out
// right: a walk that loses its place on the way reads them wrong or fails.
TEST(HevcSpsWalkTest, ReachesTheVuiThroughEveryBranch) {
    // The fields serve both as input to the builder and as the expected values of the walk.
    struct Case {
        const char* name;
        HevcSpsFields fields;
    };
    // The VUI is set before the change runs, so a row may write through f.vui, as the aspect ratio
    // row does.
    const auto with = [](auto change) {
        HevcSpsFields fields;
        fields.vui = colourVui(9);
        change(fields);
        return fields;
    };
    const Case cases[] = {
        {"plain", with([](HevcSpsFields&) {})},
        {"sub-layers", with([](HevcSpsFields& f) { f.maxSubLayersMinus1 = 3; })},
        {"high tier 4:4:4",
         with([](HevcSpsFields& f) { f.tierFlag = 1, f.chromaFormatIdc = 3, f.profileIdc = 4; })},
        {"conformance window", with([](HevcSpsFields& f) {
             f.conformanceWindow = {{1, 2, 3, 4}};
         })},
        {"10-bit", with([](HevcSpsFields& f) { f.bitDepthLumaMinus8 = f.bitDepthChromaMinus8 = 2; })},
        {"scaling lists", with([](HevcSpsFields& f) { f.scalingListData = true; })},
        {"pcm", with([](HevcSpsFields& f) { f.pcm = true; })},
        {"inter-predicted sets",
         with([](HevcSpsFields& f) { f.shortTermSetCount = 6, f.interRpsSets = true; })},
        {"64 sets", with([](HevcSpsFields& f) { f.shortTermSetCount = 64; })},
        {"128 pictures", with([](HevcSpsFields& f) { f.numNegativePics = 100, f.numPositivePics = 28; })},
        {"32 long-term pictures",
         with([](HevcSpsFields& f) { f.numLongTermPics = 32, f.pocLsbMinus4 = 12; })},
        {"aspect 255 and overscan", with([](HevcSpsFields& f) {
             f.vui->aspectRatioIdc = 255;
             f.vui->overscanAppropriate = true;
         })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Several rows sit exactly on a limit (64 sets, 100 + 28 pictures in a set, 32 long-term
        // pictures, pocLsbMinus4 12); the Limits test goes one step beyond each of them.
        const HevcSps sps = walk(spsNal(c.fields));
        EXPECT_EQ(sps.generalTierFlag, c.fields.tierFlag);
        EXPECT_EQ(sps.generalProfileIdc, c.fields.profileIdc);
        // The level is coded as 30 times its number: 153 is level 5.1.
        EXPECT_EQ(sps.generalLevelIdc, 153u);
        EXPECT_EQ(sps.chromaFormatIdc, c.fields.chromaFormatIdc);
        // The size is the coded one: it stays 3840 x 2160 even in the row with a conformance
        // window, which is reported separately.
        EXPECT_EQ(sps.width, 3840u);
        EXPECT_EQ(sps.height, 2160u);
        // Without a window the offsets have to read as zero.
        const auto window = c.fields.conformanceWindow.value_or(std::array<std::uint64_t, 4>{});
        EXPECT_EQ(sps.confLeft, window[0]);
        EXPECT_EQ(sps.confBottom, window[3]);
        EXPECT_EQ(sps.bitDepthLumaMinus8, c.fields.bitDepthLumaMinus8);
        EXPECT_TRUE(sps.vuiPresent);
        EXPECT_TRUE(sps.videoSignalTypePresent);
        EXPECT_TRUE(sps.videoFullRange);
        EXPECT_TRUE(sps.colourDescriptionPresent);
        EXPECT_EQ(sps.colourPrimaries, 9u);
        EXPECT_EQ(sps.transferCharacteristics, 14u);
        EXPECT_EQ(sps.matrixCoeffs, 6u);
        // The range covers the presence flag (1 bit), format, range and description flags (3 + 1 +
        // 1) and three 8-bit codes, 30 bits in all. The rewrite replaces exactly this range.
        EXPECT_EQ(sps.signalEndPosition - sps.signalTypePosition, 1u + 5 + 24);
    }
}

// Values beyond the limits are refused for both uses. Separate colour planes and unequal bit
// depths are refused just for a description: the rewrite only has to find its way to the VUI, and
// these do not stop it.
TEST(HevcSpsWalkTest, Limits) {
    // One SPS and whether the walk accepts it for a description and for a rewrite.
    struct Case {
        const char* name;
        HevcSpsFields fields;
        bool description;
        bool rewrite;
    };
    const auto with = [](auto change) {
        HevcSpsFields fields;
        change(fields);
        return fields;
    };
    const Case cases[] = {
        {"chroma 0", with([](HevcSpsFields& f) { f.chromaFormatIdc = 0; }), false, false},
        {"chroma 4", with([](HevcSpsFields& f) { f.chromaFormatIdc = 4; }), false, false},
        {"separate colour planes",
         with([](HevcSpsFields& f) { f.chromaFormatIdc = 3, f.separateColourPlane = true; }), false, true},
        {"unequal bit depths", with([](HevcSpsFields& f) { f.bitDepthChromaMinus8 = 2; }), false, true},
        {"poc lsb 13", with([](HevcSpsFields& f) { f.pocLsbMinus4 = 13; }), false, false},
        {"65 short-term sets", with([](HevcSpsFields& f) { f.shortTermSetCount = 65; }), false, false},
        {"129 pictures in a set", with([](HevcSpsFields& f) { f.numNegativePics = 129; }), false, false},
        {"33 long-term pictures", with([](HevcSpsFields& f) { f.numLongTermPics = 33; }), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes nal = spsNal(c.fields);
        EXPECT_EQ(walks(nal, HevcSpsUse::Description), c.description);
        EXPECT_EQ(walks(nal, HevcSpsUse::Rewrite), c.rewrite);
    }
    // Truncated anywhere: a read past the end.
    const Bytes full = spsNal(HevcSpsFields{});
    // Begins with the bare two-byte header and goes up to two bytes short of the full unit.
    // Cutting just the last byte is left out, as that byte can hold no more than the stop bit and
    // padding.
    for (std::size_t size = 2; size + 1 < full.size(); ++size) {
        EXPECT_FALSE(
            walks(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(size)), HevcSpsUse::Rewrite))
            << size;
    }
}

// --- rewriteHevcSpsColor -----------------------------------------------------------

Bytes bt709LimitedBits() {
    // The 30 bits of the new signal: present 1, format 101, full range 0, description 1, then
    // three times 00000001. That is 11010100 00000100 00000100 000001, two bits short of four
    // bytes.
    BitBuilder bits;
    bits.flag(true).u(5, 3).flag(false).flag(true).u(1, 8).u(1, 8).u(1, 8);
    return bits.bytes();
}

// The RBSP the rewrite must produce, built from the original's walk positions.
Bytes expectedRbsp(const Bytes& nal) {
    // The cut positions count unescaped bits, so the escape bytes have to go before anything is
    // copied.
    const Bytes rbsp = stripEmulationPrevention(ByteView(nal).subspan(2));
    const HevcSps sps = walk(nal, HevcSpsUse::Rewrite);
    // Moves end back over the zero padding to just behind the stop bit. The stop bit is then
    // copied with the rest, and new padding can be added for the new length.
    std::uint64_t end = rbsp.size() * 8;
    while (bitAt(rbsp, end - 1) == 0) {
        --end;
    }
    BitWriter out;
    out.appendRange(rbsp, 0, sps.vuiFlagPosition);
    // The VUI flag is written as 1 in both cases, since the result has a VUI even when the
    // original had none.
    out.appendBits(1, 1);
    if (sps.vuiPresent) {
        // Keeps the aspect ratio and overscan fields that come before the signal type in an
        // existing VUI.
        out.appendRange(rbsp, sps.vuiFlagPosition + 1, sps.signalTypePosition);
    } else {
        // A new VUI starts with two zero flags: no aspect ratio and no overscan information.
        out.appendBits(0, 2);
    }
    // Copies 30 bits and not the whole 32, leaving out the padding of the last byte.
    out.appendRange(bt709LimitedBits(), 0, 30);
    if (sps.vuiPresent) {
        // All that follows the old signal is copied bit by bit, through the stop bit. If the old
        // VUI had just a 0 as its signal flag, 1 bit becomes 30 and the rest moves by 29.
        out.appendRange(rbsp, sps.signalEndPosition, end);
    } else {
        // Seven zero flags end the new VUI, one for each optional part after the colour fields,
        // such as timing and bitstream restriction. An SPS without VUI grows by 2 + 30 + 7 = 39
        // bits.
        out.appendBits(0, 7);
        out.appendRange(rbsp, sps.vuiFlagPosition + 1, end);
    }
    out.padToByte();
    return out.bytes();
}

// Takes the rewritten SPS without start code, and the walk of the original. Reading it with the
// default Description use also shows that it can still be described. Profile, chroma format, size
// and window have to be as before.
void expectBt709Limited(const Bytes& nal, const HevcSps& before) {
    const HevcSps after = walk(nal);
    EXPECT_TRUE(after.vuiPresent);
    EXPECT_TRUE(after.videoSignalTypePresent);
    EXPECT_FALSE(after.videoFullRange);
    EXPECT_TRUE(after.colourDescriptionPresent);
    EXPECT_EQ(after.colourPrimaries, 1u);
    EXPECT_EQ(after.transferCharacteristics, 1u);
    EXPECT_EQ(after.matrixCoeffs, 1u);
    EXPECT_EQ(after.generalProfileIdc, before.generalProfileIdc);
    EXPECT_EQ(after.chromaFormatIdc, before.chromaFormatIdc);
    EXPECT_EQ(after.width, before.width);
    EXPECT_EQ(after.height, before.height);
    EXPECT_EQ(after.confBottom, before.confBottom);
}

// The VUI the rewrite must end up with: the given one (or an empty one) signalling
// BT.709 limited range.
HevcVui withBt709Limited(std::optional<HevcVui> vui) {
    // An SPS without VUI gets an empty one here, which corresponds to the zero flags that
    // expectedRbsp writes.
    HevcVui out = vui.value_or(HevcVui{});
    out.videoSignalType = true;
    // The same 5 as in bt709LimitedBits; the two expected results would disagree if just one were
    // changed.
    out.videoFormat = 5;
    out.fullRange = false;
    out.colourDescription = true;
    out.primaries = out.transfer = out.matrix = 1;
    return out;
}

// Skips the 4-byte start code and the 2-byte NAL header. This holds for a unit of one NAL unit as
// the rewrite returns it.
Bytes payloadOf(const Bytes& rewrittenUnit) {
    return Bytes(rewrittenUnit.begin() + 6, rewrittenUnit.end());
}

// Checks the result against two independent expectations: the builder writing the wanted fields
// directly, and the original bits cut and joined around the signal.
TEST(HevcSpsRewriteTest, HandBuiltParameterSetsComeOutAsIfWrittenThatWay) {
    HevcVui everything = colourVui(9);
    everything.aspectRatioIdc = 255;
    everything.overscanAppropriate = false;
    everything.timing = {{1001, 60000}};
    everything.bitstreamRestriction = true;
    // A VUI with fields before and after the signal but no signal itself, so the new bits have to
    // be inserted between them.
    HevcVui noSignal;
    noSignal.aspectRatioIdc = 1;
    noSignal.timing = {{1, 1}};
    const auto with = [](auto change) {
        HevcSpsFields fields;
        change(fields);
        return fields;
    };
    const struct {
        const char* name;
        HevcSpsFields fields;
    } cases[] = {
        {"no VUI", with([](HevcSpsFields&) {})},
        {"no VUI, extension data kept", with([](HevcSpsFields& f) { f.extension = true; })},
        {"VUI with aspect, overscan, timing, restriction",
         with([&](HevcSpsFields& f) { f.vui = everything; })},
        {"VUI without signal type", with([&](HevcSpsFields& f) { f.vui = noSignal, f.extension = true; })},
        {"4:4:4 sub-layers", with([&](HevcSpsFields& f) {
             f.chromaFormatIdc = 3, f.maxSubLayersMinus1 = 2, f.scalingListData = true, f.vui = everything;
         })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HevcSpsFields expected = c.fields;
        expected.vui = withBt709Limited(c.fields.vui);
        const Bytes nal = spsNal(c.fields);
        const Bytes rewritten = rewriteHevcSpsColor(TestSupport::annexB({nal}));
        EXPECT_EQ(rewritten, TestSupport::annexB({spsNal(expected)}));
        EXPECT_EQ(payloadOf(rewritten), TestSupport::escapeRbsp(expectedRbsp(nal)));
    }
}

// Repeats the check on parameter sets from a real encoder, where no builder result exists to
// compare with, so expectedRbsp alone gives the wanted bytes.
TEST(HevcSpsRewriteTest, Libx265ParameterSets) {
    TestSupport::StreamOptions options;
    options.frames = 1;
    options.chroma = ChromaFormat::Chroma444;
    // Sets the fields in front of the signal as well, and a full-range BT.2020 signal, so each
    // colour value has to change.
    options.params =
        "sar=4:3:overscan=show:range=full:colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc";
    const Bytes cases[] = {firstSps(hevcIdrStream()[0]), firstSps(TestSupport::encodeStream(options)[0])};
    for (const Bytes& nal : cases) {
        const Bytes rewritten = rewriteHevcSpsColor(TestSupport::annexB({nal}));
        // The lines below take iterators 6 bytes into the result, so a shorter one has to end the
        // test here.
        ASSERT_GT(rewritten.size(), 6u);
        EXPECT_EQ(Bytes(rewritten.begin(), rewritten.begin() + 6), (Bytes{0, 0, 0, 1, nal[0], nal[1]}));
        EXPECT_EQ(payloadOf(rewritten), TestSupport::escapeRbsp(expectedRbsp(nal)));
        // Drops just the start code; the helper expects the two header bytes to be there.
        expectBt709Limited(Bytes(rewritten.begin() + 4, rewritten.end()), walk(nal, HevcSpsUse::Rewrite));
        EXPECT_EQ(rewriteHevcSpsColor(rewritten), rewritten);  // a second pass changes nothing
    }
}

TEST(HevcSpsRewriteTest, EscapesTheNewBytes) {
    // A run of 22 zeros (num_units_in_tick 512) needs an escape byte at some alignments
    // and none at others. The rewrite moves the rest of the VUI by 29 bits; find a layout
    // where the output needs more escape bytes than the input had.
    const auto escapes = [](const Bytes& rbsp) { return TestSupport::escapeRbsp(rbsp).size() - rbsp.size(); };
    bool found = false;
    // Bit 0 of the layout adds the overscan bit, the rest chooses 1 to 16 negative pictures.
    // Layout 5 means three pictures and overscan. The search stops at the first layout that fits.
    for (std::uint64_t layout = 0; layout < 32 && !found; ++layout) {
        HevcSpsFields fields;
        // More pictures make the part before the VUI longer, which moves the tick value to another
        // bit alignment.
        fields.numNegativePics = 1 + layout / 2;
        HevcVui vui;
        if (layout % 2 == 1) {
            vui.overscanAppropriate = true;  // one more bit: the other parity
        }
        vui.timing = {{512, 0xFFFFFFFF}};
        fields.vui = vui;
        const Bytes nal = spsNal(fields);
        const Bytes expected = expectedRbsp(nal);
        // Layouts that need no additional escape byte prove nothing here and are skipped.
        if (escapes(expected) <= escapes(TestSupport::hevcSpsRbsp(fields))) {
            continue;
        }
        found = true;
        const Bytes payload = payloadOf(rewriteHevcSpsColor(TestSupport::annexB({nal})));
        EXPECT_EQ(payload, TestSupport::escapeRbsp(expected));
        // Removing the escape bytes has to give back the exact RBSP; otherwise a decoder would
        // read other values.
        EXPECT_EQ(stripEmulationPrevention(payload), expected);
    }
    // Fails if no layout met the condition, in which case the checks inside the loop never ran.
    EXPECT_TRUE(found);

    struct Case {
        Bytes rbsp;
        Bytes written;
    };
    // The count of zeros starts again after an inserted 3, so four zeros need one escape byte, not
    // two. A 3 in the data after two zeros is escaped too, or it would be removed as an escape
    // byte on reading. Two zeros at the end get nothing, because no byte follows them.
    const Case cases[] = {
        {{0, 0, 2}, {0, 0, 3, 2}},       {{0, 0, 4}, {0, 0, 4}},
        {{0, 0, 0, 0}, {0, 0, 3, 0, 0}}, {{0, 0, 3, 0, 0, 1}, {0, 0, 3, 3, 0, 0, 3, 1}},
        {{1, 0, 0}, {1, 0, 0}},
    };
    for (const Case& c : cases) {
        Bytes out;
        // The function appends, so each case starts with its own empty buffer.
        Bitstream::AppendEmulationPrevented(out, c.rbsp);
        EXPECT_EQ(out, c.written);
    }
}

TEST(HevcSpsRewriteTest, OtherUnitsOnlyGetFourByteStartCodes) {
    const Bytes& trail = hevcIdrStream()[1];
    // The unit has no SPS, so the result has to equal the plain copy of all its NAL units.
    EXPECT_EQ(rewriteHevcSpsColor(trail), filterNals(trail, [](unsigned) { return true; }));
    const Bytes threeByte{0, 0, 1, 0x02, 0x01, 0xAA, 0, 0, 1, 0x66, 0x01};  // a 2-byte "SPS" is not rewritten
    EXPECT_EQ(rewriteHevcSpsColor(threeByte), (Bytes{0, 0, 0, 1, 0x02, 0x01, 0xAA, 0, 0, 0, 1, 0x66, 0x01}));
}

TEST(HevcSpsRewriteTest, RefusesBrokenParameterSets) {
    HevcSpsFields monochrome;
    // Chroma format 0 is refused by the walk for both uses, so the rewrite has to pass that
    // refusal on.
    monochrome.chromaFormatIdc = 0;
    // Without its stop bit: the last 1 bit of the RBSP cleared.
    Bytes noStopBit = TestSupport::hevcSpsRbsp(HevcSpsFields{});
    // Clears the lowest 1 bit of the last byte, the stop bit. Without it the rewrite cannot tell
    // where the data ends and the padding begins.
    noStopBit.back() = static_cast<std::uint8_t>(noStopBit.back() & (noStopBit.back() - 1));
    const Bytes cases[] = {
        TestSupport::annexB({spsNal(monochrome)}),
        TestSupport::annexB({TestSupport::hevcNal(33, noStopBit)}),
        TestSupport::annexB({{0x42, 0x01, 0x01}}),
        {0x42, 0x01, 0x01},
    };
    // The last two inputs hold the same cut-off SPS, once behind a start code and once bare, which
    // is not Annex-B.
    for (const Bytes& input : cases) {
        EXPECT_THROW(rewriteHevcSpsColor(input), Failure);
    }
}

// The SPS NAL unit with its VUI taken out; the VUI must hold nothing but the video
// signal fields.
Bytes withoutVui(ByteView nal) {
    const Bytes rbsp = stripEmulationPrevention(nal.subspan(2));
    // False here, unlike in walk, because the escape bytes have already been removed; the
    // positions then match the bits of rbsp directly.
    RbspReader reader(rbsp, false);
    const HevcSps sps = walkHevcSps(reader, HevcSpsUse::Rewrite);
    EXPECT_TRUE(sps.vuiPresent);
    EXPECT_EQ(sps.signalTypePosition, sps.vuiFlagPosition + 3);  // no aspect ratio, no overscan
    std::uint64_t end = rbsp.size() * 8;
    while (bitAt(rbsp, end - 1) == 0) {
        --end;
    }
    // The seven flags after the signal have to be zero. A flag that is set would bring fields of
    // its own, and the fixed skip of 7 bits below would cut in the wrong place.
    for (std::uint64_t bit = sps.signalEndPosition; bit < sps.signalEndPosition + 7; ++bit) {
        EXPECT_EQ(bitAt(rbsp, bit), 0u) << "VUI field at bit " << bit;
    }
    BitWriter bits;
    bits.appendRange(rbsp, 0, sps.vuiFlagPosition);
    // Writes the VUI flag as 0; the VUI that followed it is left out.
    bits.appendBits(0, 1);
    // Goes on behind the seven flags with the rest of the SPS, including the stop bit.
    bits.appendRange(rbsp, sps.signalEndPosition + 7, end);
    bits.padToByte();
    Bytes out{0, 0, 0, 1, nal[0], nal[1]};
    // Escaped anew, because the bits after the cut now lie at other byte positions.
    const Bytes escaped = TestSupport::escapeRbsp(bits.bytes());
    out.insert(out.end(), escaped.begin(), escaped.end());
    return out;
}

// Encodes a short stream and takes the VUI out of each SPS, to get real pictures for the case
// where the rewrite has to create a VUI.
std::vector<Bytes> streamWithoutVui() {
    TestSupport::StreamOptions options;
    options.frames = 4;
    options.forceKeyFrames = {2};
    // Timing is turned off because withoutVui can remove just a VUI that holds nothing besides the
    // signal fields.
    options.params = "open-gop=0:vui-timing-info=0";
    std::vector<Bytes> stream = TestSupport::encodeStream(options);
    for (Bytes& unit : stream) {
        Bytes rebuilt;
        for (const ByteView nal : splitAnnexB(unit)) {
            const Bytes part =
                hevcType(nal) == 33 ? withoutVui(nal) : TestSupport::annexB({Bytes(nal.begin(), nal.end())});
            rebuilt.insert(rebuilt.end(), part.begin(), part.end());
        }
        // Assigned after the loop has ended, because the views from splitAnnexB point into unit
        // and must stay valid until then.
        unit = rebuilt;
    }
    // Confirms that the VUI is really gone, so the decoding test does cover that case.
    EXPECT_FALSE(walk(firstSps(stream[0])).vuiPresent);
    return stream;
}

// libavcodec must decode the rewritten streams to exactly the original pictures.
TEST(HevcSpsRewriteTest, DecodesToTheSamePictures) {
    TestSupport::StreamOptions chroma444;
    chroma444.frames = 3;
    chroma444.chroma = ChromaFormat::Chroma444;
    const std::vector<Bytes> noVui = streamWithoutVui();
    // The three streams cover an SPS as the encoder writes it by default, a 4:4:4 one, and one
    // without VUI.
    const std::vector<std::vector<Bytes>> streams = {hevcIdrStream(), TestSupport::encodeStream(chroma444),
                                                     noVui};
    for (const std::vector<Bytes>& stream : streams) {
        std::vector<Bytes> rewritten;
        for (const Bytes& unit : stream) {
            // Each unit is rewritten, including those without an SPS, as a caller would do with a
            // running stream.
            rewritten.push_back(rewriteHevcSpsColor(unit));
        }
        const auto original = TestSupport::decodeStream("h265", stream);
        const auto decoded = TestSupport::decodeStream("h265", rewritten);
        // Asserted before the loop, which uses one index for both picture lists.
        ASSERT_EQ(decoded.size(), stream.size());
        ASSERT_EQ(decoded.size(), original.size());
        for (std::size_t i = 0; i < decoded.size(); ++i) {
            EXPECT_EQ(decoded[i].planes, original[i].planes) << "picture " << i;
        }
        // Equal pictures alone would also result from a rewrite that did nothing, so the new
        // colour values are checked as well.
        expectBt709Limited(firstSps(rewritten[0]), walk(firstSps(stream[0]), HevcSpsUse::Rewrite));
    }
}

}  // namespace
}  // namespace VideoBackend::videoNegotiation
