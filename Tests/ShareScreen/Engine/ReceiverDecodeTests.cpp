/*
 * Runs encoded H.264 and H.265 streams through a ShareScreenManager that decodes with its
 * production decoder, and checks the pictures a headless window receives. A test encodes its
 * access units, starts the receiver, then hands the units in as RTP or TCP video. Pictures reach
 * the window asynchronously, so the comparison first waits for a count, then copies the window's
 * list and measures its luma against a reference decode of the same units. The last test has no
 * H.265 backend and checks instead that the receiver stays up and asks for a key frame.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "ReceiverTestPictures.h"
#include "ShareScreen/Picture/D3D11VideoFrame.h"
#include "ShareScreenEngineFixture.h"
#include "Support/Video/GpuTestSupport.h"
#include "Support/Video/VideoTestStreams.h"
#include "VideoBackend/Vpl/VplDecoderTestSupport.h"

// The receiver on the production decoder session with the headless window: real streams in,
// pictures out as the window gets them.
namespace ShareScreen::EngineTest {
namespace {

using TestSupport::Bytes;

constexpr std::uint32_t kWidth = 640;
constexpr std::uint32_t kHeight = 480;

class ReceiverDecodeTest : public testing::Test {
protected:
    // The decoder is chosen on the components before the manager gets them through its options.
    // The control sender can only be set once the manager exists, so it comes last.
    ReceiverDecodeTest() : components(std::make_shared<TestSupport::FakeEngineComponents>()) {
        components->UseProductionDecoder();
        ShareScreenManagerOptions options;
        options.components = components;
        options.clock = clock;
        options.rtpSessions = sessions.Factory();
        engine = std::make_unique<ShareScreenManager>(options);
        engine->SetControlSender(control.Sender());
    }

    ShareScreenManager::Impl& Impl() { return ShareScreenManagerTesting::ImplOf(*engine); }
    TestSupport::HeadlessRenderWindow& Window() { return *components->window; }

    // Size and codec are stored first because StartReceiver is called as if they had already been
    // announced. With negotiated set, the decoder session also gets its format before the start;
    // without it the session is left with none, as on the older path.
    void Start(ShareScreenCodec codec, bool negotiated) {
        Impl().receiverWidth = kWidth;
        Impl().receiverHeight = kHeight;
        Impl().receiverCodec = static_cast<std::uint32_t>(codec);
        if (negotiated) {
            VideoStreamConfiguration stream;
            stream.codec = codec;
            stream.width = kWidth;
            stream.height = kHeight;
            Impl().decoderSession->SetNegotiatedFormat(stream, true);
        }
        std::lock_guard lock(Impl().lifecycleMutex);
        ASSERT_TRUE(Impl().StartReceiver(kWidth, kHeight));
    }

    // The luma plane of a picture the window got, rows packed.
    Bytes Luma(const TestSupport::QueuedPicture& picture) {
        Bytes luma;
        if (picture.gpu) {
            const auto frame = std::dynamic_pointer_cast<D3D11VideoFrame>(picture.gpuFrame);
            const auto device = std::dynamic_pointer_cast<D3D11VideoDevice>(Window().GpuDevice());
            // An empty plane makes LumaPsnr return 0, so a GPU picture that is not a D3D11 frame
            // fails the 30 dB check rather than dereferencing null.
            if (!frame || !device) return luma;
            const Bytes slice = Platform::Gpu::Testing::readBack(*device->device, frame->texture,
                                                                 static_cast<std::uint32_t>(frame->subresourceIndex));
            // Rows in the read-back copy lie a texture width apart, and the texture may be wider
            // than the picture. With a width of 640, row 2 starts at byte 1280.
            const std::size_t pitch = frame->desc.Width;
            for (std::uint32_t row = 0; row < picture.height; ++row) {
                luma.insert(luma.end(), slice.begin() + static_cast<std::ptrdiff_t>(row * pitch),
                            slice.begin() + static_cast<std::ptrdiff_t>(row * pitch + picture.width));
            }
            return luma;
        }
        // Pictures in system memory have their own stride; the bytes between width and stride are
        // left out so that both branches return packed rows.
        for (std::uint32_t row = 0; row < picture.height; ++row) {
            const auto start = picture.bytes.begin() + static_cast<std::ptrdiff_t>(row * picture.stride);
            luma.insert(luma.end(), start, start + picture.width);
        }
        return luma;
    }

    // Returns a copy taken under the window's mutex, so callers can walk it while more pictures
    // arrive.
    std::vector<TestSupport::QueuedPicture> Pictures() {
        std::lock_guard lock(Window().mutex);
        return Window().pictures;
    }

    // Peak signal-to-noise ratio in dB: a mean squared error of 65.025 gives 65025 / 65.025 =
    // 1000, hence 30. Equal planes return 99 because the division would be by zero; empty planes
    // or planes of different sizes return 0.
    static double LumaPsnr(const Bytes& a, const Bytes& b) {
        if (a.size() != b.size() || a.empty()) return 0;
        double sum = 0;
        for (std::size_t i = 0; i < a.size(); ++i) {
            const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
            sum += d * d;
        }
        const double mse = sum / static_cast<double>(a.size());
        return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
    }

    // Every picture the window got matches libavcodec's decode of the same unit.
    void ExpectPicturesMatch(const std::vector<Bytes>& units, std::size_t expected, const std::string& codec = "h264") {
        // The lambda runs only when the wait fails, and puts the captured log into the failure
        // message.
        ASSERT_TRUE(Window().WaitPictures(expected)) << [&] {
            std::string lines;
            for (const std::string& line : log.Lines()) lines += line + "\n";
            return lines;
        }();
        const auto reference = TestSupport::decodeStream(codec, units);
        const std::vector<TestSupport::QueuedPicture> pictures = Pictures();
        ASSERT_LE(pictures.size(), reference.size());
        // Lines the two lists up at their ends: 8 reference pictures against 7 in the window give
        // 1, so window picture 0 meets reference picture 1. The check above keeps this unsigned
        // subtraction from wrapping.
        const std::size_t first = reference.size() - pictures.size();  // a decoder may hold pictures back
        for (std::size_t i = 0; i < pictures.size(); ++i) {
            const TestSupport::QueuedPicture& picture = pictures[i];
            ASSERT_EQ(picture.width, kWidth);
            ASSERT_EQ(picture.height, kHeight);
            const Bytes& planes = reference.at(first + i).planes;
            // Luma comes first in the reference planes: 640 * 480 = 307200 bytes.
            const Bytes expectedLuma(planes.begin(), planes.begin() + kWidth * kHeight);
            EXPECT_GE(LumaPsnr(Luma(picture), expectedLuma), 30.0) << "picture " << i;
        }
    }

    // libx264 Main, which the default negotiated H.264 configuration names.
    static std::vector<Bytes> H264Stream() { return TestSupport::encodeX264Main(kWidth, kHeight, 8); }

    // Declared first and so destroyed last: it still captures while the engine shuts down.
    TestSupport::LogCapture log;
    // The test oneVPL dispatcher, for the tests that scope it in; it outlives the engine,
    // whose decoder still holds its surfaces until it stops.
    std::optional<VplTest::DecoderBench> vpl;
    std::shared_ptr<TestSupport::FakeEngineComponents> components;
    std::shared_ptr<TestSupport::ManualEngineClock> clock = std::make_shared<TestSupport::ManualEngineClock>();
    RtpTest::FakeRtpV2SessionFactory sessions;
    PacketRecorder control;
    // Declared last and so destroyed first, while the clock, session factory and control recorder
    // handed to it still exist.
    std::unique_ptr<ShareScreenManager> engine;
};

TEST_F(ReceiverDecodeTest, NegotiatedH264OverRtpReachesTheWindowOnTheGpu) {
    const std::vector<Bytes> units = H264Stream();
    Start(ShareScreenCodec::H264, true);
    for (const Bytes& unit : units) Impl().OnRtpVideoFrame(ShareScreenCodec::H264, unit);
    ExpectPicturesMatch(units, units.size() - 1);
    EXPECT_TRUE(Pictures().front().gpu);
}

TEST_F(ReceiverDecodeTest, OlderPathH264OverTcpReachesTheWindow) {
    const std::vector<Bytes> units = H264Stream();
    Start(ShareScreenCodec::H264, false);
    // The index serves as the sequence number, and only the first picture is marked as a key
    // frame.
    for (std::size_t i = 0; i < units.size(); ++i) {
        Impl().HandleTcpVideoFrame(ReceiverTest::TcpPicture(units[i], static_cast<std::uint32_t>(i), kWidth, kHeight,
                                                            i == 0));
    }
    ExpectPicturesMatch(units, units.size() - 1);
}

TEST_F(ReceiverDecodeTest, NegotiatedH265OverRtpReachesTheWindowWithTheTestDispatcher) {
    // The dispatcher has to be in place before Start brings up the decoder.
    vpl.emplace("receiver-h265");
    TestSupport::StreamOptions options;
    options.width = kWidth;
    options.height = kHeight;
    options.frames = 8;
    options.forceKeyFrames = {0};
    const std::vector<Bytes> units = TestSupport::encodeStream(options);
    Start(ShareScreenCodec::H265, true);
    for (const Bytes& unit : units) Impl().OnRtpVideoFrame(ShareScreenCodec::H265, unit);
    // Waits for all 8 pictures here, where the H.264 tests settle for one fewer than they sent.
    ExpectPicturesMatch(units, units.size(), "h265");
    EXPECT_TRUE(Pictures().front().gpu);
    EXPECT_EQ(log.Count("frame decode failed"), 0u);
    EXPECT_EQ(log.Count("RequestKeyFrame dispatch"), 0u);
    EXPECT_GT(vpl->control().sessionsCreated, 0);
}

TEST_F(ReceiverDecodeTest, NegotiatedH265WithoutABackendKeepsTheReceiverAskingForKeyFrames) {
    TestSupport::StreamOptions options;
    options.width = kWidth;
    options.height = kHeight;
    options.frames = 4;
    options.forceKeyFrames = {0, 3};
    const std::vector<Bytes> units = TestSupport::encodeStream(options);
    Start(ShareScreenCodec::H265, true);
    for (const Bytes& unit : units) {
        Impl().OnRtpVideoFrame(ShareScreenCodec::H265, unit);
        ASSERT_TRUE(log.WaitFor("RTP video classification"));
    }
    ASSERT_TRUE(log.WaitFor("frame decode failed count=1 codec=H265"));
    ASSERT_TRUE(log.WaitFor("RequestKeyFrame dispatch reason=decoder-recovery"));
    EXPECT_EQ(log.Count("frame decode failed"), 1u);
    // A codec that cannot be decoded costs pictures, not the share: the receiver keeps running
    // with nothing shown.
    EXPECT_TRUE(Impl().receiving.load());
    EXPECT_TRUE(Pictures().empty());
}

}  // namespace
}  // namespace ShareScreen::EngineTest
