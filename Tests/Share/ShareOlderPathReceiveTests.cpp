// The older, non-negotiated start of a share to this PC, through the engine to the window.
#include <gtest/gtest.h>

#include "Protocol/Wire/CursorMessages.h"
#include "ShareEngineFlowFixture.h"
#include "ShareScreen/Engine/ReceiverTestPictures.h"

namespace Share::Test {
namespace {

using ShareScreen::ScreenCommandKind;
using ShareScreen::ReceiverTest::H264KeyFrame;
using ShareScreen::ReceiverTest::H264NonKeyFrame;
using ShareScreen::ReceiverTest::TcpPicture;

// The older, non-negotiated start of a share to this PC: TCP media (flag 0x8), H.264 (0x2),
// time synchronisation (0x100), and RTP V2 offered (0x30) or not.
constexpr std::uint32_t kTcpOnly = 0x10A;
constexpr std::uint32_t kWithRtpV2 = 0x13A;
constexpr std::uint64_t kSession = 91;

class OlderPathReceiveTest : public ShareEngineFlowTest {
protected:
    void SetUp() override {
        control = Connect();
        ASSERT_TRUE(control);
        media = OpenMediaFromPeer(control, kSession);
        ASSERT_TRUE(media);
    }

    void StartClient(std::uint32_t flags) {
        ASSERT_TRUE(peer.SendCommand(control, ScreenCommandKind::StartClient, flags, 0, 1920, 1080));
        ASSERT_TRUE(log.WaitFor("StartReceiver started"));
        ASSERT_TRUE(Engine().IsReceiving());
    }
    // A key frame, then P pictures, on the Media connection.
    void SendPictures(std::uint32_t firstSequence, std::uint32_t count) {
        for (std::uint32_t i = 0; i < count; ++i) {
            const bool key = i == 0;
            const auto picture = key ? H264KeyFrame() : H264NonKeyFrame(static_cast<std::uint8_t>(i));
            ASSERT_TRUE(peer.Send(media, kScrf, TcpPicture(picture, firstSequence + i, 1920, 1080, key)));
        }
    }
    // Monitor passes for `passes` x 100 ms; the peer pings every second, as a sender does,
    // and waits for the Pong, so the receiver's heartbeat stays content and the Ping has
    // been handled before the clock moves on.
    void PassWhilePinging(int passes) {
        for (int pass = 0; pass < passes; ++pass) {
            if (pings % 10 == 0) {
                const std::size_t pongs = CountCommands(control, ScreenCommandKind::Pong);
                ASSERT_TRUE(peer.SendCommand(control, ScreenCommandKind::Ping, 0, 0));
                ASSERT_TRUE(WaitForCommands(control, ScreenCommandKind::Pong, pongs + 1));
            }
            ++pings;
            Pass();
            if (HasFatalFailure()) return;
        }
    }

    Connection control;
    Connection media;
    int pings = 0;
};

TEST_F(OlderPathReceiveTest, TcpPicturesAreDecodedAndTheCursorDatagramReachesTheWindow) {
    StartClient(kTcpOnly);
    EXPECT_EQ(sessions.Requests(), 0u);
    SendPictures(0, 4);
    ASSERT_TRUE(components->decoder->WaitCalls(4));
    ASSERT_TRUE(components->window->WaitPictures(4));
    EXPECT_EQ(EngineImpl().receiverMediaTransport.load(), 2u);
    const auto calls = components->decoder->Calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].width, 1920u);
    EXPECT_EQ(calls[0].height, 1080u);
    EXPECT_EQ(calls[0].accessUnit, H264KeyFrame());
    EXPECT_EQ(calls[3].accessUnit, H264NonKeyFrame(3));

    ASSERT_TRUE(peer.SendUdp(manager->ListeningPort(), kScru, ShareScreen::SerializeCursorState({1, 0.25f, 0.75f, true})));
    ASSERT_TRUE(log.WaitFor("cursor state received sequence=1 visible=YES position=0.2500,0.7500 cached=NO"));
    std::lock_guard lock(components->window->mutex);
    ASSERT_EQ(components->window->cursorStates.size(), 1u);
    EXPECT_EQ(components->window->cursorStates[0].x, 0.25f);
    EXPECT_EQ(components->window->cursorStates[0].y, 0.75f);
}

TEST_F(OlderPathReceiveTest, WithoutAnRtpV2AnswerItContinuesOnTcpMediaAfterTenSeconds) {
    StartClient(kWithRtpV2);
    ASSERT_TRUE(WaitForSignal(control, ShareScreen::RtpV2SignalType::Capability));
    PassWhilePinging(100);  // 10 000 ms: not yet
    EXPECT_EQ(log.Count("RTP V2 unavailable/timeout"), 0u);
    EXPECT_EQ(CountCommands(control, ScreenCommandKind::RequestKeyFrame), 0u);
    PassWhilePinging(1);
    EXPECT_EQ(log.Count("RTP V2 unavailable/timeout; continuing on legacy TCP media"), 1u);
    ASSERT_TRUE(peer.WaitForCommand(control, ScreenCommandKind::RequestKeyFrame));
    EXPECT_TRUE(Engine().IsReceiving());
    EXPECT_EQ(log.Count("heartbeat disconnect"), 0u);

    SendPictures(0, 2);
    ASSERT_TRUE(components->decoder->WaitCalls(2));
    ASSERT_TRUE(components->window->WaitPictures(2));
    EXPECT_EQ(EngineImpl().receiverMediaTransport.load(), 2u);
}

}  // namespace
}  // namespace Share::Test
