/*
 * Checks the oneVPL encoder's parameters, output and errors against a scripted dispatcher. Tests
 * change the fake's control block, build an encoder with a stopped clock, encode generated
 * pictures and read back what the library was given. Real output is judged by decoding it with
 * libavcodec and comparing it with the source. The script has to be set before the step it should
 * affect: construction for query and buffer faults, the encode call for status and bitstream
 * faults. The control block is shared by the encoders of one test, so its counters add up over
 * them.
 */
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <functional>
#include <memory>
#include <limits>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "FakeDispatcher.h"
#include "Support/Video/VideoTestStreams.h"
#include "VideoBackend/Bitstream/AccessUnitParser.h"
#include "VideoBackend/Color/ChromaFormat.h"
#include "VideoBackend/Bitstream/FormatDescription.h"
#include "VideoBackend/Color/NativeSize.h"
#include "VideoBackend/Vpl/VplEncoder.h"

using namespace VideoBackend;
using namespace VideoBackend::windows::video;
using namespace VplTest;
using TestSupport::Bytes;

namespace {

constexpr std::uint32_t kWidth = 320;
constexpr std::uint32_t kHeight = 240;
// One frame at 30 pictures per second, the default rate of `make`.
constexpr std::uint64_t kFrameNs = 33'333'333;
const VideoFormat kHevc420{"h265", "main", ChromaFormat::Chroma420};

// GoogleTest builds a new fixture for each test, so a script written into the control block does
// not carry over to the next one.
class VplEncoderTest : public ::testing::Test {
protected:
    VplEncoderTest() : fake_("encoder") {
        fake_.add(intelHardware("Intel GPU"));
    }

    FakeVplControl& control() { return fake_.control(); }

    // The clock stands still: every scripted fault ends on its own, and a loaded machine
    // must not turn a slow picture into the per-picture time-out.
    static VplEncoder::Clock frozenClock() {
        // The time is captured once by value, so each call of the returned clock gives the same
        // instant and no time-out can elapse.
        const auto frozen = std::chrono::steady_clock::now();
        return [frozen] { return frozen; };
    }

    static std::unique_ptr<VplEncoder> make(std::uint32_t bitrate = 6'000'000, std::uint32_t fps = 30,
                                            VplEncoder::LogFunction log = {}) {
        return std::make_unique<VplEncoder>(packNativeSize(kWidth, kHeight), kHevc420, fps, std::move(log), bitrate,
                                            frozenClock());
    }

    // The picture is one flat shade. The tests using it look at types, timestamps and errors, so
    // its content does not matter.
    static AccessUnit encode(VplEncoder& encoder, std::uint64_t timestampNs, bool forceIdr = false) {
        const Bytes picture = makeSolidPicture(kWidth, kHeight, ChromaFormat::Chroma420, 80);
        return encoder.encode(picture, timestampNs, std::stop_token{}, forceIdr);
    }

    // Compares for equality, so a picture with a further flag or one lacking the reference flag
    // does not count as an IDR.
    bool idrRequested(int output) { return control().frameTypes[output] == (MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR); }

