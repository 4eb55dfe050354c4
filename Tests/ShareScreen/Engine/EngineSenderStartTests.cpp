/*
 * Covers how a sender starts, changes its size and stops: the limits put on a configuration, the
 * choice of a resolution tier, the flags of Start Client, and the cleanup after a failed start. A
 * start goes through tier selection, then the handshake callback, then Start Client, and media
 * stays gated afterwards. Later window sizes arrive through HandleFrameSize, which keeps, restarts
 * or ends the stream. The tests read the outcome from the recorded Control commands, the log, the
 * fakes and the engine's state.
 */
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "Network/Packet/PacketHeader.h"
#include "Protocol/Negotiation/VideoNegotiationJson.h"
#include "ShareScreen/Engine/Policy/ResolutionTiers.h"
#include "ShareScreenEngineFixture.h"

namespace ShareScreen::EngineTest {
namespace {

constexpr auto kVideoNegotiationPacket = static_cast<std::uint32_t>(Network::PacketType::VideoNegotiation);
constexpr const char* kLocal = "2001:db8::1";
constexpr const char* kRemote = "2001:db8::2";

// Leaves negotiated alone, so such a configuration takes the older start path unless a test
// changes it.
ShareScreenConfig Config(std::uint32_t width, std::uint32_t height, bool extend = false) {
    ShareScreenConfig config;
    config.width = width;
    config.height = height;
    config.isExtend = extend;
    return config;
}

// With h264 false the stream is H.265. The transport string decides between RTP V2 and TCP media.
ShareScreenConfig Negotiated(const char* transport, bool h264 = true) {
    ShareScreenConfig config = Config(1920, 1080);
    config.negotiated = true;
    config.transport = transport;
    config.h264 = h264;
    return config;
}

// Gives the first command of the kind, not the latest. A test that starts more than once has to
// look at the end of the command list instead.
std::optional<ScreenCommand> FindCommand(const PacketRecorder& recorder, ScreenCommandKind kind) {
    for (const ScreenCommand& command : CommandsIn(recorder.Packets())) {
        if (command.kind == kind) return command;
    }
    return std::nullopt;
}

// One engine with a recording Control connection.
class SenderStartTest : public ::testing::Test {
protected:
    SenderStartTest() { test.engine->SetControlSender(control.Sender()); }

    ShareScreenManager::Impl& Impl() { return test.Impl(); }
    TestSupport::FakeCapture& Capture() { return *test.components->capture; }
    TestSupport::ScriptedEncoderSession& Encoder() { return *test.components->encoder; }
    TestSupport::VirtualDisplayLog& Displays() { return *test.components->virtualDisplays; }
    // Returns a copy made under stateMutex, so the caller can compare fields without holding the
    // lock.
    ShareScreenConfig CurrentConfig() {
        std::lock_guard lock(Impl().stateMutex);
        return Impl().currentConfig;
    }
    std::vector<std::string> AttemptedTiers() {
        std::vector<std::string> tiers;
        for (const std::string& line : log.Matching("sender mode attempt tier=")) {
            // Cuts off whatever the log puts before "tier=". Matching returned lines containing
            // that text, so find cannot miss.
            tiers.push_back(line.substr(line.find("tier=")));
        }
        return tiers;
    }

