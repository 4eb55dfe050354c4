/*
 * Draws a known picture on a virtual X server, lets the engine capture, encode and send it over
 * TCP media, and decodes the recorded access units to compare them with the drawing. The drawing
 * has to be on the screen before the sender starts, and the sender is stopped before the packets
 * are read. The comparison uses luma alone and allows for coding loss through a PSNR limit.
 */
#include <cmath>

// Before the engine's headers: they declare a namespace Platform::Display, which would hide
// Xlib's Display inside Platform::X11.
#include "Support/X11/XvfbServer.h"

#include "Network/Packet/PacketHeader.h"
#include "Protocol/Wire/MediaFrameHeader.h"
#include "ShareScreen/Picture/BgraToNv12.h"
#include "ShareScreen/Codec/Parsing/H264Framing.h"
#include "ShareScreenEngineFixture.h"
#include "Support/Engine/FakeEngineComponents.h"
#include "Support/Video/VideoTestStreams.h"

namespace ShareScreen::EngineTest {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr auto kImageFramePacket = static_cast<std::uint32_t>(Network::PacketType::ImageFrame);
constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 720;
constexpr std::size_t kPictures = 10;

// B, G, R, X rows: eight vertical colour bars above, a dark-to-light ramp crossed by thin
// dark lines below.
Bytes ScreenPicture() {
    // The bytes stand in the order blue, green, red, so the second bar, {16, 235, 235}, is yellow.
    const std::uint8_t bars[8][3] = {{235, 235, 235}, {16, 235, 235}, {235, 235, 16}, {16, 235, 16},
                                     {235, 16, 235},  {16, 16, 235},  {235, 16, 16},  {16, 16, 16}};
    Bytes bgrx(static_cast<std::size_t>(kWidth) * kHeight * 4);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            std::uint8_t* pixel = &bgrx[(static_cast<std::size_t>(y) * kWidth + x) * 4];
            if (y < kHeight / 2) {
                // Each bar is 1280 / 8 = 160 pixels wide: x = 159 gives bar 0, x = 160 bar 1 and x
                // = 1279 bar 7.
                const auto& bar = bars[x * 8 / kWidth];
                pixel[0] = bar[0];
                pixel[1] = bar[1];
                pixel[2] = bar[2];
            } else {
                const bool line = (x % 64) < 2 || (y % 48) < 2;
                // The ramp runs from 40 at x = 0 to 40 + 199 = 239 at x = 1279, so it fits a byte
                // and stays lighter than the lines at 24.
                const auto ramp = static_cast<std::uint8_t>(line ? 24 : 40 + x * 200 / kWidth);
                pixel[0] = pixel[1] = pixel[2] = ramp;
            }
        }
    }
    return bgrx;
}

// actual must be at least as long as expected. Equal pictures would divide by zero, so they get
// 99. The limit of 30 dB used below means a mean square error of about 65, or some 8 levels per
// pixel.
double LumaPsnr(const Bytes& expected, const Bytes& actual) {
    double squares = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const double difference = double(expected[i]) - double(actual[i]);
        squares += difference * difference;
    }
    const double mse = squares / double(expected.size());
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// The engine with the real capture session and encoder session sends a drawn X screen as
// 'SCRF' access units that an independent decoder turns back into that screen.
TEST(EngineSenderOnScreen, CapturedPicturesArriveAsDecodableAccessUnits) {
    TestSupport::XvfbServer server(kWidth, kHeight, 24);
    const Bytes screen = ScreenPicture();
    // The recorders live outside the lambda, so the packets are still there when the engine and
    // the display connection are gone.
    PacketRecorder control;
    PacketRecorder media;
    RtpTest::FakeRtpV2SessionFactory sessions;
    TestSupport::RunWithDisplay(server.DisplayName(), [&] {
        TestSupport::XTestClient client;
        client.PutBgra(0, 0, kWidth, kHeight, screen);
        ShareScreenManagerOptions options;
        const auto components = std::make_shared<TestSupport::FakeEngineComponents>();
        components->UseProductionSender();
        options.components = components;
        options.rtpSessions = sessions.Factory();
        ShareScreenManager engine(options);
        engine.SetControlSender(control.Sender());
        engine.SetMediaSender(media.Sender());
        ShareScreenConfig config;
        config.width = kWidth;
        config.height = kHeight;
        config.fps = 30;
        ASSERT_TRUE(engine.StartMirrorSender(config, nullptr));
        ShareScreenManager::Impl& impl = ShareScreenManagerTesting::ImplOf(engine);
        impl.senderMediaTransport.store(2);  // TCP media, as the monitor would choose
        impl.StartSenderPipeline();
        // An EXPECT, not an ASSERT, so that StopSender runs even after a timeout.
        EXPECT_TRUE(media.WaitFor(kImageFramePacket, kPictures));
        engine.StopSender();
    });

    std::vector<Bytes> units;
    for (const SentPacket& packet : media.Packets(kImageFramePacket)) {
        MediaFrameHeader header;
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
        ASSERT_TRUE(ParseMediaFrame(packet.payload, header, data, size));
        // The sequence must equal the index, which rules out gaps, repeats and reordering.
        EXPECT_EQ(header.sequence, units.size());
        EXPECT_EQ(header.width, kWidth);
        EXPECT_EQ(header.height, kHeight);
        if (units.empty()) {
            EXPECT_EQ(header.keyFrame, 1u);
        }
        units.emplace_back(data, data + size);
    }
    ASSERT_GE(units.size(), kPictures);
    EXPECT_TRUE(ContainsNalType(SplitAnnexB(units[0].data(), units[0].size()), 5));  // an IDR first

    const std::vector<TestSupport::DecodedPicture> pictures = TestSupport::decodeStream("h264", units);
    // One decoded picture per access unit: none may be lost or split.
    ASSERT_EQ(pictures.size(), units.size());
    Nv12Frame expected;
    ASSERT_TRUE(ConvertBgraToNv12(screen.data(), kWidth, kHeight, kWidth * 4, expected));
    // An NV12 buffer begins with the luma plane, here 1280 * 720 = 921600 bytes.
    const Bytes expectedLuma(expected.bytes.begin(), expected.bytes.begin() + kWidth * kHeight);
    // The first picture comes from the IDR alone; the last would also show errors that build up
    // from picture to picture.
    for (const std::size_t index : {std::size_t{0}, pictures.size() - 1}) {
        const TestSupport::DecodedPicture& picture = pictures[index];
        ASSERT_EQ(picture.width, static_cast<int>(kWidth));
        ASSERT_EQ(picture.height, static_cast<int>(kHeight));
        const Bytes luma(picture.planes.begin(), picture.planes.begin() + kWidth * kHeight);
        EXPECT_GE(LumaPsnr(expectedLuma, luma), 30.0) << "picture " << index;
    }
}

}  // namespace
}  // namespace ShareScreen::EngineTest