    FakeDispatcher fake_;
};

TEST_F(VplEncoderTest, ParametersAndSurfaceFollowTheSizeAndChroma) {
    struct Case {
        ChromaFormat chroma;
        const char* profile;
        mfxU16 codecProfile;
        mfxU32 fourCc;
        // Bytes per row for a 1920 pixel line: NV12 takes one byte per pixel in its luma rows,
        // YUY2 two and AYUV four, which gives 1920, 3840 and 7680.
        mfxU16 pitch;
        int pixelFormat;
    };
    const Case cases[] = {
        {ChromaFormat::Chroma420, "main", MFX_PROFILE_HEVC_MAIN, MFX_FOURCC_NV12, 1920, AV_PIX_FMT_YUV420P},
        {ChromaFormat::Chroma422, "main42210", MFX_PROFILE_HEVC_REXT, MFX_FOURCC_YUY2, 3840, AV_PIX_FMT_YUV422P},
        {ChromaFormat::Chroma444, "main444", MFX_PROFILE_HEVC_REXT, MFX_FOURCC_AYUV, 7680, AV_PIX_FMT_YUV444P},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(chromaName(c.chroma));
        VplEncoder encoder(packNativeSize(1920, 1080), {"h265", c.profile, c.chroma}, 60, {}, 6'000'000,
                           frozenClock());
        const mfxVideoParam& params = control().initParams;
        EXPECT_EQ(params.mfx.FrameInfo.Width, 1920);
        // The coded height is 1080 rounded up to a multiple of 16, 68 x 16 = 1088. The crop fields
        // keep the visible height at 1080.
        EXPECT_EQ(params.mfx.FrameInfo.Height, 1088);
        EXPECT_EQ(params.mfx.FrameInfo.CropW, 1920);
        EXPECT_EQ(params.mfx.FrameInfo.CropH, 1080);
        EXPECT_EQ(params.mfx.FrameInfo.FourCC, c.fourCc);
        EXPECT_EQ(params.mfx.CodecProfile, c.codecProfile);
        // Five seconds at 60 pictures per second. A reference distance of 1 on the next line rules
        // out B pictures, so output is not reordered.
        EXPECT_EQ(params.mfx.GopPicSize, 300);
        EXPECT_EQ(params.mfx.GopRefDist, 1);
        EXPECT_EQ(params.AsyncDepth, 1);
        EXPECT_EQ(params.IOPattern, MFX_IOPATTERN_IN_SYSTEM_MEMORY);
        EXPECT_EQ(control().extensionSizes[0], 20);
        EXPECT_EQ(control().extensionSizes[1], 64);
        EXPECT_EQ(control().extensionSizes[2], 512);
        // The query wrote GPB off into the shared buffer; Init must see it on again.
        ASSERT_EQ(params.NumExtParam, 3);
        // The cast relies on the third attached buffer being the mfxExtCodingOption3 one. The
        // count check above keeps the index valid.
        EXPECT_EQ(reinterpret_cast<const mfxExtCodingOption3*>(params.ExtParam[2])->GPB, MFX_CODINGOPTION_ON);
        // The library encodes the cropped 1920x1080 picture of the 1920x1088 surface.
        const Bytes picture = makeSolidPicture(1920, 1080, c.chroma, 16);
        const AccessUnit unit = encoder.encode(picture, 0, {}, false);
        EXPECT_EQ(control().surfacePitch, c.pitch);
        EXPECT_TRUE(unit.keyFrame);
        // The unit is decoded with nothing before it, so it must carry its own parameter sets.
        const auto decoded = TestSupport::decodeStream("h265", {unit.data});
        ASSERT_EQ(decoded.size(), 1u);
        EXPECT_EQ(decoded[0].width, 1920);
        EXPECT_EQ(decoded[0].height, 1080);
        EXPECT_EQ(decoded[0].format, c.pixelFormat);
        EXPECT_EQ(encoder.negotiatedFormat().encoderName, "Intel oneVPL D3D11 hardware");
    }
    // Each encoder is destroyed at the end of its loop pass, so three initialisations must be
    // matched by three closes.
    EXPECT_EQ(control().encodeInits, 3);
    EXPECT_EQ(control().encodeCloses, 3);
}

// Ramps that differ per plane, so a swapped, shifted or mis-cropped plane shows.
int rampSample(int plane, int x, int y, int width, int height) {
    // For 320x240 luma runs from 16 to 215 from left to right, U from 64 to 191 from top to bottom
    // and V from 192 down to 65 from left to right.
    if (plane == 0) return 16 + x * 200 / width;
    if (plane == 1) return 64 + y * 128 / height;
    return 192 - x * 128 / width;
}

// The ramps packed as the layout of `chroma` (NV12, Y0 U Y1 V, or V U Y A).
Bytes rampPicture(ChromaFormat chroma) {
    Bytes picture(frameByteSize(kWidth, kHeight, chroma));
    const int w = kWidth;
    const int h = kHeight;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const auto luma = static_cast<std::uint8_t>(rampSample(0, x, y, w, h));
            const auto u = static_cast<std::uint8_t>(rampSample(1, x, y, w, h));
            const auto v = static_cast<std::uint8_t>(rampSample(2, x, y, w, h));
            const std::size_t at = static_cast<std::size_t>(y) * w + x;
            if (chroma == ChromaFormat::Chroma444) {
                picture[4 * at] = v;
                picture[4 * at + 1] = u;
                picture[4 * at + 2] = luma;
                picture[4 * at + 3] = 255;
            } else if (chroma == ChromaFormat::Chroma422) {
                picture[2 * at] = luma;
                // Even pixels supply U and odd ones V, so V is taken one column to the right of
                // its U. The V ramp changes by 0.4 per pixel, which is far below the tolerance
                // used later.
                picture[2 * at + 1] = x % 2 == 0 ? u : v;
            } else {
                picture[at] = luma;
                if (x % 2 == 0 && y % 2 == 0) {
                    // The chroma rows follow the 76,800 luma bytes, one row for two picture rows.
                    // As x is even it is also the byte offset of the pair: x=4, y=6 gives 76,800 +
                    // 3 x 320 + 4 = 77,764.
                    const std::size_t pair = static_cast<std::size_t>(w) * h + static_cast<std::size_t>(y / 2) * w + x;
                    picture[pair] = u;
                    picture[pair + 1] = v;
                }
            }
        }
    }
    return picture;
}

