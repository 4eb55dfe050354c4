// The older, non-negotiated start of a share to this PC, through the engine to the window.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Network/Socket/UdpPacketSocket.h"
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

    // Waits until the window was given a cursor state with the sequence and position x.
    bool WaitForWindowCursor(std::uint32_t sequence, float x) {
        return WaitUntil([&] {
            std::lock_guard lock(components->window->mutex);
            for (const auto& state : components->window->cursorStates) {
                if (state.sequence == sequence && state.x == x) return true;
            }
            return false;
        });
    }
    std::vector<std::uint32_t> WindowCursorSequences() {
        std::lock_guard lock(components->window->mutex);
        std::vector<std::uint32_t> sequences;
        for (const auto& state : components->window->cursorStates) sequences.push_back(state.sequence);
        return sequences;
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

// Cursor datagrams from the peer's address on another port, each 1000 ahead of the last, as far
// as 1,000,000: the peer's own cursor messages are still taken, over the Media connection and over
// its datagrams. (Each path's copies carry their own position here, to tell which was taken.)
TEST_F(OlderPathReceiveTest, AWalkOfCursorDatagramsHoldsOffNoneOfThePeersOwnMessages) {
    constexpr float kOverMedia = 0.75f;
    constexpr float kAsDatagram = 0.25f;
    constexpr float kForged = 0.5f;
    StartClient(kTcpOnly);
    for (std::uint32_t sequence = 1; sequence <= 3; ++sequence) {
        ASSERT_TRUE(peer.Send(media, kScru, ShareScreen::SerializeCursorState({sequence, kOverMedia, 0.5f, true})));
    }
    ASSERT_TRUE(WaitForWindowCursor(3, kOverMedia));

    auto forgerListener = std::make_shared<Network::UdpPacketSocketListener>();
    Network::UdpPacketSocket forger;
    forger.SetListener(forgerListener);
    ASSERT_TRUE(forger.Start(0));
    ASSERT_NE(forger.Port(), peer.UdpPort());
    const std::uint16_t port = manager->ListeningPort();
    for (std::uint32_t sequence = 3 + 1000; sequence <= 1'000'003; sequence += 1000) {
        ASSERT_TRUE(forger.SendTo("::1", port, kScru, ShareScreen::SerializeCursorState({sequence, kForged, 0.5f, true})));
    }
    // Datagrams from one socket are handled in order: once this one is logged, so was the walk.
    ASSERT_TRUE(forger.SendTo("::1", port, kScru, {1, 2}));
    ASSERT_TRUE(log.WaitFor("UDP cursor packet ignored: invalid state endpoint=[::1]:" +
                            std::to_string(forger.Port()) + " payloadBytes=2"));
    std::size_t forgedTaken = 0;
    for (const std::uint32_t sequence : WindowCursorSequences()) forgedTaken += sequence > 1000 ? 1 : 0;
    EXPECT_LE(forgedTaken, 1u);

    for (std::uint32_t sequence = 4; sequence <= 5; ++sequence) {
        ASSERT_TRUE(peer.Send(media, kScru, ShareScreen::SerializeCursorState({sequence, kOverMedia, 0.5f, true})));
    }
    EXPECT_TRUE(WaitForWindowCursor(5, kOverMedia));
    ASSERT_TRUE(peer.SendUdp(port, kScru, ShareScreen::SerializeCursorState({6, kAsDatagram, 0.5f, true})));
    EXPECT_TRUE(WaitForWindowCursor(6, kAsDatagram));
    ASSERT_TRUE(peer.Send(media, kScru, ShareScreen::SerializeCursorState({7, kOverMedia, 0.5f, true})));
    EXPECT_TRUE(WaitForWindowCursor(7, kOverMedia));
    forger.Stop();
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
