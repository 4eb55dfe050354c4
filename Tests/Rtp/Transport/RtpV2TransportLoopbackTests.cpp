// Two transports with real sessions on [::1]; every signal crosses as an 'SCRT' frame.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "Protocol/Wire/CursorMessages.h"
#include "Protocol/Wire/RtpV2Signal.h"
#include "Rtp/Transport/RtpV2Transport.h"
#include "Rtp/Session/SessionPair.h"
#include "Support/LogCapture.h"
#include "Support/WaitUntil.h"

namespace {

using ShareScreen::RtpV2Transport;
using ShareScreen::RtpV2TransportState;
using ShareScreen::ShareScreenCodec;
using ShareScreen::ShareScreenRtpSignal;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kLoopback = "::1";

bool WaitUntil(const std::function<bool()>& condition) {
    return TestSupport::WaitUntil(condition, std::chrono::seconds(20));
}

// One side: the transport with what the engine would install around it.
class Peer {
    std::mutex mutex_;
    std::vector<std::pair<ShareScreenCodec, Bytes>> frames_;
    std::vector<Bytes> wire_;

public:
    Peer() {
        transport.SetVideoFrameHandler([this](ShareScreenCodec codec, const Bytes& unit) {
            std::lock_guard<std::mutex> lock(mutex_);
            frames_.emplace_back(codec, unit);
        });
        transport.SetWireMessageHandler([this](const Bytes& payload) {
            std::lock_guard<std::mutex> lock(mutex_);
            wire_.push_back(payload);
        });
        transport.SetKeyFrameRequestHandler([this] { ++keyFrameRequests; });
        transport.SetRemoteAddress(kLoopback);
    }

    // Frames each signal as the engine does and hands the parsed copy to the other side.
    void SendSignalsTo(Peer& other) {
        transport.SetSignalSender([&other](ShareScreenRtpSignal signal) {
            const Bytes frame = ShareScreen::SerializeRtpV2Signal(signal);
            if (frame.empty()) return false;
            ShareScreenRtpSignal parsed;
            std::string reason;
            if (!ShareScreen::ParseRtpV2Signal(frame, parsed, &reason)) {
                ADD_FAILURE() << "signal rejected: " << reason;
                return false;
            }
            other.transport.HandleSignal(parsed);
            return true;
        });
    }

    std::vector<std::pair<ShareScreenCodec, Bytes>> Frames() {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }
    std::vector<Bytes> Wire() {
        std::lock_guard<std::mutex> lock(mutex_);
        return wire_;
    }

    std::atomic<int> keyFrameRequests{0};
    RtpV2Transport transport;  // last: its handlers use the members above
};

Bytes CursorState(std::uint32_t sequence) {
    ShareScreen::ShareScreenCursorState state;
    state.sequence = sequence;
    state.x = 0.5f;
    state.y = 0.25f;
    state.visible = true;
    return ShareScreen::SerializeCursorState(state);
}

class RtpV2TransportLoopbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        sender.SendSignalsTo(receiver);
        receiver.SendSignalsTo(sender);
    }
    // Each signal sender reaches the other transport: end both workers before either goes.
    void TearDown() override {
        sender.transport.Stop();
        receiver.transport.Stop();
    }

    void Start(ShareScreenCodec codec) {
        ASSERT_TRUE(sender.transport.StartSender(codec, 60, 20000000, 1, kLoopback, "main", "420", 8));
        ASSERT_TRUE(receiver.transport.StartReceiver(1, kLoopback, codec, "main", "420", 8));
        ASSERT_TRUE(WaitUntil([&] { return sender.transport.IsConnected() && receiver.transport.IsConnected(); }))
            << "sender " << ShareScreen::RtpV2TransportStateName(sender.transport.State()) << ", receiver "
            << ShareScreen::RtpV2TransportStateName(receiver.transport.State());
    }

    // A key picture from the sender arrives whole at the receiver's frame handler.
    void ExpectPictureCrosses(ShareScreenCodec codec, std::uint32_t sequence) {
        const Bytes picture = Share::test::KeyPicture(codec, 3000, static_cast<int>(sequence));
        const std::size_t before = receiver.Frames().size();
        ASSERT_TRUE(sender.transport.SendVideoFrame(codec, picture, sequence));
        ASSERT_TRUE(WaitUntil([&] { return receiver.Frames().size() > before; }));
        const auto frame = receiver.Frames().back();
        EXPECT_EQ(frame.first, codec);
        EXPECT_EQ(frame.second, picture);
    }

    Peer sender;
    Peer receiver;
};