    TestSupport::LogCapture log;
    PacketRecorder control;
    EngineUnderTest test;
};

// The rate is held between 1 and 60, the cap is at least 20000000, and the bitrate lies between
// 20000000 and the cap. In the third case a bitrate of 5000000 under a cap of 10000000 therefore
// ends with both at 20000000. An odd Mirror width is rounded down, 1365 to 1364.
TEST_F(SenderStartTest, ClampsRateBitrateAndMirrorSize) {
    struct Case {
        const char* name;
        std::uint32_t fps, bitrate, cap, width;
        std::uint32_t wantFps, wantBitrate, wantCap, wantWidth;
    };
    const Case cases[] = {
        {"fps 0", 0, 20000000, 400000000, 1280, 1, 20000000, 400000000, 1280},
        {"fps 120", 120, 20000000, 400000000, 1280, 60, 20000000, 400000000, 1280},
        {"low bitrate and cap", 60, 5000000, 10000000, 1280, 60, 20000000, 20000000, 1280},
        {"bitrate above cap", 60, 500000000, 400000000, 1280, 60, 400000000, 400000000, 1280},
        {"odd Mirror width", 60, 20000000, 400000000, 1365, 60, 20000000, 400000000, 1364},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShareScreenConfig config = Config(c.width, 768);
        config.fps = c.fps;
        config.bitrate = c.bitrate;
        config.bitrateCap = c.cap;
        // The same engine is started again without a stop in between. Starts and commands pile up
        // over the cases, so the checks below look at the last ones.
        ASSERT_TRUE(test.engine->StartMirrorSender(config, nullptr));
        const ShareScreenConfig current = CurrentConfig();
        EXPECT_EQ(current.fps, c.wantFps);
        EXPECT_EQ(current.bitrate, c.wantBitrate);
        EXPECT_EQ(current.bitrateCap, c.wantCap);
        EXPECT_EQ(current.width, c.wantWidth);
        ASSERT_FALSE(Capture().starts.empty());
        EXPECT_EQ(Capture().starts.back().width, static_cast<int>(c.wantWidth));
        EXPECT_EQ(Capture().starts.back().fps, static_cast<int>(c.wantFps));
        EXPECT_EQ(CommandsIn(control.Packets()).back().width, c.wantWidth);
    }
    // Extend hands the odd width to the tier builder, which rounds each tier itself.
    log.Clear();
    ASSERT_TRUE(test.engine->StartExtendSender(Config(1365, 768, true), nullptr));
    std::vector<std::string> expected;
    // The expected lines come from the tier builder itself. The resolution is the tier's own size,
    // while peer keeps the odd 1365x768 that was asked for.
    for (const StreamResolution& tier : BuildResolutionTiers(1365, 768)) {
        expected.push_back(std::string("tier=") + tier.name + " resolution=" + std::to_string(tier.width) + "x" +
                           std::to_string(tier.height) + " peer=1365x768");
    }
    EXPECT_EQ(AttemptedTiers(), expected);
}

// The rows differ by one property at a time, which shows what each bit follows: 0x2 goes with
// H.264, 0x40 with a negotiated start, 0x30 with a running RTP V2 transport and 0x80 with the
// overlay. Negotiated RTP V2 with H.264 gives 0x108 | 0x40 | 0x30 | 0x2 = 0x17A.
TEST(SenderStartFlags, StartClientFlagsFollowTransportCodecAndOverlay) {
    struct Case {
        const char* name;
        ShareScreenConfig config;
        bool viaNegotiator;  // StartNegotiatedSender picks RTP V2 from the transport
        bool addresses;      // without them RTP V2 cannot start
        bool wantStarted;
        std::uint32_t wantFlags;
        // The first is whether the sender has already gone over to TCP and released RTP, the
        // second whether the gate permits TCP. Both are false while a negotiated RTP V2 stream
        // runs.
        bool wantTcpPhase, wantTcpAllowed;
    };
    ShareScreenConfig overlay = Negotiated("webrtc-rtp-v2");
    overlay.showVideoInfo = true;
    const Case cases[] = {
        {"negotiated RTP V2", Negotiated("webrtc-rtp-v2"), true, true, true, 0x108 | 0x40 | 0x30 | 0x2, false, false},
        {"with the overlay", overlay, true, true, true, 0x108 | 0x40 | 0x30 | 0x2 | 0x80, false, false},
        {"negotiated H.265", Negotiated("webrtc-rtp-v2", false), true, true, true, 0x108 | 0x40 | 0x30, false, false},
        {"negotiated TCP", Negotiated("tcp-media-v1"), true, true, true, 0x108 | 0x40 | 0x2, true, true},
        {"older path, RTP V2 fails", Config(1920, 1080), false, false, true, 0x108 | 0x2, true, true},
        {"negotiated RTP V2 fails", Negotiated("webrtc-rtp-v2"), true, false, false, 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::LogCapture log;
        PacketRecorder control;
        EngineUnderTest test;
        test.engine->SetControlSender(control.Sender());
        if (c.addresses) test.engine->SetRtcAddresses(kLocal, kRemote);
        ShareScreenManager::Impl& impl = test.Impl();
        // The negotiated path carries request id 9 and the older one id 0; Start Client must
        // repeat the id it was started with.
        const bool started =
            c.viaNegotiator ? impl.StartNegotiatedSender(c.config, 9) : impl.StartSender(c.config, 0, true, nullptr);
        EXPECT_EQ(started, c.wantStarted);
        EXPECT_EQ(test.engine->IsSending(), c.wantStarted);
        const std::optional<ScreenCommand> startClient = FindCommand(control, ScreenCommandKind::StartClient);
        // A negotiated RTP V2 stream may not change to TCP on its own, so the start fails before
        // the peer hears of it. The older path, with the same missing addresses, goes on over TCP.
        if (!c.wantStarted) {
            EXPECT_FALSE(startClient.has_value());
            EXPECT_EQ(log.Count("StartSender failed: negotiated RTP V2 transport could not start; TCP fallback is "
                                "not valid for this candidate"),
                      1u);
            EXPECT_EQ(impl.rtpTransport.State(), RtpV2TransportState::Idle);
            continue;
        }
        ASSERT_TRUE(startClient.has_value());
        EXPECT_EQ(startClient->flags, c.wantFlags);
        EXPECT_EQ(startClient->requestId, c.viaNegotiator ? 9u : 0u);
        EXPECT_TRUE(impl.senderTransportGate.active);
        EXPECT_EQ(impl.senderTransportGate.FellBackToTcp(), c.wantTcpPhase);
        EXPECT_EQ(impl.senderTransportGate.TcpAllowed(), c.wantTcpAllowed);
        EXPECT_EQ(impl.rtpReleasedForTcp, c.wantTcpPhase);
        // The sender counts as sending, yet no transport is chosen: media waits for
        // StartSenderPipeline.
        EXPECT_EQ(impl.senderMediaTransport.load(), 0u);
        EXPECT_EQ(log.Count("StartSender prepared; media gated until RTP/TCP negotiation completes"), 1u);
        EXPECT_EQ(log.Count("heartbeat started role=screen sender PING"), 1u);
    }
}

// The cases fail at successive points of the start, so each leaves more to undo. Whatever was
// reached, capture, encoder, virtual display, RTP transport and gate must all be back at rest.
TEST(SenderStartFailures, EachFailureLogsItsLineAndUndoesTheStart) {
    struct Case {
        const char* name;
        bool handshakeResult;
        // Widest picture the scripted encoder takes; 0 sets no limit. A width of 100 makes it
        // refuse the tiers offered for 1920x1080.
        std::uint32_t encoderMaxWidth;
        bool controlResult;
        const char* line;
    };
    const Case cases[] = {
        {"handshake", false, 0, true,
         "StartSender failed: control handshake could not start after display preparation"},
        {"no tier", true, 100, true, "StartSender failed: no usable resolution tier"},
        {"Start Client not sent", true, 0, false, "StartSender failed: StartClient command not sent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::LogCapture log;
        PacketRecorder control;
        EngineUnderTest test;
        // With false the connection reports its sends as failed, which is how the third case loses
        // Start Client.
        test.engine->SetControlSender(control.Sender(c.controlResult));
        test.engine->SetRtcAddresses(kLocal, kRemote);
        test.components->encoder->maxWidth = c.encoderMaxWidth;
        int handshakes = 0;
        const bool result = test.engine->StartExtendSender(Config(1920, 1080, true), [&] {
            ++handshakes;
            return c.handshakeResult;
        });
        EXPECT_FALSE(result);
        EXPECT_EQ(log.Count(c.line), 1u);
        EXPECT_FALSE(test.engine->IsSending());
        EXPECT_FALSE(test.components->capture->running);
        EXPECT_FALSE(test.components->encoder->IsStarted());
        EXPECT_EQ(test.components->virtualDisplays->attached, 0);
        EXPECT_EQ(test.Impl().rtpTransport.State(), RtpV2TransportState::Idle);
        EXPECT_FALSE(test.Impl().senderTransportGate.active);
        // The handshake comes after the choice of a tier, so it is not called when no tier is
        // usable and is called once in the other two cases.
        EXPECT_EQ(handshakes, c.encoderMaxWidth != 0 ? 0 : 1);
        // A stop after a failed start has nothing left to end: the peer gets no Stop Client and no
        // stop line is logged.
        test.engine->StopSender();
        EXPECT_FALSE(FindCommand(control, ScreenCommandKind::StopClient).has_value());
        EXPECT_EQ(log.Count("StopSender requestId="), 0u);
    }
}

// The limit of 1920 refuses 3840 and 2560, so two tiers are rejected before 1080p is selected. The
// chosen size then has to appear in the configuration and in Start Client.
TEST_F(SenderStartTest, ExtendFallsToTheFirstTierTheEncoderTakes) {
    Encoder().maxWidth = 1920;
    ASSERT_TRUE(test.engine->StartExtendSender(Config(3840, 2160, true), nullptr));
    const std::vector<std::string> rejected = log.Matching("sender mode rejected tier=");
    ASSERT_EQ(rejected.size(), 2u);
    EXPECT_NE(rejected[0].find("sender mode rejected tier=4K resolution=3840x2160 reason=H264 encoder: width above "
                               "1920; trying next lower tier if available"),
              std::string::npos);
    EXPECT_NE(rejected[1].find("tier=2K resolution=2560x1440"), std::string::npos);
    EXPECT_EQ(log.Count("sender mode selected tier=1K/1080p resolution=1920x1080"), 1u);
    const std::vector<std::string> lines = log.Lines();
    const auto selected = std::find_if(lines.begin(), lines.end(),
                                       [](const std::string& line) { return line.find("mode selected") != line.npos; });
    const auto lastRejected = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& line) {
        return line.find("mode rejected") != line.npos;
    });
    // base() of the reverse iterator points one past the last rejected line. With that line at
    // index 5 it gives 6, so the selected line must be at 7 or later, with at least one line
    // between them.
    EXPECT_LT(lastRejected.base() - lines.begin(), selected - lines.begin());

    EXPECT_EQ(Capture().starts.back().displayName, L"VIRTUAL-1");
    EXPECT_TRUE(Capture().starts.back().gpuDevice);
    EXPECT_EQ(CurrentConfig().width, 1920u);
    EXPECT_EQ(FindCommand(control, ScreenCommandKind::StartClient)->width, 1920u);
    // One attach for three attempted tiers: the display is not attached again for each try.
    EXPECT_EQ(Displays().attaches, 1);
    EXPECT_EQ(Displays().attached, 1);
    EXPECT_EQ(Displays().created, 1);

    test.engine->StopSender();
    EXPECT_EQ(Displays().attached, 0);
    const std::optional<ScreenCommand> stop = FindCommand(control, ScreenCommandKind::StopClient);
    ASSERT_TRUE(stop.has_value());
    // This start was not negotiated, so the stop carries request id 0.
    EXPECT_EQ(stop->requestId, 0u);
    EXPECT_FALSE(Capture().running);
    EXPECT_FALSE(Encoder().IsStarted());
}

// A negotiated size is what the peer agreed to, so no lower tier may replace it, although 1080p
// would fit the encoder. The single attempt is refused before a virtual display is attached.
TEST_F(SenderStartTest, NegotiatedExtendTriesOnlyItsOwnSize) {
    Encoder().maxWidth = 1920;
    ShareScreenConfig config = Negotiated("tcp-media-v1");
    config.isExtend = true;
    config.width = 3840;
    config.height = 2160;
    EXPECT_FALSE(Impl().StartNegotiatedSender(config, 3));
    EXPECT_EQ(AttemptedTiers(), std::vector<std::string>{"tier=Mirror resolution=3840x2160 peer=3840x2160"});
    EXPECT_EQ(log.Count("sender mode rejected tier="), 1u);
    EXPECT_EQ(log.Count("StartSender failed: no usable resolution tier"), 1u);
    EXPECT_EQ(Displays().attaches, 0);
}

// The size is even, so rounding is not the reason for refusing it. It is turned down before any
// tier is attempted, and neither the encoder nor capture gets to see it.
TEST_F(SenderStartTest, InvalidSizeGetsNoTier) {
    ShareScreenConfig config = Config(0xFFFFFFFEu, 0xFFFFFFFEu);
    EXPECT_FALSE(test.engine->StartMirrorSender(config, nullptr));
    EXPECT_EQ(log.Count("sender mode attempt"), 0u);
    EXPECT_EQ(log.Count("StartSender failed: no usable resolution tier"), 1u);
    EXPECT_TRUE(Capture().starts.empty());
}

TEST_F(SenderStartTest, NegotiationTakesTheEvenPrimarySizeAndFallsBackToH264) {
    // An odd primary display together with a requested size of 0x0: the offer takes the display's
    // size and rounds it down to 1920x1080.
    test.components->primarySize = {1921, 1081};
    ShareScreenConfig config = Negotiated("webrtc-rtp-v2", false);
    config.width = 0;
    config.height = 0;
    ASSERT_TRUE(test.engine->StartMirrorSender(config, nullptr));
    // Negotiation comes before the start, so the engine is not sending yet and capture has not
    // been touched.
    EXPECT_TRUE(test.engine->IsNegotiationActive());
    EXPECT_FALSE(test.engine->IsSending());
    EXPECT_TRUE(Capture().starts.empty());
    const std::vector<SentPacket> offers = control.Packets(kVideoNegotiationPacket);
    ASSERT_EQ(offers.size(), 1u);
    VideoNegotiationMessage message;
    ASSERT_TRUE(ParseVideoNegotiationMessage(offers[0].payload, message, nullptr));
    EXPECT_EQ(message.type, VideoNegotiationMessageType::VideoCapabilities);
    EXPECT_EQ(message.capabilities.pixelWidth, 1920u);
    EXPECT_EQ(message.capabilities.pixelHeight, 1080u);
    test.engine->StopSender();
    EXPECT_FALSE(test.engine->IsNegotiationActive());

    // Nothing to offer: the older H.264 start at once, without a request id.
    test.components->encodeFormats.clear();
    ASSERT_TRUE(test.engine->StartMirrorSender(config, nullptr));
    EXPECT_TRUE(test.engine->IsSending());
    // The negotiation above sent no Start Client, so the first one found belongs to this start.
    const std::optional<ScreenCommand> startClient = FindCommand(control, ScreenCommandKind::StartClient);
    ASSERT_TRUE(startClient.has_value());
    EXPECT_EQ(startClient->width, 1920u);
    EXPECT_EQ(startClient->height, 1080u);
    // The configuration asks for H.265 by negotiation, but the flags show H.264 (0x2) and lack the
    // negotiated bit 0x40.
    EXPECT_EQ(startClient->flags, 0x108u | 0x2u);
    EXPECT_EQ(startClient->requestId, 0u);
}

TEST(FitWithin, ShrinksToTheBoxAndNeverEnlarges) {
    struct Case {
        std::uint32_t sourceWidth, sourceHeight, boxWidth, boxHeight, width, height;
    };
    // 1920x1080 in 1000x1000 gives 1000 * 1080 / 1920 = 562. 1366x768 in 1365x768 gives a height
    // of 767, and both sides go down to even numbers: 1364x766. In a 2x2 box the height would
    // round to 0 and is kept at 2. An empty source, a box below 2 and a box side of 16385 give
    // 0x0, which means no usable size.
    for (const Case c : {Case{1920, 1080, 1280, 720, 1280, 720}, Case{1920, 1080, 3840, 2160, 1920, 1080},
                         Case{1920, 1080, 1000, 1000, 1000, 562}, Case{1366, 768, 1365, 768, 1364, 766},
                         Case{1920, 1080, 2, 2, 2, 2}, Case{1280, 720, 1281, 721, 1280, 720},
                         Case{0, 1080, 100, 100, 0, 0}, Case{1920, 1080, 1, 1, 0, 0},
                         Case{1920, 1080, 16385, 100, 0, 0}}) {
        const PictureSize fitted = FitWithin(c.sourceWidth, c.sourceHeight, c.boxWidth, c.boxHeight);
        EXPECT_EQ(fitted.width, c.width) << c.sourceWidth << "x" << c.sourceHeight << " in " << c.boxWidth << "x"
                                         << c.boxHeight;
        EXPECT_EQ(fitted.height, c.height) << c.sourceWidth << "x" << c.sourceHeight << " in " << c.boxWidth << "x"
                                           << c.boxHeight;
    }
}

TEST_F(SenderStartTest, FrameSizeChecksRequestAndSize) {
    ShareScreenManager::Impl& impl = Impl();
    // Nothing is logged while no sender runs, unlike the refusals further down.
    EXPECT_FALSE(impl.HandleFrameSize(1280, 720, 0, 0));  // not sending: silent
    EXPECT_EQ(log.Count("FrameSize"), 0u);

    ASSERT_TRUE(impl.StartSender(Config(1280, 720), 5, false, nullptr));
    // A request id other than the active one belongs to an earlier stream, so it must not resize
    // this one.
    EXPECT_FALSE(impl.HandleFrameSize(1280, 720, 4, 0));
    EXPECT_EQ(log.Count("FrameSize ignored: stale requestId=4 activeRequestId=5"), 1u);
    // The id is right here, but a width of 1 cannot hold an even picture.
    EXPECT_FALSE(impl.HandleFrameSize(1, 720, 5, 0));
    // A size that changes nothing is accepted without a restart, so true means handled and not
    // reconfigured.
    EXPECT_TRUE(impl.HandleFrameSize(1280, 720, 5, 0));
    EXPECT_EQ(log.Count("FrameSize unchanged contentPixels=1280x720 output=1280x720"), 1u);
    EXPECT_TRUE(impl.HandleFrameSize(1280, 720, 5, 60));
    EXPECT_EQ(log.Count("FrameSize unchanged"), 2u);

    // A Mirror is fitted from the primary display's size, so without that size there is nothing to
    // fit. The request is refused and the running capture stays as it was, with one start in
    // total.
    test.components->primarySize = {0, 0};
    EXPECT_FALSE(impl.HandleFrameSize(1024, 576, 5, 0));
    EXPECT_EQ(log.Count("FrameSize ignored: source display size unavailable"), 1u);
    EXPECT_EQ(Capture().starts.size(), 1u);

    ShareScreenConfig negotiated = Negotiated("tcp-media-v1");
    ASSERT_TRUE(impl.StartNegotiatedSender(negotiated, 6));
    // The display size is back, so it cannot be the reason why the next request changes nothing. A
    // negotiated stream keeps its size, and the request still counts as handled.
    test.components->primarySize = {1920, 1080};
    EXPECT_TRUE(impl.HandleFrameSize(1280, 720, 6, 0));
    EXPECT_EQ(log.Count("StreamConfig ignored: fixed-for-epoch negotiated stream"), 1u);
    EXPECT_EQ(CurrentConfig().width, 1920u);
}

// On Extend the source is the virtual display, 1280x720 here, not the primary one. A larger window
// therefore changes nothing, and 640x480 is fitted to 640 * 720 / 1280 = 360 lines.
TEST_F(SenderStartTest, FrameSizeOnExtendOnlyShrinks) {
    ASSERT_TRUE(Impl().StartSender(Config(1280, 720, true), 2, false, nullptr));
    EXPECT_TRUE(Impl().HandleFrameSize(1920, 1080, 2, 0));
    EXPECT_EQ(log.Count("FrameSize unchanged contentPixels=1920x1080 output=1280x720"), 1u);
    EXPECT_TRUE(Impl().HandleFrameSize(640, 480, 2, 0));
    EXPECT_EQ(log.Count("FrameSize reconfigure contentPixels=640x480 source=1280x720 previousOutput=1280x720 "
                        "output=640x360"),
              1u);
    EXPECT_EQ(log.Count("FrameSize reconfigure completed output=640x360"), 1u);
    EXPECT_EQ(Capture().starts.back().width, 640);
    // The restarted capture stays on the virtual display instead of going to the primary one.
    EXPECT_EQ(Capture().starts.back().displayName, L"VIRTUAL-1");
    EXPECT_EQ(CurrentConfig().width, 640u);
    EXPECT_TRUE(test.engine->IsSending());
    EXPECT_FALSE(FindCommand(control, ScreenCommandKind::StopClient).has_value());
    EXPECT_EQ(CommandsIn(control.Packets()).size(), 1u);  // no second Start Client
}

// The limit is set after the start, so 1280x720 runs and only the change to 1920x1080 is refused.
// A sender without an encoder cannot go on, so it stops and tells the peer with the id of the
// running request.
TEST_F(SenderStartTest, FailedEncoderRestartStopsTheSender) {
    ASSERT_TRUE(Impl().StartSender(Config(1280, 720), 8, false, nullptr));
    Encoder().maxWidth = 1280;
    EXPECT_FALSE(Impl().HandleFrameSize(1920, 1080, 8, 30));
    EXPECT_EQ(log.Count("FrameSize reconfigure failed: H264 encoder unavailable error=\"width above 1280\""), 1u);
    EXPECT_FALSE(test.engine->IsSending());
    const std::optional<ScreenCommand> stop = FindCommand(control, ScreenCommandKind::StopClient);
    ASSERT_TRUE(stop.has_value());
    EXPECT_EQ(stop->requestId, 8u);
}

TEST_F(SenderStartTest, ReceiverSendsItsWindowSizeOnlyWhileReceiving) {
    TestSupport::HeadlessRenderWindow& window = *test.components->window;
    EXPECT_FALSE(window.ReportFrameSize(1280, 720));
    // The receiver's state is set by hand; no stream is received. peerRequestId is set first and
    // has to come back in the command.
    Impl().peerRequestId = 3;
    Impl().receiving = true;
    EXPECT_FALSE(window.ReportFrameSize(1, 720));
    EXPECT_TRUE(window.ReportFrameSize(1280, 720));
    EXPECT_EQ(log.Count("FrameSize sent contentPixels=1280x720 requestId=3"), 1u);
    const std::optional<ScreenCommand> frameSize = FindCommand(control, ScreenCommandKind::FrameSize);
    ASSERT_TRUE(frameSize.has_value());
    EXPECT_EQ(frameSize->width, 1280u);
    EXPECT_EQ(frameSize->height, 720u);
    EXPECT_EQ(frameSize->requestId, 3u);
    // The two refused sizes reached no connection, so the accepted one is the sole command.
    EXPECT_EQ(CommandsIn(control.Packets()).size(), 1u);

    // A failing connection: the window is told that its size did not go out, so the result is
    // false and not just a log line.
    test.engine->SetControlSender(control.Sender(false));
    EXPECT_FALSE(window.ReportFrameSize(1024, 768));
    EXPECT_EQ(log.Count("FrameSize send failed contentPixels=1024x768 requestId=3"), 1u);
    Impl().receiving = false;
}

// A running Extend whose virtual display left the screen ends at the monitor's next look at
// it (every 500 ms) and says so once: the sender stops, the display is detached, the peer gets
// Stop Client. A Mirror attaches no display and goes on.
TEST_F(SenderStartTest, AnExtendWhoseDisplayIsGoneEndsAtTheNextLookAndSaysSoOnce) {
    // Moves the test clock by 100 ms per pass. The first wait makes sure that a sleeper is there
    // to be woken, the second that it has done its work and sleeps again. Five passes make 500 ms,
    // one interval between looks at the display.
    const auto passes = [this](int count) {
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(test.clock->WaitForSleepers(1));
            test.clock->Advance(std::chrono::milliseconds(100));
            ASSERT_TRUE(test.clock->WaitForSleepers(1));
        }
    };
    std::atomic<int> lost{0};
    std::vector<bool> states;
    // The handlers may run on an engine thread, so the list needs a mutex and the counter is
    // atomic.
    std::mutex statesMutex;
    test.engine->SetExtendDisplayLostHandler([&] { ++lost; });
    test.engine->SetServiceStateHandler([&](bool running) {
        std::lock_guard lock(statesMutex);
        states.push_back(running);
    });

