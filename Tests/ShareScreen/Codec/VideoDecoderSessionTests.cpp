/*
 * Checks the receiver's decoder session: which decoder it picks, when it makes or drops one, which
 * metadata goes with each picture, and which text and outcome it leaves after a call. Most tests
 * give the session a factory for ScriptedBackend objects, which record their input in a shared
 * Script and answer as it says, while the units are really encoded streams. Each stream starts
 * with a unit that carries parameter sets, so tests feed unit 0 first unless they want a refusal.
 * A few tests use a default session with the real backend.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Gpu/Device.h"
#include "Protocol/Timing/FrameMarker.h"
#include "ShareScreen/Picture/D3D11VideoFrame.h"
#include "ShareScreen/Codec/VideoDecoderSession.h"
#include "Support/Video/GpuTestSupport.h"
#include "Support/Video/VideoTestStreams.h"
#include "VideoBackend/Bitstream/AccessUnitParser.h"
#include "VideoBackend/Color/ChromaFormat.h"

namespace ShareScreen {
namespace {

namespace Video = VideoBackend::windows::video;
using TestSupport::Bytes;

// One sixtieth of a second in nanoseconds, rounded up. The session's timestamps are multiples of
// it, starting at one step.
constexpr std::uint64_t kStepNs = 16'666'667;

// What the scripted backend decoders were asked, and how they answer.
struct Script {
    // One Script serves all backends a session makes, so these lists run on across a decoder
    // change, and made.size() tells how many decoders there have been.
    std::vector<BackendDecoderRequest> made;
    std::vector<Bytes> configured;
    std::vector<Bytes> units;
    std::vector<std::uint64_t> timestamps;
    // Pictures come out this many calls after their access unit; negative: never.
    int delay = 0;
    // The values from here on are read for each picture, so a test can change them between two
    // calls on a running session.
    VideoBackend::ChromaFormat chroma = VideoBackend::ChromaFormat::Chroma420;
    bool inMemory = false;  // a GPU decoder that hands out pixels anyway
    std::uint32_t width = 320;
    std::uint32_t height = 240;
    std::uint32_t textureHeight = 256;  // decoder surfaces are padded
    std::shared_ptr<int> keepAlive;     // the last GPU picture's decoder record
};

class ScriptedBackend : public IBackendVideoDecoder {
public:
    ScriptedBackend(std::shared_ptr<Script> script, BackendDecoderRequest request)
        : script_(std::move(script)), request_(std::move(request)) {}

    void configure(std::span<const std::uint8_t> parameterSets) override {
        // Copied, because the span only refers to the caller's bytes.
        script_->configured.emplace_back(parameterSets.begin(), parameterSets.end());
    }

    std::optional<Video::Nv12Image> decode(std::span<const std::uint8_t> unit, std::uint64_t timestampNs) override {
        script_->units.emplace_back(unit.begin(), unit.end());
        script_->timestamps.push_back(timestampNs);
        // The count comes from the shared list, so it includes calls made to earlier backends of
        // the same script.
        const auto calls = static_cast<int>(script_->timestamps.size());
        // With delay 2, calls 1 and 2 give nothing and call 3 returns the timestamp at index 3 - 1
        // - 2 = 0, that of the first unit. A session has to match pictures to metadata by
        // timestamp for this to come out right.
        if (script_->delay < 0 || calls <= script_->delay) {
            return std::nullopt;
        }
        return picture(script_->timestamps[static_cast<std::size_t>(calls - 1 - script_->delay)]);
    }

private:
    Video::Nv12Image picture(std::uint64_t timestamp) const {
        Video::Nv12Image image;
        image.width = script_->width;
        image.height = script_->height;
        image.timestampNs = timestamp;
        image.chroma = script_->chroma;
        // inMemory makes a decoder that was asked for GPU output answer with pixels, which the
        // session must refuse.
        if (request_.output == Video::DecoderOutput::SystemMemory || script_->inMemory) {
            image.pixels = VideoBackend::makeSolidPicture(image.width, image.height, image.chroma, 81);
            return image;
        }
        auto gpu = std::make_shared<Video::GpuNv12Frame>();
        gpu->device = request_.device;
        gpu->texture = Platform::Gpu::Testing::makeTexture(
            *request_.device,
            Platform::Gpu::Testing::textureDesc(Platform::Gpu::DXGI_FORMAT_NV12, image.width, script_->textureHeight,
                                                0, 2));
        // Not 0, so a session that lost the index on the way to the frame would be noticed.
        gpu->subresourceIndex = 1;
        // The script and the picture share this object. A test can drop the script's reference and
        // then see whether the frame alone keeps it alive.
        script_->keepAlive = std::make_shared<int>(0);
        gpu->keepAlive = script_->keepAlive;
        image.gpu = gpu;
        return image;
    }

    std::shared_ptr<Script> script_;
    BackendDecoderRequest request_;
};

BackendDecoderFactory scriptedFactory(const std::shared_ptr<Script>& script) {
    // The lambda owns a reference to the script, as does each backend, so the script lasts as long
    // as the session that holds them.
    return [script](const BackendDecoderRequest& request) {
        script->made.push_back(request);
        return std::make_unique<ScriptedBackend>(script, request);
    };
}

std::shared_ptr<D3D11VideoDevice> rendererDevice() {
    // Every call creates a new device, so two results can stand for a renderer that changed its
    // device.
    return std::make_shared<D3D11VideoDevice>(Platform::Gpu::Device::create(Platform::Gpu::DeviceOptions{}));
}

const std::vector<Bytes>& h264Units() {
    static const std::vector<Bytes> units = TestSupport::encodeX264Main(320, 240, 6);
    return units;
}

const std::vector<Bytes>& h265Units() {
    static const std::vector<Bytes> units = [] {
        TestSupport::StreamOptions options;
        options.frames = 3;
        // Closed GOPs, so no picture refers across a key frame. The test for joining at a CRA
        // picture encodes its own open-GOP stream.
        options.params = "open-gop=0";
        return TestSupport::encodeStream(options);
    }();
    return units;
}

// Sets only the codec and size and leaves the other fields, such as the profile, at their
// defaults.
VideoStreamConfiguration negotiated(ShareScreenCodec codec, std::uint32_t width, std::uint32_t height) {
    VideoStreamConfiguration stream;
    stream.codec = codec;
    stream.width = width;
    stream.height = height;
    return stream;
}

bool decode(VideoDecoderSession& session, const Bytes& unit, ShareScreenCodec codec, Nv12Frame& out,
            std::uint64_t receivedAt = 0, std::uint32_t width = 320, std::uint32_t height = 240) {
    // The picture is passed on as the caller filled it, which lets a test put in stale values and
    // see whether the session clears them.
    return session.Decode(unit.data(), unit.size(), width, height, codec, out, receivedAt);
}

TEST(VideoDecoderSession, RoutesLegacyH264ToTheH264DecoderAndEverythingElseToTheBackend) {
    // Among these cases only H.265 without negotiation may fall back to software; the other
    // backend cases ask for HardwareOnly. That mode does not decide the description: H.264 is
    // requested as HardwareOnly and still reported as CPU software, with gpu false.
    const struct {
        const char* name;
        ShareScreenCodec codec;
        bool negotiated;
        bool renderer;
        bool backend;
        Video::AccelerationMode mode;
        const char* description;  // what decodes, on which device
        bool gpu;                 // what "hardware" says: a GPU decodes
    } cases[] = {
        {"legacy H.264", ShareScreenCodec::H264, false, false, false, {}, "libavcodec H.264 decoder", false},
        {"H.264 to a renderer", ShareScreenCodec::H264, false, true, true, Video::AccelerationMode::HardwareOnly,
         "libavcodec CPU software", false},
        {"negotiated H.264", ShareScreenCodec::H264, true, false, true, Video::AccelerationMode::HardwareOnly,
         "libavcodec CPU software", false},
        {"negotiated H.264 to a renderer", ShareScreenCodec::H264, true, true, true,
         Video::AccelerationMode::HardwareOnly, "libavcodec CPU software", false},
        {"H.265 without negotiation", ShareScreenCodec::H265, false, false, true,
         Video::AccelerationMode::HardwareThenSoftware, "Intel oneVPL VA-API hardware", true},
        {"negotiated H.265 to a renderer", ShareScreenCodec::H265, true, true, true,
         Video::AccelerationMode::HardwareOnly, "Intel oneVPL VA-API hardware", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto script = std::make_shared<Script>();
        VideoDecoderSession session(scriptedFactory(script));
        const auto device = c.renderer ? rendererDevice() : nullptr;
        session.SetRendererDevice(device);
        // The format is passed in every case, and only the flag says whether it was negotiated.
        // The first case shows that a format with the flag off leaves H.264 on the legacy decoder.
        session.SetNegotiatedFormat(negotiated(c.codec, 320, 240), c.negotiated);
        const auto& units = c.codec == ShareScreenCodec::H264 ? h264Units() : h265Units();
        Nv12Frame picture;
        ASSERT_TRUE(decode(session, units[0], c.codec, picture)) << session.LastError();
        // The second picture has to go through the decoder made for the first, which the single
        // entries in made and configured confirm.
        ASSERT_TRUE(decode(session, units[1], c.codec, picture)) << session.LastError();
        EXPECT_TRUE(session.IsStarted());
        EXPECT_EQ(session.BackendDescription(), c.description);
        EXPECT_EQ(session.IsHardwareAccelerated(), c.gpu);
        EXPECT_EQ(picture.gpuFrame != nullptr, c.renderer);
        if (!c.backend) {
            // The legacy road never calls the factory, so these pictures came from the session's
            // own H.264 decoder and there are no requests to check.
            EXPECT_TRUE(script->made.empty());
            continue;
        }
        ASSERT_EQ(script->made.size(), 1u);
        EXPECT_EQ(script->made[0].mode, c.mode);
        EXPECT_EQ(script->made[0].output, c.renderer ? Video::DecoderOutput::Gpu : Video::DecoderOutput::SystemMemory);
        EXPECT_EQ(script->made[0].device, c.renderer ? device->device : nullptr);
        ASSERT_EQ(script->configured.size(), 1u);
        // The decoder is configured with exactly the parameter sets the parser finds in the first
        // unit, not with the whole unit.
        EXPECT_EQ(script->configured[0],
                  VideoBackend::videoNegotiation::parseAccessUnitIrap(
                      units[0], c.codec == ShareScreenCodec::H264 ? "h264" : "h265")
                      .parameterSets);
    }
}

// A renderer device of another kind, there only to be refused.
class OtherDevice : public IGpuVideoDevice {};

TEST(VideoDecoderSession, OnlyAD3D11RendererDeviceIsTakenAndANewOneDropsTheBackend) {
    auto script = std::make_shared<Script>();
    VideoDecoderSession session(scriptedFactory(script));
    const auto first = rendererDevice();
    session.SetRendererDevice(first);
    Nv12Frame picture;
    ASSERT_TRUE(decode(session, h264Units()[0], ShareScreenCodec::H264, picture)) << session.LastError();

    // The refusal has to come before any state changes: the session is still started afterwards.
    EXPECT_THAT([&] { session.SetRendererDevice(std::make_shared<OtherDevice>()); },
                testing::ThrowsMessage<std::runtime_error>(testing::StrEq("Decoder requires a D3D11 renderer device")));
    EXPECT_TRUE(session.IsStarted());
    // Setting the device already in use keeps the running decoder.
    session.SetRendererDevice(first);
    EXPECT_TRUE(session.IsStarted());

    const auto second = rendererDevice();
    session.SetRendererDevice(second);
    EXPECT_FALSE(session.IsStarted());
    // The parameter sets are kept, but a new decoder waits for a unit that carries them.
    EXPECT_FALSE(decode(session, h264Units()[1], ShareScreenCodec::H264, picture));
    ASSERT_TRUE(decode(session, h264Units()[0], ShareScreenCodec::H264, picture)) << session.LastError();
    ASSERT_EQ(script->made.size(), 2u);
    EXPECT_EQ(script->made[1].device, second->device);
    ASSERT_TRUE(picture.gpuFrame);
    // The texture must belong to the new device; one left over from the first decoder would report
    // the first device.
    EXPECT_EQ(std::static_pointer_cast<D3D11VideoFrame>(picture.gpuFrame)->texture->GetDevice(), second->device);
}

TEST(VideoDecoderSession, ADeltaPictureBeforeParameterSetsMakesNoDecoderAndNoText) {
    auto script = std::make_shared<Script>();
    VideoDecoderSession session(scriptedFactory(script));
    session.SetNegotiatedFormat(negotiated(ShareScreenCodec::H264, 320, 240), true);
    Nv12Frame picture;
    // Without parameter sets there is nothing to configure a decoder with. The call fails with an
    // empty text, so callers cannot take an empty LastError for success.
    EXPECT_FALSE(decode(session, h264Units()[1], ShareScreenCodec::H264, picture));
    EXPECT_EQ(session.LastError(), "");
    EXPECT_FALSE(session.IsStarted());
    EXPECT_TRUE(script->made.empty());
    // An H.265 slice cannot even be parsed without its PPS: the parser's text, still no decoder.
    EXPECT_FALSE(decode(session, h265Units()[1], ShareScreenCodec::H265, picture));
    EXPECT_EQ(session.LastError(), "unexpected_format");
    EXPECT_FALSE(session.IsStarted());
    EXPECT_TRUE(script->made.empty());
}

TEST(VideoDecoderSession, APictureThatComesOutLateCarriesItsOwnMarkerAndReceiveTime) {
    auto script = std::make_shared<Script>();
    script->delay = 2;
    VideoDecoderSession session(scriptedFactory(script));
    session.SetNegotiatedFormat(negotiated(ShareScreenCodec::H264, 320, 240), true);
    std::vector<bool> decoded;
    std::vector<Nv12Frame> pictures;
    for (std::size_t i = 0; i < h264Units().size(); ++i) {
        Bytes unit = h264Units()[i];
        ASSERT_TRUE(InsertFrameMarker(ShareScreenCodec::H264, 1000 + i, unit));
        Nv12Frame picture;
        // Stale values that no unit in this test carries. The checks after a call without output
        // show that the session resets them and does not leave the caller's old metadata in place.
        picture.frameMarker = 99;
        picture.receivedAt = 99;
        decoded.push_back(decode(session, unit, ShareScreenCodec::H264, picture, 5000 + i));
        if (!decoded.back()) {
            EXPECT_EQ(session.LastError(), "decoder produced no output");
            EXPECT_FALSE(picture.hasFrameMetadata);
            EXPECT_EQ(picture.frameMarker, 0u);
            EXPECT_EQ(picture.receivedAt, 0u);
        }
        pictures.push_back(std::move(picture));
    }
    // With a delay of 2, six units give four pictures. The last two units' pictures never come
    // out, since nothing flushes the decoder.
    EXPECT_EQ(decoded, (std::vector<bool>{false, false, true, true, true, true}));
    for (std::size_t i = 2; i < pictures.size(); ++i) {
        EXPECT_TRUE(pictures[i].hasFrameMetadata);
        // The picture from call 2 belongs to unit 0: marker 1000 and receive time 5000, although
        // unit 2 with 1002 and 5002 was just passed in.
        EXPECT_EQ(pictures[i].frameMarker, 1000 + i - 2) << i;
        EXPECT_EQ(pictures[i].receivedAt, 5000 + i - 2) << i;
        // The key-frame flag also belongs to the unit the picture came from. Only unit 0 is a key
        // frame, and its picture appears at call 2.
        EXPECT_EQ(pictures[i].markerKeyFrame, i == 2) << i;
    }
    EXPECT_EQ(script->timestamps, (std::vector<std::uint64_t>{kStepNs, 2 * kStepNs, 3 * kStepNs, 4 * kStepNs,
                                                               5 * kStepNs, 6 * kStepNs}));
}

TEST(VideoDecoderSession, SixtyFourPicturesWithoutOutputFillTheMetadataQueueUntilStop) {
    auto script = std::make_shared<Script>();
    script->delay = -1;
    VideoDecoderSession session(scriptedFactory(script));
    session.SetNegotiatedFormat(negotiated(ShareScreenCodec::H264, 320, 240), true);
    Nv12Frame picture;
    for (int call = 0; call < 64; ++call) {
        // Call 0 needs the parameter sets to get a decoder. After that the same delta unit can be
        // repeated, because the scripted backend does not look at the content.
        EXPECT_FALSE(decode(session, h264Units()[call == 0 ? 0 : 1], ShareScreenCodec::H264, picture));
        EXPECT_EQ(session.LastError(), "decoder produced no output") << call;
    }
    for (int call = 0; call < 3; ++call) {
        // Each unit still waiting for its picture holds one metadata entry, and 64 is the limit.
        // The 65th unit is refused before it reaches the backend, which is why the script still
        // counts 64 calls.
        EXPECT_FALSE(decode(session, h264Units()[1], ShareScreenCodec::H264, picture));
        EXPECT_EQ(session.LastError(), "decoder metadata queue full");
    }
    EXPECT_EQ(script->timestamps.size(), 64u);

    // Stop drops the decoder, the waiting metadata and the error text. The next unit therefore has
    // to carry parameter sets again.
    session.Stop();
    EXPECT_FALSE(session.IsStarted());
    EXPECT_EQ(session.LastError(), "");
    script->delay = 0;
    ASSERT_TRUE(decode(session, h264Units()[0], ShareScreenCodec::H264, picture)) << session.LastError();
    // Timestamps start over at one step after Stop, and do not go on from the 65th.
    EXPECT_EQ(script->timestamps.back(), kStepNs);
    EXPECT_EQ(script->made.size(), 2u);
}

TEST(VideoDecoderSession, OnTheRendererPathOnlyGpuPicturesAreTaken) {
    auto script = std::make_shared<Script>();
    VideoDecoderSession session(scriptedFactory(script));
    const auto device = rendererDevice();
    session.SetRendererDevice(device);
    Nv12Frame picture;
    ASSERT_TRUE(decode(session, h264Units()[0], ShareScreenCodec::H264, picture)) << session.LastError();
    auto frame = std::dynamic_pointer_cast<D3D11VideoFrame>(picture.gpuFrame);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(picture.bytes.empty());
    EXPECT_EQ(picture.width, 320);
    EXPECT_EQ(picture.height, 240);
    // In pixels of the picture's own width; no bytes come with a GPU picture.
    EXPECT_EQ(picture.stride, 320);
    EXPECT_EQ(frame->Width(), 320u);
    EXPECT_EQ(frame->Height(), 240u);  // the texture has 256 rows
    EXPECT_EQ(frame->subresourceIndex, 1);
    EXPECT_EQ(frame->texture->GetDevice(), device->device);
    // The decoder's record lives as long as the frame.
    const std::weak_ptr<int> record = script->keepAlive;
    // From here on only the frame can keep the decoder's record alive.
    script->keepAlive.reset();
    EXPECT_FALSE(record.expired());
    // The picture and the local pointer share the frame, so both must go before the record can
    // expire.
    picture = Nv12Frame{};
    frame.reset();
    EXPECT_TRUE(record.expired());

    script->inMemory = true;
    // The pixels are refused even though they are valid: a session with a renderer device does not
    // quietly switch to pictures in memory.
    EXPECT_FALSE(decode(session, h264Units()[1], ShareScreenCodec::H264, picture));
    EXPECT_EQ(session.LastError(), "GPU decoder attempted CPU pixel fallback");
    EXPECT_FALSE(picture.gpuFrame);

    script->inMemory = false;
    // The size is compared for each picture, so a change after a good start is caught as well: 336
    // against the 320 passed to Decode.
    script->width = 336;
    EXPECT_FALSE(decode(session, h264Units()[2], ShareScreenCodec::H264, picture));
    EXPECT_EQ(session.LastError(), "Decoded size differs from negotiated size");
}

TEST(VideoDecoderSession, PicturesInMemoryAreNv12Or4By4By4AsBgra) {
    // NV12 takes 1.5 bytes a pixel, 320 * 240 * 3 / 2 = 115,200. BGRA takes 4, giving 307,200
    // bytes and a stride of 1,280. 4:2:2 is converted to BGRA like 4:4:4.
    const struct {
        VideoBackend::ChromaFormat chroma;
        bool bgra;
        std::int32_t stride;
        std::size_t bytes;
    } cases[] = {
        {VideoBackend::ChromaFormat::Chroma420, false, 320, 320 * 240 * 3 / 2},
        {VideoBackend::ChromaFormat::Chroma444, true, 320 * 4, 320 * 240 * 4},
        {VideoBackend::ChromaFormat::Chroma422, true, 320 * 4, 320 * 240 * 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(VideoBackend::chromaName(c.chroma));
        auto script = std::make_shared<Script>();
        script->chroma = c.chroma;
        VideoDecoderSession session(scriptedFactory(script));
        // Neither negotiated nor tied to a renderer, so the backend is asked for pictures in
        // memory, which the chroma handling here depends on.
        session.SetNegotiatedFormat(negotiated(ShareScreenCodec::H265, 320, 240), false);
        Nv12Frame picture;
        ASSERT_TRUE(decode(session, h265Units()[0], ShareScreenCodec::H265, picture)) << session.LastError();
        EXPECT_EQ(picture.bytesAreBgra, c.bgra);
        EXPECT_EQ(picture.stride, c.stride);
        ASSERT_EQ(picture.bytes.size(), c.bytes);
        if (c.bgra) {
            // Luma 81 with neutral chroma: grey 76 (limited to full range), opaque.
            EXPECT_EQ(std::vector<std::uint8_t>(picture.bytes.begin(), picture.bytes.begin() + 4),
                      (std::vector<std::uint8_t>{76, 76, 76, 255}));
        }
    }
}

TEST(VideoDecoderSession, AnH265StreamJoinedAtACraSkipsItsRaslPicturesUntilTheFirstTrailingPicture) {
    using VideoBackend::videoNegotiation::parseAccessUnitIrap;
    // Open GOPs with B pictures: CRA pictures every 8, each with its parameter sets and
    // followed by RASL pictures.
    TestSupport::StreamOptions options;
    options.frames = 24;
    options.tune.clear();
    options.params = "keyint=8:min-keyint=8:bframes=3:open-gop=1:scenecut=0:repeat-headers=1";
    const std::vector<Bytes> stream = TestSupport::encodeStream(options);
    const Bytes parameterSetsOnly = parseAccessUnitIrap(stream[0], "h265").parameterSets;
    // Units without their own parameter sets cannot be parsed alone, so the sets of the first unit
    // are supplied as a fallback.
    const auto parse = [&](const Bytes& unit) { return parseAccessUnitIrap(unit, "h265", parameterSetsOnly); };
    std::size_t join = 1;
    // 21 is the NAL unit type of a CRA picture in H.265. The search starts at 1 so that the join
    // point lies inside the stream and earlier pictures really are missing.
    while (join < stream.size() && parse(stream[join]).pictureNalType != 21) {
        ++join;
    }
    ASSERT_LT(join, stream.size());
    // The CRA must repeat the same sets, or parsing later units against those of the first unit
    // would be wrong.
    ASSERT_EQ(parse(stream[join]).parameterSets, parameterSetsOnly);

    auto script = std::make_shared<Script>();
    VideoDecoderSession session(scriptedFactory(script));
    Nv12Frame picture;
    ASSERT_TRUE(decode(session, stream[join], ShareScreenCodec::H265, picture)) << session.LastError();
    std::size_t unit = join + 1;
    int skipped = 0;
    // RASL pictures refer to pictures before the CRA, which this session never received, so they
    // cannot be decoded correctly.
    while (parse(stream[unit]).rasl) {
        EXPECT_FALSE(decode(session, stream[unit], ShareScreenCodec::H265, picture));
        // Skipping is reported with the same text as a decoder that has nothing to give yet. The
        // backend's list of units, checked at the end, shows it was not asked.
        EXPECT_EQ(session.LastError(), "decoder produced no output");
        if (skipped++ == 0) {
            // Parameter sets alone between the leading pictures do not end the skipping.
            decode(session, parameterSetsOnly, ShareScreenCodec::H265, picture);
        }
        ++unit;
    }
    // The parameter sets are sent after the first skipped picture, so at least one more must
    // follow for the test to show that skipping went on.
    ASSERT_GE(skipped, 2);
    const std::size_t trailing = unit;
    for (; unit < stream.size(); ++unit) {
        // Nothing is skipped any more, even at a later CRA, since its leading pictures now have
        // their references.
        EXPECT_TRUE(decode(session, stream[unit], ShareScreenCodec::H265, picture)) << unit;
    }
    // The backend saw the CRA, the parameter sets and everything from the first trailing picture.
    ASSERT_EQ(script->units.size(), 2 + stream.size() - trailing);
    EXPECT_EQ(script->units[0], stream[join]);
    EXPECT_EQ(script->units[1], parameterSetsOnly);
    EXPECT_EQ(script->units[2], stream[trailing]);
}

// The real backend on the default platform.

TEST(VideoDecoderSession, ParameterSetsThatDifferFromTheNegotiatedStreamAreRefused) {
    // H.264 codes whole 16-line blocks, so 1080 lines are coded as 1088 and cropped. Negotiating
    // 1088 must still be refused, which shows that the cropped size is the one compared.
    const auto units = TestSupport::encodeX264Main(1920, 1080, 1);
    VideoDecoderSession session;
    session.SetNegotiatedFormat(negotiated(ShareScreenCodec::H264, 1920, 1088), true);
    Nv12Frame picture;
    EXPECT_FALSE(decode(session, units[0], ShareScreenCodec::H264, picture, 0, 1920, 1088));
    EXPECT_EQ(session.LastError(), "Bitstream differs from negotiated format");
    EXPECT_FALSE(session.IsStarted());

    auto profile = negotiated(ShareScreenCodec::H264, 1920, 1080);
    // The size now matches and only the profile differs from the Main stream, so this refusal is
    // due to the profile alone.
    profile.profile = "high";
    session.SetNegotiatedFormat(profile, true);
    EXPECT_FALSE(decode(session, units[0], ShareScreenCodec::H264, picture, 0, 1920, 1080));
    EXPECT_EQ(session.LastError(), "Bitstream differs from negotiated format");
}

TEST(VideoDecoderSession, ARendererSessionDecodesH264IntoTexturesOfThatDevice) {
    // The same units decoded without the session give the expected planes.
    const auto reference = TestSupport::decodeStream("h264", h264Units());
    const auto device = rendererDevice();
    VideoDecoderSession session;
    session.SetRendererDevice(device);
    session.SetNegotiatedFormat(negotiated(ShareScreenCodec::H264, 320, 240), true);
    std::size_t decoded = 0;
    for (std::size_t i = 0; i < h264Units().size(); ++i) {
        Nv12Frame picture;
        if (!decode(session, h264Units()[i], ShareScreenCodec::H264, picture)) {
            EXPECT_EQ(session.LastError(), "decoder produced no output");
            // The decoder may hold a picture back, so decoded counts the pictures that came out
            // and is used to index the reference instead of i.
            continue;
        }
        const auto frame = std::dynamic_pointer_cast<D3D11VideoFrame>(picture.gpuFrame);
        ASSERT_TRUE(frame);
        EXPECT_TRUE(picture.bytes.empty());
        EXPECT_EQ(frame->texture->GetDevice(), device->device);
        const Bytes slice = Platform::Gpu::Testing::readBack(*device->device, frame->texture,
                                                             static_cast<std::uint32_t>(frame->subresourceIndex));
        ASSERT_GE(slice.size(), 320u * 240);
        const auto& expected = reference.at(decoded).planes;
        // Compares the luma plane only: 320 * 240 bytes at the start of the slice.
        EXPECT_TRUE(std::equal(slice.begin(), slice.begin() + 320 * 240, expected.begin())) << "picture " << decoded;
        ++decoded;
    }
    // At most one picture may still be inside the decoder when the units run out.
    EXPECT_GE(decoded, h264Units().size() - 1);
    EXPECT_EQ(session.BackendDescription(), "libavcodec CPU software");
    EXPECT_FALSE(session.IsHardwareAccelerated());
}

TEST(VideoDecoderSession, NegotiatedH265OnThisPlatformFailsWithTheBackendsText) {
    VideoDecoderSession session;
    session.SetNegotiatedFormat(negotiated(ShareScreenCodec::H265, 320, 240), true);
    Nv12Frame picture;
    EXPECT_FALSE(decode(session, h265Units()[0], ShareScreenCodec::H265, picture));
    // The backend's own text reaches LastError, so a receiver can tell that the H.265 decoder is
    // what is missing.
    EXPECT_THAT(session.LastError(), testing::HasSubstr("oneVPL"));
    // After the failed start, a delta picture must fail too and leave neither bytes nor a GPU
    // frame behind.
    EXPECT_FALSE(decode(session, h265Units()[1], ShareScreenCodec::H265, picture));
    EXPECT_TRUE(picture.bytes.empty());
    EXPECT_FALSE(picture.gpuFrame);
}

}  // namespace
}  // namespace ShareScreen

namespace ShareScreen {
namespace {

TEST(VideoDecoderSession, EveryResultCarriesItsKindBesideItsText) {
    auto script = std::make_shared<Script>();
    script->delay = 1;
    VideoDecoderSession session(scriptedFactory(script));
    session.SetNegotiatedFormat(negotiated(ShareScreenCodec::H264, 320, 240), true);
    // A start code followed by a header byte whose top bit is set. H.264 requires that bit to be
    // zero, so the parser refuses the NAL unit.
    const Bytes garbage{0x00, 0x00, 0x01, 0xFF, 0xFF};
    // The steps share one session and depend on their order: with a delay of 1, the key frame
    // gives nothing and the next call returns the key frame's picture. The units are held by
    // reference, which works because the streams are static and garbage outlives the table.
    const struct {
        const char* name;
        const Bytes& unit;
        std::uint32_t decodedWidth;
        bool decoded;
        const char* text;
        DecodeOutcome outcome;
    } steps[] = {
        {"a delta picture before any parameter sets", h264Units()[1], 320, false, "", DecodeOutcome::Failed},
        {"the key frame, whose picture comes one call later", h264Units()[0], 320, false,
         "decoder produced no output", DecodeOutcome::NoOutputYet},
        {"the next picture", h264Units()[1], 320, true, "", DecodeOutcome::Decoded},
        {"a picture of another size", h264Units()[2], 336, false, "Decoded size differs from negotiated size",
         DecodeOutcome::FormatChanged},
        {"bytes the parser refuses", garbage, 320, false, "Invalid H264 NAL", DecodeOutcome::Failed},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // Set before the call, as the scripted backend reads the width when it makes its picture.
        // 336 in the fourth step acts as a stream that changed its size.
        script->width = step.decodedWidth;
        Nv12Frame picture;
        EXPECT_EQ(decode(session, step.unit, ShareScreenCodec::H264, picture), step.decoded);
        EXPECT_EQ(session.LastError(), step.text);
        // The first step and the decoded one both leave an empty text, so only the outcome tells
        // them apart.
        EXPECT_EQ(session.LastOutcome(), step.outcome);
    }
    // Here the mismatch is found in the parameter sets and not in a decoded picture. The text
    // differs from the one above, but the outcome is FormatChanged in both cases.
    session.SetNegotiatedFormat(negotiated(ShareScreenCodec::H264, 640, 480), true);
    Nv12Frame picture;
    EXPECT_FALSE(decode(session, h264Units()[0], ShareScreenCodec::H264, picture));
    EXPECT_EQ(session.LastError(), "Bitstream differs from negotiated format");
    EXPECT_EQ(session.LastOutcome(), DecodeOutcome::FormatChanged);
}

TEST(VideoDecoderSession, AnInspectedPictureIsDecodedFromWhatTheReceiverRead) {
    auto script = std::make_shared<Script>();
    VideoDecoderSession session(scriptedFactory(script));
    session.SetNegotiatedFormat(negotiated(ShareScreenCodec::H264, 320, 240), true);
    for (std::size_t i = 0; i < 3; ++i) {
        Bytes unit = h264Units()[i];
        ASSERT_TRUE(InsertFrameMarker(ShareScreenCodec::H264, 1000 + i, unit));
        ReceivedPicture inspected = InspectPicture(ShareScreenCodec::H264, unit.data(), unit.size());
        // Present when the receiver's own parse succeeded; this is what the session can use
        // without parsing the bytes again.
        ASSERT_TRUE(inspected.unit.has_value());
        EXPECT_EQ(inspected.frameMarker, 1000 + i);
        EXPECT_EQ(inspected.randomAccess, i == 0);
        EXPECT_EQ(inspected.parameterSets.empty(), i != 0);
        // The session takes the marker the receiver read rather than reading it again.
        inspected.frameMarker = 7 + i;
        Nv12Frame picture;
        // This overload gets the bytes together with the inspection. The marker in the bytes is
        // still 1000 + i, so a result of 7 + i can only have come from the inspection.
        ASSERT_TRUE(session.Decode(unit, inspected, 320, 240, ShareScreenCodec::H264, picture, 0))
            << session.LastError();
        EXPECT_EQ(picture.frameMarker, 7 + i);
        EXPECT_EQ(picture.markerKeyFrame, i == 0);
        EXPECT_EQ(script->units.back(), unit);  // the backend gets the bytes as they came
    }
    // Where the receiver's parse failed the session parses for itself; the marker is still the
    // one the receiver read from the bytes.
    Bytes unit = h264Units()[3];
    ASSERT_TRUE(InsertFrameMarker(ShareScreenCodec::H264, 5000, unit));
    // Holds no parsed unit, as after a parse that failed; only the marker is filled in below.
    ReceivedPicture failed;
    failed.frameMarker = 5000;
    Nv12Frame picture;
    // Unit 3 is a delta picture, and it decodes because the session already has its decoder and
    // parameter sets from the loop above.
    ASSERT_TRUE(session.Decode(unit, failed, 320, 240, ShareScreenCodec::H264, picture, 0)) << session.LastError();
    EXPECT_EQ(picture.frameMarker, 5000u);
}

}  // namespace
}  // namespace ShareScreen