// Mean absolute difference of each decoded plane from the ramps it was made from.
std::vector<double> planeErrors(const TestSupport::DecodedPicture& decoded, ChromaFormat chroma) {
    const int w = decoded.width;
    const int h = decoded.height;
    const int chromaW = chroma == ChromaFormat::Chroma444 ? w : w / 2;
    const int chromaH = chroma == ChromaFormat::Chroma420 ? h / 2 : h;
    std::vector<double> errors;
    std::size_t offset = 0;
    for (int plane = 0; plane < 3; ++plane) {
        const int pw = plane == 0 ? w : chromaW;
        const int ph = plane == 0 ? h : chromaH;
        double sum = 0;
        for (int y = 0; y < ph; ++y) {
            for (int x = 0; x < pw; ++x) {
                // Maps a chroma sample back to the picture column it stands for: in a plane 160
                // wide, x=10 belongs to column 20 of 320. For luma the mapping changes nothing.
                const int sourceX = x * w / pw;
                const int sourceY = y * h / ph;
                const int sample = decoded.planes.at(offset + static_cast<std::size_t>(y) * pw + x);
                sum += std::abs(sample - rampSample(plane, sourceX, sourceY, w, h));
            }
        }
        errors.push_back(sum / (pw * ph));
        // The planes lie one after another without padding, so the next one starts right behind
        // this one.
        offset += static_cast<std::size_t>(pw) * ph;
    }
    return errors;
}

// The pictures reach the library through the system surface in each layout: what comes
// out decodes to the input, an asked-for IDR decodes on its own, and time stamps match.
TEST_F(VplEncoderTest, EncodedPicturesDecodeToTheInputInEachLayout) {
    for (const ChromaFormat chroma : {ChromaFormat::Chroma420, ChromaFormat::Chroma422, ChromaFormat::Chroma444}) {
        SCOPED_TRACE(chromaName(chroma));
        const char* profile = chroma == ChromaFormat::Chroma420   ? "main"
                              : chroma == ChromaFormat::Chroma422 ? "main42210"
                                                                  : "main444";
        const VideoFormat format{"h265", profile, chroma};
        VplEncoder encoder(packNativeSize(kWidth, kHeight), format, 30, {}, 6'000'000, frozenClock());
        const Bytes picture = rampPicture(chroma);
        std::vector<AccessUnit> units;
        for (int i = 0; i < 3; ++i) {
            // The first picture is a key picture by position, the second is predicted and the
            // third is asked for as an IDR. Timestamps start at 1000 so that a value left at zero
            // would show.
            units.push_back(encoder.encode(picture, 1000 + i * kFrameNs, {}, i == 2));
            EXPECT_EQ(units.back().timestampNs, 1000 + i * kFrameNs);
        }
        EXPECT_FALSE(units[1].keyFrame);
        ASSERT_TRUE(units[2].keyFrame);
        // Types 19 and 20 are the two IDR types. A CRA would also be a key picture but is not
        // accepted here.
        EXPECT_TRUE(units[2].pictureNalType == 19 || units[2].pictureNalType == 20) << units[2].pictureNalType;

        std::vector<Bytes> stream;
        for (const AccessUnit& unit : units) stream.push_back(unit.data);
        const auto decoded = TestSupport::decodeStream("h265", stream);
        ASSERT_EQ(decoded.size(), 3u);
        for (const auto& one : decoded) {
            ASSERT_EQ(one.width, static_cast<int>(kWidth));
            ASSERT_EQ(one.height, static_cast<int>(kHeight));
            // The limit leaves room for coding loss but not for a layout mistake: swapping U and V
            // alone would give a mean error of about 43.
            for (const double error : planeErrors(one, chroma)) EXPECT_LT(error, 3.0);
        }
        // Decoding the forced IDR without the two units before it shows that it needs neither
        // their pictures nor their parameter sets.
        EXPECT_EQ(TestSupport::decodeStream("h265", {units[2].data}).size(), 1u);
    }
}

