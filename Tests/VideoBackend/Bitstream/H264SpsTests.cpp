// Tests of the H.264 SPS walk and its colour rewrite.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "Support/Video/BitstreamBuilder.h"
#include "Support/Video/VideoTestStreams.h"
#include "VideoBackend/Bitstream/FormatDescription.h"
#include "VideoBackend/Bitstream/H264Sps.h"

namespace VideoBackend::videoNegotiation {
namespace {

using namespace TestSupport;

// Applies a change to default SPS fields, so that a table row can be written as one expression. A
// VUI is there just when the change sets one; the POC type 1 row does not.
H264SpsFields withVui(const std::function<void(H264SpsFields&)>& change) {
    H264SpsFields fields;
    change(fields);
    return fields;
}

// The same SPS as its encoder would have written it with a BT.709 limited-range signal.
H264SpsFields bt709Limited(H264SpsFields fields) {
    // Starts from the VUI that is already there, so that timing, aspect ratio and the other fields
    // stay as they were and just the signal fields differ.
    H264Vui vui = fields.vui.value_or(H264Vui{});
    vui.videoSignalType = true;
    // The original video format is replaced as well, not kept: the rewrite writes 5 whatever was
    // there.
    vui.videoFormat = 5;
    vui.fullRange = false;
    vui.colourDescription = true;
    // Code 1 means BT.709 in each of the three colour tables.
    vui.primaries = vui.transfer = vui.matrix = 1;
    fields.vui = vui;
    return fields;
}

// A complete key unit of SPS, PPS and IDR slice. Results are compared with it byte by byte, so the
// start codes written here have to be the 4-byte ones that the rewrite writes.
Bytes keyUnit(const H264SpsFields& sps) {
    return annexB({h264Nal(7, h264SpsRbsp(sps)), h264Pps(), h264IdrSlice()});
}

// Encodes on the first call and keeps the units in a function-local static, so the returned
// reference stays valid and later calls cost nothing.
const std::vector<Bytes>& x264MainStream() {
    static const std::vector<Bytes> units = [] {
        StreamOptions options;
        options.codec = "h264";
        options.preset = "superfast";
        // The rewrite refuses the profile_idc values 66 and 100, so the encoder is held to the
        // Main profile.
        options.profile = "main";
        options.frames = 5;
        // A forced second key frame lets the decoding test pass through a key frame in mid-stream
        // too.
        options.forceKeyFrames = {3};
        options.params = "threads=1";
        return encodeStream(options);
    }();
    return units;
}

// Compares each rewrite with a second SPS built from scratch with the wanted colour fields. A bit
// lost or moved anywhere in the SPS, not just in the colour fields, makes the bytes differ.
TEST(H264SpsRewriteTest, HandBuiltMainProfileParameterSets) {
    H264Vui timing;
    // 1001 units in a tick at a time scale of 60000, about 59.94 ticks a second. These fields come
    // after the signal fields, so the rewrite has to move them by whole bits.
    timing.timing = {{1001, 60000}};
    H264Vui everything = timing;
    // Aspect ratio 255 is followed by an explicit width and height, which makes the part before
    // the signal fields longer.
    everything.aspectRatioIdc = 255;
    everything.overscanAppropriate = true;
    everything.videoSignalType = true;
    everything.fullRange = true;
    everything.colourDescription = true;
    everything.primaries = 9;
    everything.bitstreamRestriction = true;
    const struct {
        const char* name;
        H264SpsFields fields;
    } cases[] = {
        {"no VUI", H264SpsFields{}},
        {"VUI with timing information", withVui([&](H264SpsFields& f) { f.vui = timing; })},
        {"VUI with everything", withVui([&](H264SpsFields& f) {
             // Cropping is coded before the VUI and has to be walked over; the height comparison
             // below shows that it is still read the same way afterwards.
             f.vui = everything, f.cropping = {{0, 0, 0, 4}};
         })},
        {"POC type 1, fields", withVui([](H264SpsFields& f) {
             // With frame_mbs_only off, 33 + 1 map units stand for 68 macroblock rows, or 1088
             // lines before cropping. POC type 1 adds a list of three offsets that the walk has to
             // step over.
             f.pocType = 1, f.pocCycleFrames = 3, f.frameMbsOnly = false, f.heightInMapUnitsMinus1 = 33;
         })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes rewritten = rewriteH264SpsColor(keyUnit(c.fields));
        EXPECT_EQ(rewritten, keyUnit(bt709Limited(c.fields)));

        // The format description reads the SPS on its own path, so this also checks that the
        // rewritten SPS still parses with the same picture size.
        const JsonValue before = describeFormat(keyUnit(c.fields), true);
        const JsonValue after = describeFormat(rewritten, true);
        EXPECT_EQ(WriteJson(after.At("color")),
                  R"({"matrix":"bt709","primaries":"bt709","range":"limited","transfer":"bt709"})");
        EXPECT_EQ(after.At("width"), before.At("width"));
        EXPECT_EQ(after.At("height"), before.At("height"));
        EXPECT_EQ(rewriteH264SpsColor(rewritten), rewritten);  // a second pass changes nothing
    }
}

// Input that the SPS rewrite itself cannot handle throws Failure: two profiles, an SPS without its
// stop bit, and one cut off after a single payload byte.
TEST(H264SpsRewriteTest, RefusesWhatItCannotRewrite) {
    H264SpsFields high;
    high.profileIdc = 100;
    H264SpsFields baseline;
    baseline.profileIdc = 66;
    Bytes noStopBit = h264SpsRbsp(withVui([](H264SpsFields& f) { f.vui = H264Vui{}; }));
    // x & (x - 1) clears the lowest 1 bit, which in the last RBSP byte is the stop bit: 0xA8 &
    // 0xA7 gives 0xA0.
    noStopBit.back() = static_cast<std::uint8_t>(noStopBit.back() & (noStopBit.back() - 1));
    for (const Bytes& unit : {keyUnit(high), keyUnit(baseline), annexB({h264Nal(7, noStopBit), h264Pps()}),
                              annexB({Bytes{0x67, 0x4D}})}) {
        EXPECT_THROW(rewriteH264SpsColor(unit), Failure);
    }
    // What the normalisation refuses stays its runtime error.
    EXPECT_THROW(rewriteH264SpsColor(Bytes{0, 0, 1, 0x60}), std::runtime_error);
}

TEST(H264SpsRewriteTest, OtherUnitsOnlyGetFourByteStartCodes) {
    // A delimiter, a slice and an SEI message, with no SPS among them. Two of the three start
    // codes are short, so 19 bytes become 21 and the payloads stay the same.
    const Bytes unit{0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x41, 0x9A, 0x02, 0, 0, 0, 1, 0x06, 0x05, 0x01, 0x80};
    EXPECT_EQ(rewriteH264SpsColor(unit), (Bytes{0,    0,    0, 1, 0x09, 0xF0, 0,    0,    0,    1,   0x41,
                                                0x9A, 0x02, 0, 0, 0,    1,    0x06, 0x05, 0x01, 0x80}));
    // Length-prefixed input comes back in Annex-B form.
    EXPECT_EQ(rewriteH264SpsColor(Bytes{0, 0, 0, 2, 0x09, 0xF0, 0, 0, 0, 3, 0x41, 0x9A, 0x02}),
              (Bytes{0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x41, 0x9A, 0x02}));
}

// Sequences 00 00 02 and 00 00 04 in the new RBSP: the first is escaped, the second not.
TEST(H264SpsRewriteTest, EscapesTheNewBytesOnlyWhereNeeded) {
    const auto contains = [](const Bytes& bytes, const Bytes& part) {
        return std::search(bytes.begin(), bytes.end(), part.begin(), part.end()) != bytes.end();
    };
    // Both flags have to be true at the end; otherwise the loop could pass without having met the
    // byte sequences it is meant to test.
    bool sawTwo = false;
    bool sawFour = false;
    // The width code (1, 3, 5 or 7 bits) and the overscan bit move the VUI to every bit
    // alignment; num_units_in_tick 0x200 or 0x400 is a run of 22 or 21 zeros, then a 1.
    for (std::uint32_t layout = 0; layout < 16 && !(sawTwo && sawFour); ++layout) {
        H264SpsFields fields;
        // Layout bits 0 and 1 choose the width, bit 2 the overscan field and bit 3 the tick value.
        // Layout 13 (binary 1101) gives width code 1 (010, three bits), overscan and 0x400.
        fields.widthInMbsMinus1 = (1u << (layout % 4)) - 1;
        fields.vui = H264Vui{};
        if ((layout / 4) % 2 == 1) {
            fields.vui->overscanAppropriate = true;
        }
        // The time scale of all ones ends the run of zeros behind the tick value, so zeros from
        // later fields cannot join it.
        fields.vui->timing = {{(layout / 8) % 2 == 0 ? 0x200u : 0x400u, 0xFFFFFFFFu}};
        // The expected RBSP has no escape bytes yet, so it shows where the critical sequences are
        // before escaping.
        const Bytes expected = h264SpsRbsp(bt709Limited(fields));
        const Bytes rewritten = rewriteH264SpsColor(keyUnit(fields));
        EXPECT_EQ(rewritten, keyUnit(bt709Limited(fields)));
        // The extracted payload still has its escape bytes, which makes it possible to look for
        // them here.
        const Bytes sps = extractH264Sps(rewritten);
        if (contains(expected, {0, 0, 2})) {
            sawTwo = true;
            // After two zeros a byte from 0 to 3 has to be escaped, so 00 00 02 is written as 00
            // 00 03 02.
            EXPECT_TRUE(contains(sps, {0, 0, 3, 2}));
        }
        if (contains(expected, {0, 0, 4})) {
            sawFour = true;
            EXPECT_TRUE(contains(sps, {0, 0, 4}));
            // 4 is the first value that needs no escape; an escape byte in front of it would mean
            // that the range check is one too wide.
            EXPECT_FALSE(contains(sps, {0, 0, 3, 4}));
        }
    }
    EXPECT_TRUE(sawTwo);
    EXPECT_TRUE(sawFour);
}

// Decodes the stream before and after the rewrite. Colour signalling is just a label for the
// display, so the decoded planes have to be identical.
TEST(H264SpsRewriteTest, Libx264StreamDecodesToTheSamePictures) {
    const std::vector<Bytes>& stream = x264MainStream();
    // Checked first because a stream of another profile could be refused by the rewrite, and the
    // failure would then be hard to read.
    ASSERT_EQ(describeFormat(stream[0], false).At("profile").AsString(16), "main");
    std::vector<Bytes> rewritten;
    for (const Bytes& unit : stream) {
        rewritten.push_back(rewriteH264SpsColor(unit));
    }
    EXPECT_EQ(WriteJson(describeFormat(rewritten[0], true).At("color")),
              R"({"matrix":"bt709","primaries":"bt709","range":"limited","transfer":"bt709"})");
    EXPECT_EQ(describeFormat(rewritten[0], true).At("width"), describeFormat(stream[0], true).At("width"));
    const auto original = decodeStream("h264", stream);
    const auto decoded = decodeStream("h264", rewritten);
    // One picture for each access unit. The counts are asserted because the loop below indexes
    // both lists with the same i.
    ASSERT_EQ(original.size(), stream.size());
    ASSERT_EQ(decoded.size(), original.size());
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        EXPECT_EQ(decoded[i].planes, original[i].planes) << "picture " << i;
    }
}

TEST(ExtractH264SpsTest, FirstSpsPayloadOfACompleteSet) {
    const H264SpsFields fields;
    const Bytes nal = h264Nal(7, h264SpsRbsp(fields));
    // The result leaves out the start code and the one header byte but keeps escape bytes, since
    // it equals the rest of the NAL unit as it was written.
    EXPECT_EQ(extractH264Sps(keyUnit(fields)), Bytes(nal.begin() + 1, nal.end()));
    // Length-prefixed, PPS first.
    const Bytes pps = h264Pps();
    Bytes prefixed;
    for (const Bytes* part : {&pps, &nal}) {
        // The size is written into a single byte, so this works for units shorter than 256 bytes.
        prefixed.insert(prefixed.end(), {0, 0, 0, static_cast<std::uint8_t>(part->size())});
        prefixed.insert(prefixed.end(), part->begin(), part->end());
    }
    EXPECT_EQ(extractH264Sps(prefixed), Bytes(nal.begin() + 1, nal.end()));
    // A try block instead of EXPECT_THROW, because the reason inside the Failure is checked too.
    // An SPS counts as missing its set when there is no PPS.
    try {
        extractH264Sps(annexB({nal, h264IdrSlice()}));
        ADD_FAILURE() << "an SPS without PPS was accepted";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.reason, "unexpected_format");
    }
}

}  // namespace
}  // namespace VideoBackend::videoNegotiation
