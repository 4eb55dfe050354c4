/*
 * Checks how H.264 from a media transform is brought to Annex-B: reading SPS and PPS from the
 * sequence header of a media type, and normalizing access units with or without an encoder to ask.
 * The first two tests use fixed bytes. The later two run a libx264 encoder behind a wrapper that
 * changes its output, either keeping the parameter sets out of the stream or replacing start codes
 * with 2-byte lengths. Each of these calls startEncoder once, then encodeOne for each picture,
 * normalizes the result and decodes the whole stream as a final check.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Media/Transforms/CodecApi.h"
#include "Platform/Media/Objects/MediaBuffer.h"
#include "Platform/Media/Objects/QueryInterface.h"
#include "Platform/Media/Objects/Sample.h"
#include "Platform/Media/Transforms/SystemTransforms.h"
#include "ShareScreen/Codec/Parsing/H264Framing.h"
#include "ShareScreen/Codec/H264MediaFraming.h"
#include "Support/LogCapture.h"
#include "Support/Media/ForwardingTransform.h"
#include "Support/Media/ScriptedEncoder.h"
#include "Support/Media/VideoMediaType.h"
#include "Support/Video/BitstreamBuilder.h"
#include "Support/Video/VideoTestStreams.h"

namespace ShareScreen {
namespace {

using namespace Platform::Media;
using TestSupport::Bytes;

const Bytes kSps{0x67, 0x4D, 0x40, 0x28, 0x95};
const Bytes kPps{0x68, 0xEE, 0x3C, 0x80};
const Bytes kIdr{0x65, 0x88, 0x84, 0x21};

// Writes each unit behind a big-endian length: four bytes with lengthSize 2 become 00 04 and then
// the unit. A unit must fit its length field, so at most 255 bytes with lengthSize 1.
Bytes withLengths(std::initializer_list<Bytes> units, std::size_t lengthSize) {
    Bytes out;
    for (const Bytes& unit : units) {
        // The decrement sits in the condition because i is unsigned: it runs from lengthSize - 1
        // down to 0 and stops before it could wrap in the body.
        for (std::size_t i = lengthSize; i-- > 0;) {
            out.push_back(static_cast<std::uint8_t>(unit.size() >> (8 * i)));
        }
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

// An avcC record: version 1, profile, compatibility, level, 4-byte lengths, then the entries.
Bytes avccRecord(const Bytes& sps, const Bytes& pps) {
    // Needs an SPS of at least four bytes. The high length byte of both sets is fixed at zero, so
    // each must stay below 256 bytes.
    Bytes out{0x01, sps[1], sps[2], sps[3], 0xFF, 0xE1};
    out.insert(out.end(), {0x00, static_cast<std::uint8_t>(sps.size())});
    out.insert(out.end(), sps.begin(), sps.end());
    out.insert(out.end(), {0x01, 0x00, static_cast<std::uint8_t>(pps.size())});
    out.insert(out.end(), pps.begin(), pps.end());
    return out;
}

// Stores the blob even when it is empty, which is a different case from the type without the
// attribute that the test below also tries.
std::shared_ptr<MediaType> typeWithHeader(const Bytes& blob) {
    std::shared_ptr<MediaType> type;
    MFCreateMediaType(&type);
    type->SetBlob(MF_MT_MPEG_SEQUENCE_HEADER, blob);
    return type;
}

// The avcC reader keeps the sets that are complete: a cut PPS is dropped and the SPS still counts
// as success. The row 02 67 4D would be valid with a 1-byte length, yet it is refused, so a header
// is not tried with all the length sizes that encoder output is.
TEST(H264MediaFraming, ParameterSetsFromTheThreeSequenceHeaderForms) {
    const Bytes record = avccRecord(kSps, kPps);
    Bytes truncated = record;
    // Leaves two of the four PPS bytes, while the length in front still says 4.
    truncated.resize(truncated.size() - 2);
    Bytes zeroLength = record;
    // Index 7 is the low byte of the SPS length, after six header bytes and a zero high byte, so
    // 00 05 becomes 00 00. The row cut at 13 ends right after the SPS: 6 + 2 + 5.
    zeroLength[7] = 0x00;
    const struct {
        const char* name;
        Bytes blob;
        bool ok;
        Bytes out;
    } cases[] = {
        {"Annex-B", TestSupport::annexB({kSps, kPps}), true, TestSupport::annexB({kSps, kPps})},
        {"avcC", record, true, TestSupport::annexB({kSps, kPps})},
        {"avcC cut inside the PPS", truncated, true, TestSupport::annexB({kSps})},
        {"avcC cut after the SPS entries", Bytes(record.begin(), record.begin() + 13), true, TestSupport::annexB({kSps})},
        {"avcC with an SPS length of 0", zeroLength, false, {}},
        {"4-byte length-prefixed", withLengths({kSps, kPps}, 4), true, TestSupport::annexB({kSps, kPps})},
        {"neither", {0x02, 0x67, 0x4D}, false, TestSupport::annexB({})},
        {"empty", {}, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out;
        EXPECT_EQ(ParameterSetsFromMediaType(out, typeWithHeader(c.blob).get()), c.ok);
        // The bytes are compared only on success; the table does not settle what a failed call
        // leaves in out.
        if (c.ok) {
            EXPECT_EQ(out, c.out);
        }
    }
    std::shared_ptr<MediaType> bare;
    MFCreateMediaType(&bare);
    Bytes out;
    // A type without the header attribute and a null type both give false, and neither call adds
    // to out.
    EXPECT_FALSE(ParameterSetsFromMediaType(out, bare.get()));
    EXPECT_FALSE(ParameterSetsFromMediaType(out, nullptr));
    EXPECT_TRUE(out.empty());
}

// With a null encoder there is no output type to take parameter sets from, so a lone IDR is
// reframed and nothing goes in front. Units are written anew: the zero after 41 9B disappears.
// Bytes that fit no framing stay as they were.
TEST(H264MediaFraming, NormalizeWithoutAnEncoderReframesOrLeavesUnknownBytes) {
    TestSupport::LogCapture log;
    const Bytes unknown{0x65, 0x88, 0x84, 0x00, 0x07};
    const Bytes threeByteCodes{0x00, 0x00, 0x01, 0x41, 0x9A, 0x00, 0x00, 0x01, 0x41, 0x9B, 0x00};
    const struct {
        const char* name;
        Bytes input;
        Bytes output;
    } cases[] = {
        {"three-byte start codes", threeByteCodes, TestSupport::annexB({{0x41, 0x9A}, {0x41, 0x9B}})},
        {"4-byte lengths", withLengths({kSps, kPps, kIdr}, 4), TestSupport::annexB({kSps, kPps, kIdr})},
        {"2-byte lengths", withLengths({kIdr}, 2), TestSupport::annexB({kIdr})},
        {"1-byte lengths", withLengths({kIdr}, 1), TestSupport::annexB({kIdr})},
        {"unknown framing", unknown, unknown},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes accessUnit = c.input;
        NormalizeEncoderOutput(nullptr, 0, accessUnit);
        EXPECT_EQ(accessUnit, c.output);
    }
    // The list must hold exactly one line: the unknown buffer is logged with its five bytes, and
    // the empty one is passed over without a message.
    EXPECT_EQ(log.Matching("H264 encoder output normalize skipped"),
              std::vector<std::string>{
                  "[Pondrell Screen][ShareScreen] H264 encoder output normalize skipped: unknown NALU framing bytes=5"});
}

// Both sides are multiples of 16, 10 by 6 macroblocks, so the coded picture needs no cropping.
constexpr std::uint32_t kWidth = 160;
constexpr std::uint32_t kHeight = 96;

std::shared_ptr<MediaType> videoType(const Guid& subtype) {
    auto type = TestSupport::VideoMediaType(subtype, kWidth, kHeight, 30, 1'000'000);
    // 77 is the H.264 Main profile, the same value as the 0x4D in the SPS bytes above.
    type->SetUINT32(MF_MT_MPEG2_PROFILE, 77);
    return type;
}

// Starts a low-delay encoder on NV12 input.
void startEncoder(const std::shared_ptr<Transform>& transform) {
    // A failed ASSERT leaves only this helper, not the calling test, which then goes on with an
    // encoder that was not fully set up.
    std::shared_ptr<CodecApi> codec;
    ASSERT_EQ(QueryInterface(transform, &codec), S_OK);
    // Low latency and no B pictures let the encoder answer each input at once. encodeOne depends
    // on this: it asks for output after a single picture and expects S_OK.
    codec->SetValue(CODECAPI_AVLowLatencyMode, PropVariant::Bool(true));
    codec->SetValue(CODECAPI_AVEncMPVDefaultBPictureCount, PropVariant::Ui4(0));
    // Media Foundation encoders want the output type before the input type, and both must be set
    // before streaming begins.
    ASSERT_EQ(transform->SetOutputType(0, videoType(MFVideoFormat_H264), 0), S_OK);
    ASSERT_EQ(transform->SetInputType(0, videoType(MFVideoFormat_NV12), 0), S_OK);
    ASSERT_EQ(transform->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, nullptr), S_OK);
    ASSERT_EQ(transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, nullptr), S_OK);
}

// One grey picture with a gradient in, one access unit out.
Bytes encodeOne(Transform& transform, std::int64_t time) {
    // NV12 takes 160 * 96 = 15360 luma bytes and half as many for chroma, 23040 in all. The chroma
    // part keeps the value 128, which means no colour.
    Bytes picture(kWidth * kHeight * 3 / 2, 128);
    for (std::size_t i = 0; i < kWidth * kHeight; ++i) {
        // Luma runs from 16 to 215 and starts over. The time shifts the pattern, so pictures
        // differ: at 333333 the first byte is 16 + 133 = 149. The time must not be negative.
        picture[i] = static_cast<std::uint8_t>(16 + (i + static_cast<std::size_t>(time)) % 200);
    }
    std::shared_ptr<Sample> input;
    MakeSampleFromBytes(picture, &input);
    input->SetSampleTime(time);
    EXPECT_EQ(transform.ProcessInput(0, input, 0), S_OK);
    // The caller provides the sample and its memory here; one mebibyte leaves ample room beside a
    // raw picture of 23040 bytes.
    OutputDataBuffer buffer;
    std::shared_ptr<MediaBuffer> memory;
    MFCreateMemoryBuffer(1 << 20, &memory);
    MFCreateSample(&buffer.sample);
    buffer.sample->AddBuffer(memory);
    std::uint32_t status = 0;
    // ASSERT cannot be used in a function that returns a value, so after a failure the code goes
    // on and returns whatever the sample holds.
    EXPECT_EQ(transform.ProcessOutput(0, std::span(&buffer, 1), &status), S_OK);
    Bytes bytes;
    if (buffer.sample) {
        CopySampleBytes(*buffer.sample, &bytes);
    }
    return bytes;
}

// Lists unit types in stream order. It splits at start codes, so length-prefixed bytes must be
// normalized before they come here.
std::vector<std::uint8_t> typesOf(const Bytes& annexB) {
    std::vector<std::uint8_t> types;
    for (const NaluView& unit : SplitAnnexB(annexB.data(), annexB.size())) {
        types.push_back(unit.type);
    }
    return types;
}

TEST(H264MediaFraming, AnIdrWithoutParameterSetsGetsThoseOfTheOutputType) {
    TestSupport::EncoderScript script;
    // Makes the encoder give SPS and PPS only in the header of its output type, so that
    // NormalizeEncoderOutput has to fetch them there.
    script.parameterSetsOnlyInHeader = true;
    const TransformEntry entry =
        TestSupport::ScriptedEncoderEntry("header-only encoder", Libx264EncoderEntry(MFT_ENUM_FLAG_SYNCMFT, 1), script,
                                          std::make_shared<TestSupport::EncoderObservations>());
    const std::shared_ptr<Transform> encoder = entry.create();
    startEncoder(encoder);
    std::vector<Bytes> stream;
    for (std::int64_t i = 0; i < 3; ++i) {
        Bytes accessUnit = encodeOne(*encoder, i * 333'333);
        ASSERT_FALSE(accessUnit.empty());
        const auto before = typesOf(accessUnit);
        // Confirms the starting point: if the encoder still sent types 7 or 8, the checks after
        // normalizing would prove nothing.
        EXPECT_EQ(std::count(before.begin(), before.end(), 7), 0);
        EXPECT_EQ(std::count(before.begin(), before.end(), 8), 0);
        NormalizeEncoderOutput(encoder.get(), 0, accessUnit);
        const auto after = typesOf(accessUnit);
        if (i == 0) {
            // Guards the two indexed reads and the begin() + 2 below: SPS, PPS and at least one
            // unit of the picture.
            ASSERT_GE(after.size(), 3u);
            EXPECT_EQ(after[0], 7);
            EXPECT_EQ(after[1], 8);
            EXPECT_EQ(std::vector<std::uint8_t>(after.begin() + 2, after.end()), before);
        } else {
            // A P picture lacks them too; the encoder's SPS and PPS go in front alike.
            EXPECT_EQ(std::vector<std::uint8_t>(after.begin() + 2, after.end()), before);
        }
        stream.push_back(accessUnit);
    }
    // The stream carries its parameter sets in band now, so it must decode without a separate
    // record, one picture for each access unit.
    EXPECT_EQ(TestSupport::decodeStream("h264", stream).size(), stream.size());
}

// Rewrites every output of the inner encoder to 2-byte length prefixes.
class TwoByteLengthEncoder : public TestSupport::ForwardingTransform {
public:
    using ForwardingTransform::ForwardingTransform;

    HRESULT ProcessOutput(std::uint32_t flags, std::span<OutputDataBuffer> buffers, std::uint32_t* status) override {
        const HRESULT hr = ForwardingTransform::ProcessOutput(flags, buffers, status);
        // Only a successful call with a sample has bytes to rewrite; other results pass through
        // untouched and add nothing to originals.
        if (hr == S_OK && buffers[0].sample) {
            Bytes annexB;
            CopySampleBytes(*buffers[0].sample, &annexB);
            // Saved before the rewrite, since the sample's bytes are replaced further down.
            originals.push_back(annexB);
            Bytes prefixed;
            for (const NaluView& unit : SplitAnnexB(annexB.data(), annexB.size())) {
                // The cast keeps 16 bits, so a unit must be smaller than 65536 bytes; the small
                // test pictures keep to that.
                AppendU16BigEndian(prefixed, static_cast<std::uint16_t>(unit.size));
                prefixed.insert(prefixed.end(), unit.data, unit.data + unit.size);
            }
            TestSupport::ReplaceSampleBytes(*buffers[0].sample, prefixed);
        }
        return hr;
    }

    // The Annex-B form of each output, in order. With one output for each input, the index is also
    // the picture number, which the test below relies on.
    std::vector<Bytes> originals;
};

TEST(H264MediaFraming, TwoBytePrefixedEncoderOutputBecomesAnnexB) {
    auto encoder = std::make_shared<TwoByteLengthEncoder>(Libx264EncoderEntry(MFT_ENUM_FLAG_SYNCMFT, 1).create());
    startEncoder(encoder);
    std::vector<Bytes> normalized;
    for (std::int64_t i = 0; i < 3; ++i) {
        Bytes accessUnit = encodeOne(*encoder, i * 333'333);
        // Shows that the wrapper did its work; with a start code left in, the length attempts
        // would not be put to the test.
        ASSERT_FALSE(HasStartCode(accessUnit));
        // The 2-byte reading is reached because the 4-byte one fails: a start like 00 05 67 4D
        // would be a length of 354125, far beyond the buffer.
        NormalizeEncoderOutput(encoder.get(), 0, accessUnit);
        ASSERT_TRUE(HasStartCode(accessUnit));
        // P pictures come without SPS and PPS, so those of the output type go in front.
        std::vector<std::uint8_t> expected = typesOf(encoder->originals.at(static_cast<std::size_t>(i)));
        // Picture 0 is expected with just the types it came with, so a second SPS and PPS in front
        // of it would fail the test.
        if (i > 0) {
            expected.insert(expected.begin(), {7, 8});
        }
        EXPECT_EQ(typesOf(accessUnit), expected);
        normalized.push_back(accessUnit);
    }
    // The untouched encoder output is the reference, so the added parameter sets and the new
    // framing must not change a single decoded plane.
    const auto expected = TestSupport::decodeStream("h264", encoder->originals);
    const auto decoded = TestSupport::decodeStream("h264", normalized);
    ASSERT_EQ(decoded.size(), expected.size());
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        EXPECT_EQ(decoded[i].planes, expected[i].planes) << "picture " << i;
    }
}

}  // namespace
}  // namespace ShareScreen
