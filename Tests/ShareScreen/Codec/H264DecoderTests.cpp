/*
 * Feeds H264Decoder with x264 streams, hand-built parameter sets and random bytes, and checks the
 * pictures, error texts and log lines that come out. Engines or RefusingPlatform puts a transform
 * registry in place for a scope, and the decoder takes its transform from there, so one of them
 * has to exist before the first packet is decoded. Packets come as Annex-B or with length
 * prefixes, and the retry tests use a transform that refuses one form to see the decoder change to
 * the other. The decoder keeps state between calls, so the order of packets is part of each test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Platform/Gpu/DeviceOptions.h"
#include "Platform/Media/Transforms/SystemTransforms.h"
#include "Platform/Media/Transforms/TransformRegistry.h"
#include "ShareScreen/Codec/H264Decoder.h"
#include "ShareScreen/Codec/Parsing/H264Framing.h"
#include "Support/Video/BitstreamBuilder.h"
#include "Support/LogCapture.h"
#include "Support/Media/ForwardingTransform.h"
#include "Support/Video/VideoTestStreams.h"
#include "ShareScreen/Picture/Nv12ToBgra.h"

namespace ShareScreen {
namespace {

namespace Media = Platform::Media;
using TestSupport::Bytes;

// The last argument is the distance between IDR pictures. A stream of up to 8 pictures therefore
// has just one point where decoding can start, at index 0, and the tests use stream[1] as a packet
// that cannot start a decoder.
std::vector<Bytes> x264Stream(std::uint32_t width, std::uint32_t height, int frames, int maxBFrames = 0) {
    return TestSupport::encodeX264Main(width, height, frames, maxBFrames, 8);
}

// libavcodec's planar 4:2:0 picture as NV12.
Bytes nv12Of(const TestSupport::DecodedPicture& picture) {
    // The planes follow each other without row padding: luma, then U and V with a quarter of its
    // size each. NV12 wants U and V in turn. For 320x240, luma takes 76800 bytes, U starts at
    // 76800 and V at 96000, and the result has 115200 bytes. Width and height have to be even.
    const std::size_t luma = static_cast<std::size_t>(picture.width) * picture.height;
    const std::size_t quarter = luma / 4;
    Bytes nv12(picture.planes.begin(), picture.planes.begin() + static_cast<std::ptrdiff_t>(luma));
    for (std::size_t i = 0; i < quarter; ++i) {
        nv12.push_back(picture.planes[luma + i]);
        nv12.push_back(picture.planes[luma + quarter + i]);
    }
    return nv12;
}

// Replaces each start code by the size of its unit, high byte first: 300 bytes become 00 00 01 2C
// with a lengthSize of 4 and 01 2C with 2. The size has to fit, so with 2 bytes a unit may be
// 65535 bytes at most; the high bits of a larger size would be lost.
Bytes lengthPrefixedOf(const Bytes& annexB, std::size_t lengthSize) {
    Bytes out;
    for (const NaluView& unit : SplitAnnexB(annexB.data(), annexB.size())) {
        // i is unsigned, so it is tested before it is decremented: the body sees lengthSize - 1
        // down to 0 and the loop ends without wrapping into another round.
        for (std::size_t i = lengthSize; i-- > 0;) {
            out.push_back(static_cast<std::uint8_t>(unit.size >> (8 * i)));
        }
        out.insert(out.end(), unit.data, unit.data + unit.size);
    }
    return out;
}

// The system's transforms under one policy, with the matching device options.
class Engines {
public:
    // The options are set up before the registry and end after it, by the order of the members.
    // Tests create this object before the decoder, so the decoder is destroyed while both are
    // still in place.
    explicit Engines(Media::AccelerationPolicy policy)
        : options_(::Platform::Gpu::DeviceOptions::forPolicy(policy)),
          registry_(Media::MakeSystemTransformRegistry(policy)) {}

private:
    ::Platform::Gpu::ScopedDeviceOptions options_;
    Media::ScopedTransformRegistry registry_;
};

bool decode(H264Decoder& decoder, const Bytes& packet, std::uint32_t width, std::uint32_t height, Nv12Frame& out) {
    return decoder.Decode(packet.data(), packet.size(), width, height, out);
}

TEST(H264Decoder, WaitsForACleanPointThenDecodesEveryPictureOnOneTransform) {
    Engines platform(Media::AccelerationPolicy::PlatformEngines);
    TestSupport::LogCapture log;
    const auto stream = x264Stream(320, 240, 5);
    H264Decoder decoder;
    Nv12Frame picture;
    // This picture is no IDR and builds on one the decoder has not seen, so it is refused before
    // any transform is started.
    EXPECT_FALSE(decode(decoder, stream[1], 320, 240, picture));
    EXPECT_EQ(decoder.LastError(), "waiting for first H264 clean point");
    EXPECT_FALSE(decoder.IsStarted());
    for (std::size_t i = 0; i < stream.size(); ++i) {
        ASSERT_TRUE(decode(decoder, stream[i], 320, 240, picture)) << "picture " << i << ": " << decoder.LastError();
        EXPECT_EQ(picture.width, 320);
        EXPECT_EQ(picture.height, 240);
        EXPECT_EQ(picture.stride, 320);
        EXPECT_EQ(picture.bytes.size(), 320u * 240 * 3 / 2);
    }
    EXPECT_EQ(log.Count("H264 decoder started"), 1u);
    EXPECT_EQ(log.Count("H264 decoder packet #1 bytes="), 1u);
}

TEST(H264Decoder, TheSpsSizeWinsOverTheAnnouncedOne) {
    Engines platform(Media::AccelerationPolicy::PlatformEngines);
    // In the second row the sizes differ by one pixel on each axis. The SPS size is still used,
    // but no line is logged; the 8 lines of difference in the first row do get one.
    const struct {
        std::uint32_t width;
        std::uint32_t height;
        std::uint32_t announcedWidth;
        std::uint32_t announcedHeight;
        const char* sizeLine;  // empty: none
    } cases[] = {
        {1920, 1080, 1920, 1088, "H264 decoder using SPS frame size=1920x1080 announced=1920x1088"},
        {1280, 720, 1281, 721, ""},
        {640, 360, 1280, 720, "H264 decoder using SPS frame size=640x360 announced=1280x720"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.announcedWidth) + "x" + std::to_string(c.announcedHeight));
        TestSupport::LogCapture log;
        const auto stream = x264Stream(c.width, c.height, 2);
        H264Decoder decoder;
        Nv12Frame picture;
        // As the receiver does: the sender's size for the key frame, then the size its SPS gave.
        std::uint32_t announcedWidth = c.announcedWidth;
        std::uint32_t announcedHeight = c.announcedHeight;
        for (const Bytes& packet : stream) {
            ASSERT_TRUE(decode(decoder, packet, announcedWidth, announcedHeight, picture)) << decoder.LastError();
            announcedWidth = static_cast<std::uint32_t>(picture.width);
            announcedHeight = static_cast<std::uint32_t>(picture.height);
            EXPECT_EQ(picture.width, static_cast<int>(c.width));
            EXPECT_EQ(picture.height, static_cast<int>(c.height));
        }
        // From the second packet on the announced size equals the SPS size, so the line is
        // expected once for the stream and not once for each packet.
        EXPECT_EQ(log.Count("H264 decoder using SPS frame size"), std::string(c.sizeLine).empty() ? 0u : 1u);
        if (!std::string(c.sizeLine).empty()) {
            EXPECT_EQ(log.Count(c.sizeLine), 1u);
        }
        EXPECT_EQ(log.Count("H264 decoder started"), 1u);
    }
}

TEST(H264Decoder, DecodedBytesEqualLibavcodecOnTheHardwareAndTheFallbackTransform) {
    const auto stream = x264Stream(320, 240, 4);
    const auto reference = TestSupport::decodeStream("h264", stream);
    const struct {
        const char* name;
        Media::AccelerationPolicy policy;
        std::size_t lengthSize;  // 0: Annex-B
        const char* transformName;
        bool hardware;
    } cases[] = {
        {"platform engines, Annex-B", Media::AccelerationPolicy::PlatformEngines, 0, "libavcodec H.264 decoder", true},
        {"platform engines, 4-byte lengths", Media::AccelerationPolicy::PlatformEngines, 4,
         "libavcodec H.264 decoder", true},
        {"platform engines, 2-byte lengths", Media::AccelerationPolicy::PlatformEngines, 2,
         "libavcodec H.264 decoder", true},
        {"GPU only, Annex-B", Media::AccelerationPolicy::GpuOnly, 0, "Microsoft H264 Decoder MFT", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Engines platform(c.policy);
        TestSupport::LogCapture log;
        H264Decoder decoder;
        for (std::size_t i = 0; i < stream.size(); ++i) {
            const Bytes packet = c.lengthSize == 0 ? stream[i] : lengthPrefixedOf(stream[i], c.lengthSize);
            Nv12Frame picture;
            ASSERT_TRUE(decode(decoder, packet, 320, 240, picture)) << decoder.LastError();
            // The stream has no B pictures, so pictures come out in the order of the packets and
            // picture i of the reference belongs to packet i.
            EXPECT_EQ(picture.bytes, nv12Of(reference.at(i))) << "picture " << i;
        }
        // The bytes are the same for each row of the table, so only the name and the flag tell
        // which transform did the work.
        EXPECT_EQ(decoder.Name(), c.transformName);
        EXPECT_EQ(decoder.IsHardwareAccelerated(), c.hardware);
        // With the device manager the pictures come as texture slices and are read back
        // through a staging texture; the equal bytes above show the pitch was honoured.
        EXPECT_EQ(log.Count(c.hardware ? "H264 decoder D3D manager attach result=YES"
                                       : "H264 decoder D3D manager attach result=NO hr=0x80004001"),
                  1u);
    }
}

// Holds an SPS, a PPS and an IDR slice, so the packet is complete as a starting point and can only
// be refused for its format, profile 244 with 4:4:4 chroma.
Bytes high444KeyFrame() {
    TestSupport::H264SpsFields fields;
    fields.profileIdc = 244;
    fields.chromaFormatIdc = 3;
    fields.cropping = {{0, 0, 0, 8}};
    return TestSupport::annexB({TestSupport::h264Nal(7, TestSupport::h264SpsRbsp(fields)), TestSupport::h264Pps(),
                                TestSupport::h264IdrSlice()});
}

TEST(H264Decoder, AHigh444StreamIsRefusedAndLoggedAtTheFirstEachIdrAndEverySixtiethPacket) {
    Engines platform(Media::AccelerationPolicy::PlatformEngines);
    TestSupport::LogCapture log;
    const Bytes key = high444KeyFrame();
    const Bytes sps = TestSupport::annexB({TestSupport::h264Nal(7, TestSupport::h264SpsRbsp([] {
        TestSupport::H264SpsFields fields;
        fields.profileIdc = 244;
        fields.chromaFormatIdc = 3;
        return fields;
    }()))});
    // 0x41 & 0x1F is 1, a slice of a picture that is no IDR.
    const Bytes slice = TestSupport::annexB({{0x41, 0x9A, 0x02}});
    H264Decoder decoder;
    Nv12Frame picture;
    const std::string text = "unsupported H264 SPS for Windows MFT profile=High444(244) level=4.0 chroma=4:4:4 "
                             "separateColorPlane=NO";
    // Packet 1: key frame (logged); 2: SPS only (not logged); 3..59: slices; 60: SPS (every 60th).
    EXPECT_FALSE(decode(decoder, key, 1920, 1080, picture));
    EXPECT_THAT(decoder.LastError(), testing::StartsWith(text));
    EXPECT_THAT(decoder.LastError(), testing::EndsWith("; sender must use H264 Main/High 4:2:0"));
    EXPECT_FALSE(decode(decoder, sps, 1920, 1080, picture));
    // A slice brings no SPS to complain about, so the error goes back to waiting. The slices still
    // count as packets, which makes the SPS after the loop number 60.
    for (int packet = 3; packet < 60; ++packet) {
        EXPECT_FALSE(decode(decoder, slice, 1920, 1080, picture));
        EXPECT_EQ(decoder.LastError(), "waiting for first H264 clean point");
    }
    EXPECT_FALSE(decode(decoder, sps, 1920, 1080, picture));
    EXPECT_FALSE(decode(decoder, key, 1920, 1080, picture));
    // Logged for packet 1, for packet 60 and for packet 61, the last because it holds an IDR.
    EXPECT_EQ(log.Count("H264 decoder rejected sender stream: " + text), 3u);
    EXPECT_FALSE(decoder.IsStarted());
}

// Refuses every input while its input type is the one given (a decoder that cannot take
// that form), over the real decoder.
class FormRefusingDecoder : public TestSupport::ForwardingTransform {
public:
    FormRefusingDecoder(std::shared_ptr<Media::Transform> inner, std::shared_ptr<std::atomic<bool>> refuseEs,
                        std::shared_ptr<std::atomic<bool>> refuseAvcc)
        : ForwardingTransform(std::move(inner)), refuseEs_(std::move(refuseEs)), refuseAvcc_(std::move(refuseAvcc)) {}

    // The input type is read again for each sample, because the decoder can change it and the test
    // can flip the flags in between. If the type cannot be read, the sample goes on to the real
    // decoder.
    Media::HRESULT ProcessInput(std::uint32_t stream, const std::shared_ptr<Media::Sample>& sample,
                                std::uint32_t flags) override {
        std::shared_ptr<Media::MediaType> type;
        Media::Guid subtype;
        if (Media::Succeeded(GetInputCurrentType(0, &type)) && Media::Succeeded(type->GetGUID(Media::MF_MT_SUBTYPE, &subtype)) &&
            ((subtype == Media::MFVideoFormat_H264_ES && *refuseEs_) || (subtype == Media::MFVideoFormat_H264 && *refuseAvcc_))) {
            return Media::E_FAIL;
        }
        return ForwardingTransform::ProcessInput(stream, sample, flags);
    }

private:
    // Shared with the test, so that it can change what is refused while the decoder already holds
    // the transform.
    std::shared_ptr<std::atomic<bool>> refuseEs_;
    std::shared_ptr<std::atomic<bool>> refuseAvcc_;
};

// Offers a registry with a single decoder in it, so there is no other transform to fall back on.
// It starts out refusing H264_ES and taking H264, which sends the first packet of a new decoder
// through the retry.
struct RefusingPlatform {
    std::shared_ptr<std::atomic<bool>> refuseEs = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<std::atomic<bool>> refuseAvcc = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<Media::ScopedTransformRegistry> scope;

    RefusingPlatform() {
        auto registry = std::make_shared<Media::TransformRegistry>();
        // Starts from the real hardware entry and replaces only the name and the factory, so the
        // other properties by which a transform may be looked up stay as they are.
        Media::TransformEntry entry = Media::HardwareH264DecoderEntry();
        entry.friendlyName = "form-refusing decoder";
        // The pointers are captured by value. The flags therefore live as long as the factory
        // does, and each transform it makes looks at the same two flags as the test.
        entry.create = [es = refuseEs, avcc = refuseAvcc] {
            return std::make_shared<FormRefusingDecoder>(Media::MakeAvH264DecoderTransform(), es, avcc);
        };
        registry->Register(entry);
        scope = std::make_unique<Media::ScopedTransformRegistry>(registry);
    }
};

// A decoder on the form-refusing transform that refuses Annex-B at first.
class H264DecoderRetry : public testing::Test {
protected:
    // Declared first, so the registry is in place before decoder is built and goes away after it.
    RefusingPlatform platform;
    TestSupport::LogCapture log;
    const std::vector<Bytes> stream = x264Stream(320, 240, 6);
    H264Decoder decoder;
    Nv12Frame picture;
};

TEST_F(H264DecoderRetry, AFailedFormIsRetriedWithTheOtherInTheSameCallAndTheWorkingFormStays) {
    ASSERT_TRUE(decode(decoder, stream[0], 320, 240, picture)) << decoder.LastError();
    EXPECT_EQ(log.Count("H264 decoder retry subtype=H264 after H264_ES failed error="), 1u);
    ASSERT_TRUE(decode(decoder, stream[1], 320, 240, picture)) << decoder.LastError();
    // The text stops before the name of the form, so it counts retries in both directions: still 1
    // means that the second packet needed none.
    EXPECT_EQ(log.Count("H264 decoder retry subtype"), 1u);
    EXPECT_EQ(log.Count("input=H264 output=NV12 resolution="), 1u);

    // A later failure switches back to Annex-B; that start waits for a clean point again.
    *platform.refuseEs = false;
    *platform.refuseAvcc = true;
    EXPECT_FALSE(decode(decoder, stream[2], 320, 240, picture));
    EXPECT_EQ(log.Count("H264 decoder retry subtype=H264_ES after H264 failed error="), 1u);
    ASSERT_TRUE(decode(decoder, stream[0], 320, 240, picture)) << decoder.LastError();
    // The first start was Annex-B too; its input failed.
    EXPECT_EQ(log.Count("input=H264_ES output=NV12 resolution="), 2u);
}

TEST_F(H264DecoderRetry, TheAvccFormWaitsForAnAccessUnitAndRestartsOnNewParameterSets) {
    const auto& small = stream;
    const auto large = x264Stream(480, 272, 2);
    ASSERT_TRUE(decode(decoder, small[0], 320, 240, picture)) << decoder.LastError();
    ASSERT_TRUE(decode(decoder, small[1], 320, 240, picture)) << decoder.LastError();

    // Parameter sets alone: stored, nothing to decode yet.
    Bytes parameterSets;
    for (const NaluView& unit : SplitAnnexB(large[0].data(), large[0].size())) {
        // Types 7 and 8 are SPS and PPS. Leaving out the slices gives a packet that changes the
        // sequence header but holds no picture.
        if (unit.type == 7 || unit.type == 8) {
            AppendStartCode(parameterSets);
            parameterSets.insert(parameterSets.end(), unit.data, unit.data + unit.size);
        }
    }
    EXPECT_FALSE(decode(decoder, parameterSets, 480, 272, picture));
    EXPECT_EQ(decoder.LastError(), "waiting for H264 access unit after SPS/PPS");
    EXPECT_EQ(log.Count("H264 decoder sequence header changed; resetting decoder"), 1u);
    ASSERT_TRUE(decode(decoder, large[0], 480, 272, picture)) << decoder.LastError();
    EXPECT_EQ(picture.width, 480);
    ASSERT_TRUE(decode(decoder, large[1], 480, 272, picture)) << decoder.LastError();
    // One update for 320x240 and one for 480x272. large[0] repeats the parameter sets sent just
    // before it, and equal ones do not count as a change.
    EXPECT_EQ(log.Count("H264 decoder sequence header updated bytes="), 2u);
}

TEST_F(H264DecoderRetry, StopForgetsTheCleanPointButKeepsTheInputForm) {
    ASSERT_TRUE(decode(decoder, stream[0], 320, 240, picture)) << decoder.LastError();
    decoder.Stop();
    EXPECT_FALSE(decoder.IsStarted());
    EXPECT_EQ(decoder.Name(), "");
    // Before Stop this packet could have followed stream[0]. Its refusal shows that the earlier
    // IDR no longer counts.
    EXPECT_FALSE(decode(decoder, stream[1], 320, 240, picture));
    EXPECT_EQ(decoder.LastError(), "waiting for first H264 clean point");
    ASSERT_TRUE(decode(decoder, stream[0], 320, 240, picture)) << decoder.LastError();
    // Straight to the length-prefixed form: no second retry.
    EXPECT_EQ(log.Count("H264 decoder retry subtype"), 1u);
    // One start came from the retry before Stop and one from the IDR after it.
    EXPECT_EQ(log.Count("input=H264 output=NV12 resolution="), 2u);
    EXPECT_EQ(log.Count("H264 decoder packet #1 "), 2u);
}

TEST(H264Decoder, AStreamWithBPicturesNeverHangsAndPicksUpAtTheNextIdr) {
    Engines platform(Media::AccelerationPolicy::PlatformEngines);
    // With up to two B pictures in a row, pictures are not coded in the order they are shown, so a
    // packet need not yield a picture at once. The loop therefore notes which packets did and does
    // not demand one from each.
    const auto stream = x264Stream(320, 240, 20, 2);
    H264Decoder decoder;
    Nv12Frame picture;
    std::vector<std::size_t> decoded;
    for (std::size_t i = 0; i < stream.size(); ++i) {
        if (decode(decoder, stream[i], 320, 240, picture)) {
            decoded.push_back(i);
        }
    }
    // The first IDR is drained and comes out at once; the stream then resumes at the next
    // IDR (every 8 pictures) on the same transform.
    ASSERT_FALSE(decoded.empty());
    EXPECT_EQ(decoded.front(), 0u);
    // IDR pictures are at 0, 8 and 16, so an index above 8 shows that decoding went on past the
    // second one.
    EXPECT_GT(decoded.back(), 8u);
    EXPECT_TRUE(decoder.IsStarted());
}

TEST(H264Decoder, BrokenPacketsNeverCrashAndAreLoggedAtTheFirstAndEverySixtieth) {
    Engines platform(Media::AccelerationPolicy::PlatformEngines);
    TestSupport::LogCapture log;
    H264Decoder decoder;
    Nv12Frame picture;
    // The fixed seed gives the same packets in each run, so a failure can be repeated.
    std::mt19937 random(7);
    // There is no start code, and read as a length the first bytes reach far past the end:
    // 0x65888400 with 4 bytes, 0x6588 = 25992 with 2, in a packet of 4 bytes.
    const Bytes unknown{0x65, 0x88, 0x84, 0x00};
    for (int packet = 1; packet <= 120; ++packet) {
        EXPECT_FALSE(decode(decoder, unknown, 320, 240, picture));
    }
    EXPECT_EQ(decoder.LastError(), "H264 packet has unknown NALU framing prefix=\"65 88 84 00\"");
    // Of the 120 packets, numbers 1, 60 and 120 are logged.
    EXPECT_EQ(log.Count(" rejected: H264 packet has unknown NALU framing"), 3u);
    const auto stream = x264Stream(320, 240, 2);
    // One good IDR starts the transform, so the noise below meets a running decoder and is not
    // simply turned away for lack of a starting point.
    ASSERT_TRUE(decode(decoder, stream[0], 320, 240, picture)) << decoder.LastError();
    for (int packet = 0; packet < 200; ++packet) {
        // Between 1 and 600 bytes, never empty.
        Bytes noise(1 + random() % 600);
        for (auto& byte : noise) {
            byte = static_cast<std::uint8_t>(random());
        }
        if (packet % 2 == 0) {
            // Every second packet gets a start code and a header from 0x41 to 0x45, which is unit
            // type 1 to 5. This brings the noise past the framing check and makes it look like
            // slices, type 5 being an IDR.
            noise.insert(noise.begin(), {0x00, 0x00, 0x00, 0x01, static_cast<std::uint8_t>(0x41 + packet % 5)});
        }
        // The result is ignored on purpose: noise may or may not give a picture, and the call only
        // has to return.
        decode(decoder, noise, 320, 240, picture);
    }
    Nv12Frame empty;
    EXPECT_FALSE(decoder.Decode(nullptr, 10, 320, 240, empty));
    EXPECT_EQ(decoder.LastError(), "invalid H264 decoder input");
    // The data is a good key frame, so the width of 0 is the only reason to refuse it.
    EXPECT_FALSE(decoder.Decode(stream[0].data(), stream[0].size(), 0, 240, empty));
    EXPECT_EQ(decoder.LastError(), "invalid H264 decoder input");
}

TEST(H264Decoder, DecodeToBgraOfBlackIsOpaqueBlack) {
    Engines platform(Media::AccelerationPolicy::PlatformEngines);
    const auto stream = x264Stream(64, 48, 1);
    H264Decoder decoder;
    BgraFrame frame;
    // The test stream's first picture is not black; check the conversion of black itself too.
    ASSERT_TRUE(decoder.DecodeToBgra(stream[0].data(), stream[0].size(), 64, 48, frame)) << decoder.LastError();
    EXPECT_EQ(frame.width, 64u);
    EXPECT_EQ(frame.bgra.size(), 64u * 48 * 4);
    // A 4x2 picture has 8 luma and 4 chroma bytes. Chroma 128 means no colour, and the luma is
    // then set to 16, which is black in video range.
    std::vector<std::uint8_t> black(4 * 2 * 3 / 2, 128);
    std::fill(black.begin(), black.begin() + 8, 16);
    std::vector<std::uint8_t> bgra;
    ASSERT_TRUE(ConvertNv12ToBgra(black, 4, 2, bgra));
    for (std::size_t i = 0; i < bgra.size(); i += 4) {
        EXPECT_EQ((std::vector<std::uint8_t>(bgra.begin() + static_cast<std::ptrdiff_t>(i),
                                             bgra.begin() + static_cast<std::ptrdiff_t>(i + 4))),
                  (std::vector<std::uint8_t>{0, 0, 0, 255}));
    }
    BgraFrame failed;
    // A leftover value that the failed call has to clear, so that a caller cannot take an old
    // frame for a new one.
    failed.width = 7;
    EXPECT_FALSE(decoder.DecodeToBgra(nullptr, 0, 64, 48, failed));
    EXPECT_EQ(failed.width, 0u);
}

TEST(H264Decoder, Nv12ToBgraFollowsTheIntegerBt709Formula) {
    // Luma from 16 to 235 is stretched to 0 to 255: (126 - 16) * 255 / 219 is about 128, and a
    // luma of 0 lies below black and is clamped to 0. The rows with luma 63 and 32 are red and
    // blue, where the whole-number arithmetic leaves a 1 in one of the other channels.
    const struct {
        std::uint8_t y;
        std::uint8_t u;
        std::uint8_t v;
        std::vector<std::uint8_t> bgra;
    } cases[] = {
        {16, 128, 128, {0, 0, 0, 255}},       {235, 128, 128, {255, 255, 255, 255}},
        {63, 102, 240, {0, 1, 255, 255}},     {0, 128, 128, {0, 0, 0, 255}},
        {126, 128, 128, {128, 128, 128, 255}}, {32, 240, 118, {255, 0, 1, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.y));
        // In a 2x2 picture one pair of U and V serves all four pixels. They are equal, so checking
        // the first is enough.
        const std::vector<std::uint8_t> nv12{c.y, c.y, c.y, c.y, c.u, c.v};
        std::vector<std::uint8_t> bgra;
        ASSERT_TRUE(ConvertNv12ToBgra(nv12, 2, 2, bgra));
        EXPECT_EQ(std::vector<std::uint8_t>(bgra.begin(), bgra.begin() + 4), c.bgra);
    }
    std::vector<std::uint8_t> bgra;
    // A 2x2 picture needs 2 * 2 * 3 / 2 = 6 bytes, so 5 are too few. The 9 bytes below match 3 * 2
    // * 3 / 2, which leaves the odd width as the reason for the refusal.
    EXPECT_FALSE(ConvertNv12ToBgra(std::vector<std::uint8_t>(5), 2, 2, bgra));
    EXPECT_FALSE(ConvertNv12ToBgra(std::vector<std::uint8_t>(9), 3, 2, bgra));
}

}  // namespace
}  // namespace ShareScreen