TEST_F(RtpV2TransportLoopbackTest, ConnectsExchangesMediaFailsAndConnectsAgain) {
    Start(ShareScreenCodec::H264);
    // One request when the sender completes, one from the receiver's picture-loss request.
    EXPECT_TRUE(WaitUntil([&] { return sender.keyFrameRequests >= 2; })) << sender.keyFrameRequests;
    EXPECT_EQ(receiver.keyFrameRequests, 0);

    ExpectPictureCrosses(ShareScreenCodec::H264, 1);
    const Bytes state = CursorState(1);
    ASSERT_TRUE(sender.transport.SendCursorState(state));
    ASSERT_TRUE(WaitUntil([&] { return !receiver.Wire().empty(); }));
    EXPECT_EQ(receiver.Wire().front(), state);
    EXPECT_TRUE(receiver.transport.RequestKeyFrame());

    // The sender goes away without a word: the receiver's session reports the loss.
    sender.transport.Close();
    EXPECT_EQ(sender.transport.State(), RtpV2TransportState::Idle);
    ASSERT_TRUE(WaitUntil([&] { return receiver.transport.State() == RtpV2TransportState::Failed; }));
    EXPECT_FALSE(receiver.transport.RequestKeyFrame());

    receiver.transport.Close();
    Start(ShareScreenCodec::H265);
    ExpectPictureCrosses(ShareScreenCodec::H265, 2);

    // Giving up on one side tells the other, which fails without answering.
    receiver.transport.ReportFailure();
    EXPECT_EQ(receiver.transport.State(), RtpV2TransportState::Failed);
    ASSERT_TRUE(WaitUntil([&] { return sender.transport.State() == RtpV2TransportState::Failed; }));
    EXPECT_FALSE(sender.transport.ClosedByPeer()) << "a failure the peer reports";
    EXPECT_FALSE(sender.transport.SendVideoFrame(ShareScreenCodec::H265, Bytes{0, 0, 0, 1, 0x26, 1, 2}, 3));
}

// A share's end closes its session on the side that stops: the other side's transport ends and
// says that the peer closed it, with no word of a failure, whichever side stops.
TEST_F(RtpV2TransportLoopbackTest, AStopOnEitherSideEndsTheOtherAsClosedByThePeer) {
    TestSupport::LogCapture log;
    for (const bool receiverStops : {true, false}) {
        SCOPED_TRACE(receiverStops ? "the receiver stops" : "the sender stops");
        Start(ShareScreenCodec::H264);
        log.Clear();
        Peer& stopping = receiverStops ? receiver : sender;
        Peer& other = receiverStops ? sender : receiver;
        stopping.transport.Close();
        ASSERT_TRUE(WaitUntil([&] { return other.transport.State() == RtpV2TransportState::Failed; }));
        EXPECT_TRUE(other.transport.ClosedByPeer());
        EXPECT_TRUE(log.WaitFor("[Pondrell Screen][RTP] V2 session closed by the peer session="));
        EXPECT_EQ(log.Count("V2 negotiation/media failed"), 0u);
        other.transport.Close();
        EXPECT_FALSE(other.transport.ClosedByPeer()) << "a new exchange starts afresh";
    }
}

}  // namespace