TEST_F(VplEncoderTest, RateMultiplierIsFixedAtConstruction) {
    struct Case {
        std::uint32_t start;
        mfxU16 multiplier;
        mfxU16 kbps;
    };
    // The rate field has 16 bits, so it holds at most 65,535 kbit/s and larger rates are divided.
    // 70,000 / 2 is 35,000. 400,000 / 6 would still be 66,666, so 7 is needed and 57,142 is left
    // after rounding down.
    for (const Case& c : {Case{6'000'000, 1, 6000}, Case{70'000'000, 2, 35'000}, Case{400'000'000, 7, 57'142}}) {
        auto encoder = make(c.start);
        EXPECT_EQ(control().initParams.mfx.BRCParamMultiplier, c.multiplier) << c.start;
        EXPECT_EQ(control().initParams.mfx.TargetKbps, c.kbps) << c.start;
        EXPECT_EQ(control().initParams.mfx.MaxKbps, c.kbps) << c.start;
    }

    // With multiplier 2 fixed, 130 Mbit/s becomes 65,000 and still fits. 200 Mbit/s would need
    // 100,000 and is refused. The two rates after it lie one bit per second outside the range of 1
    // to 400 Mbit/s.
    auto encoder = make(70'000'000);
    EXPECT_TRUE(encoder->setBitrate(130'000'000));
    EXPECT_EQ(control().resetTargetKbps, 65'000);
    EXPECT_EQ(encoder->negotiatedFormat().bitrate, 130'000'000u);
    EXPECT_FALSE(encoder->setBitrate(200'000'000));
    EXPECT_FALSE(encoder->setBitrate(999'999));
    EXPECT_FALSE(encoder->setBitrate(400'000'001));
    // Setting the current rate again reports success without a reset of the library.
    const int resets = control().encodeResets;
    EXPECT_TRUE(encoder->setBitrate(130'000'000));
    EXPECT_EQ(control().encodeResets, resets);

    // A start at 60 Mbit/s keeps multiplier 1, so 65.535 Mbit/s is its ceiling.
    auto low = make(60'000'000);
    EXPECT_FALSE(low->setBitrate(70'000'000));
}

TEST_F(VplEncoderTest, FailedResetKeepsTheOldRate) {
    auto encoder = make(6'000'000);
    control().resetStatus = MFX_ERR_DEVICE_FAILED;
    // Status -17 is MFX_ERR_DEVICE_FAILED. The error leaves the encoder usable, as the later
    // change to 9 Mbit/s shows.
    EXPECT_EQ(errorOf([&] { encoder->setBitrate(8'000'000); }), "oneVPL bitrate reset failed status=-17");
    EXPECT_EQ(encoder->negotiatedFormat().bitrate, 6'000'000u);
    control().resetStatus = MFX_ERR_NONE;
    EXPECT_TRUE(encoder->setBitrate(9'000'000));
    EXPECT_EQ(control().resetTargetKbps, 9000);
}

TEST_F(VplEncoderTest, IdrScheduleByCountAndByTime) {
    auto encoder = make();
    std::vector<int> requested;
    for (int i = 0; i <= 150; ++i) {
        // Steps of a tenth of a frame put picture 150 at about 0.5 s. The five-second rule cannot
        // apply, so the IDR at 150 comes from the count of 5 s x 30 pictures.
        const AccessUnit unit = encode(*encoder, static_cast<std::uint64_t>(i) * kFrameNs / 10);
        if (idrRequested(i)) requested.push_back(i);
        EXPECT_EQ(unit.keyFrame, idrRequested(i)) << i;
        EXPECT_FALSE(unit.parameterSets.empty());
        EXPECT_EQ(unit.width, kWidth);
    }
    EXPECT_EQ(requested, (std::vector<int>{0, 150}));

    // 5 s after the last IDR, then a forced one that restarts the clock but not the count.
    auto timed = make();
    // Pictures 1 and 4 come 1 ns before five seconds have passed since the last IDR and stay
    // predicted. Pictures 2 and 5 come exactly at five seconds, and picture 3 is the forced one.
    encode(*timed, 0);
    encode(*timed, 4'999'999'999);
    encode(*timed, 5'000'000'000);
    encode(*timed, 6'000'000'000, true);
    encode(*timed, 10'999'999'999);
    encode(*timed, 11'000'000'000);
    // Time stands 1 ns after the last IDR, so the time rule stays quiet. Picture 150 is still an
    // IDR: the count runs from the first picture and not from the IDR at 5.
    for (int i = 6; i < 150; ++i) encode(*timed, 11'000'000'001);
    encode(*timed, 11'000'000'002);
    std::vector<int> idrs;
    for (int i = 0; i <= 150; ++i) {
        if (idrRequested(i)) idrs.push_back(i);
    }
    EXPECT_EQ(idrs, (std::vector<int>{0, 2, 3, 5, 150}));
}

TEST_F(VplEncoderTest, BusyAndSmallBufferAreRetried) {
    auto encoder = make();
    control().encodeStatuses[0] = MFX_WRN_DEVICE_BUSY;
    control().encodeStatuses[1] = MFX_WRN_DEVICE_BUSY;
    control().encodeStatuses[2] = MFX_ERR_NOT_ENOUGH_BUFFER;
    control().encodeStatusCount = 3;
    const AccessUnit unit = encode(*encoder, 1000);
    EXPECT_TRUE(unit.keyFrame);
    EXPECT_EQ(unit.timestampNs, 1000u);
    // Three scripted statuses and one successful call. The caller sees a single picture with its
    // own timestamp and key flag.
    EXPECT_EQ(control().encodeCalls, 4);
    // The call after the buffer error offers a larger buffer, 0x1000000 bytes or 16 MiB.
    EXPECT_EQ(control().lastMaxLength, 0x1000000u);
}

TEST_F(VplEncoderTest, LogLinesNameTheImplementationAndThePredictedPicture) {
    std::vector<std::string> lines;
    auto encoder = make(6'000'000, 30, [&](const std::string& line) { lines.push_back(line); });
    encode(*encoder, 0);
    encode(*encoder, kFrameNs);
    // The third picture is predicted too but adds no line, so the predicted-picture line is
    // written once per encoder and not for each picture.
    encode(*encoder, 2 * kFrameNs);
    EXPECT_EQ(lines, (std::vector<std::string>{"Intel oneVPL HEVC encoder implementation=Intel GPU deviceId=46a6/0",
                                               "HEVC oneVPL predicted picture=P immediate=yes chroma=420"}));
}

TEST_F(VplEncoderTest, FullRangeOutputIsRewrittenToLimited) {
    const char params[] = "range=full:colorprim=bt709:transfer=bt709:colormatrix=bt709";
    // The parameters are in place before the encoder is made. `sizeof` copies the terminating zero
    // along with the text.
    std::memcpy(control().encoderParams, params, sizeof params);
    auto encoder = make();
    const AccessUnit unit = encode(*encoder, 0);
    // The range is read from the unit's parameter sets, so the rewrite has to be in the bitstream
    // data itself and not just in the encoder's description.
    const JsonValue description = videoNegotiation::describeFormat(unit.parameterSets, true);
    EXPECT_EQ(description.At("color").At("range").text, "limited");
}

// One scripted fault, with `atConstruction` telling whether the error must come from the
// constructor or from the first encode call.
struct ErrorCase {
    const char* name;
    std::function<void(FakeVplControl&)> script;
    bool atConstruction;
    std::string text;
};

TEST_F(VplEncoderTest, FaultsGiveTheirTexts) {
    const ErrorCase cases[] = {
        {"lowered profile", [](FakeVplControl& c) { c.queryProfile = MFX_PROFILE_HEVC_MAIN10; }, true,
         "oneVPL query downgraded requested chroma/profile"},
        {"reordering", [](FakeVplControl& c) { c.actualGopRefDist = 2; }, true,
         "oneVPL encoder changed negotiated layout/reordering"},
        {"huge buffer", [](FakeVplControl& c) { c.bufferSizeInKB = 0x8000; }, true,
         "oneVPL required bitstream buffer exceeds wire limit"},
        {"buffer never enough",
         [](FakeVplControl& c) {
             c.encodeStatuses[0] = MFX_ERR_NOT_ENOUGH_BUFFER;
             c.encodeStatusCount = 1;
             // The status repeats without end, so growing the buffer cannot help. The encoder has
             // to stop at its limit with an error and not loop.
             c.repeatLastEncodeStatus = 1;
         },
         false, "oneVPL encoded frame exceeds wire limit"},
        {"input status",
         [](FakeVplControl& c) {
             // With no reordering, each input must give its output at once. A request for more
             // data, status -10, is therefore an error here, while the decoder accepts the same
             // status.
             c.encodeStatuses[0] = MFX_ERR_MORE_DATA;
             c.encodeStatusCount = 1;
         },
         false, "oneVPL encode input status=-10"},
        {"timestamp", [](FakeVplControl& c) { c.timestampShift = 1; }, false, "oneVPL reordered/delayed encode output"},
        {"wrapping bounds",
         [](FakeVplControl& c) {
             // In 32 bits, 0xFFFFFFF0 + 0x20 wraps round to 0x10. A bounds check on that sum would
             // accept the range, so this case needs a check that does not overflow.
             c.forcedDataOffset = 0xFFFFFFF0u;
             c.forcedDataLength = 0x20;
         },
         false, "Invalid oneVPL bitstream bounds"},
        {"bounds past the buffer",
         [](FakeVplControl& c) {
             // The range ends at 0x800001, one byte beyond 8 MiB, although its offset alone lies
             // inside.
             c.forcedDataOffset = 0x7FFFFF;
             c.forcedDataLength = 2;
         },
         false, "Invalid oneVPL bitstream bounds"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Keeps the whole control block, counters included, from before the script. It is put back
        // at the end of the pass, so faults do not add up from case to case.
        const FakeVplControl clean = control();
        c.script(control());
        std::unique_ptr<VplEncoder> encoder;
        const std::string construction = errorOf([&] { encoder = make(); });
        if (c.atConstruction) {
            EXPECT_EQ(construction, c.text);
        } else {
            // An empty text means that nothing was thrown. Without an encoder the next line could
            // not run, so the test stops here.
            ASSERT_EQ(construction, "");
            EXPECT_EQ(errorOf([&] { encode(*encoder, 0); }), c.text);
        }
        // The encoder is destroyed before the counters are compared, because its close calls have
        // to be counted too.
        encoder.reset();
        EXPECT_EQ(control().encodeInits, control().encodeCloses);
        EXPECT_EQ(control().sessionsCreated, control().sessionsClosed);
        control() = clean;
    }

    auto encoder = make();
    encode(*encoder, 0);
    // The first picture is already out as a key picture, so when the request is ignored the second
    // comes out predicted. Frame type 66 is 0x42, the P and reference flags, and 16 is
    // MFX_CODINGOPTION_ON.
    control().ignoreIdrRequest = 1;
    EXPECT_EQ(errorOf([&] { encode(*encoder, kFrameNs, true); }),
              "oneVPL did not produce required low-delay picture: frameType=66 actualGPB=16");
    // A 320x240 NV12 picture takes 115,200 bytes, so 100 bytes must be refused.
    const Bytes shortPicture(100);
    EXPECT_EQ(errorOf([&] { encoder->encode(shortPicture, 0, {}, false); }), "oneVPL pixel layout mismatch");
    // One bit per second under the lowest rate is refused by the constructor as well, here with an
    // exception, where `setBitrate` returns false.
    EXPECT_EQ(errorOf([] { make(999'999); }), "Unsupported oneVPL encode bitrate");
    EXPECT_EQ(errorOf([] { make(6'000'000, 25); }), "Unsupported oneVPL encode format");
}

}  // namespace