    // Mirror goes first, so the count of 0 is checked before the Extend raises it.
    for (const bool extend : {false, true}) {
        SCOPED_TRACE(extend ? "Extend" : "Mirror");
        Displays().gone = false;
        ASSERT_TRUE(extend ? test.engine->StartExtendSender(Config(1920, 1080, true), nullptr)
                           : test.engine->StartMirrorSender(Config(1920, 1080), nullptr));
        // The display is still present in this pass, so both kinds must still be sending after it.
        passes(1);
        EXPECT_TRUE(test.engine->IsSending());
        Displays().gone = true;
        passes(5);
        EXPECT_EQ(test.engine->IsSending(), !extend);
        // Another 500 ms with the display still gone: a second report would raise the count or add
        // a line.
        passes(5);
        EXPECT_EQ(lost.load(), extend ? 1 : 0);
        EXPECT_EQ(log.Count("Extend display gone: the virtual display left the screen"), extend ? 1u : 0u);
        // This ends the Mirror. The Extend has already ended by itself, so the call must not
        // report another state change, which the list of four states below confirms.
        test.engine->StopSender();
    }
    EXPECT_EQ(Displays().attached, 0);
    EXPECT_EQ(CommandsIn(control.Packets()).back().kind, ScreenCommandKind::StopClient);
    std::lock_guard lock(statesMutex);
    // Mirror on and off, then the Extend on and off by itself.
    EXPECT_EQ(states, (std::vector<bool>{true, false, true, false}));
}

}  // namespace
}  // namespace ShareScreen::EngineTest
