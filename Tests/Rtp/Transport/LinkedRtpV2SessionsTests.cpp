// Two RTP V2 transports over a linked pair of in-memory sessions, their signals carried
// on lanes as the engines' Control connections would carry them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Protocol/Wire/RtpV2Signal.h"
#include "Rtp/Transport/RtpV2Transport.h"
#include "Support/PipeLane.h"
#include "Support/Rtp/LinkedRtpV2Sessions.h"
#include "Support/WaitUntil.h"

namespace ShareScreen {
namespace {

using Bytes = std::vector<std::uint8_t>;
using RtpTest::LinkConnect;
using RtpTest::LinkedRtpV2Sessions;
using RtpTest::LinkSide;
using TestSupport::PipeLane;
using TestSupport::WaitUntil;
using State = RtpV2TransportState;

// Runs a sending and a receiving transport against each other in one process and checks what each
// side's handlers are given. Signals from transport a are serialized, cross the lane toB and are
// parsed into b's HandleSignal; those from b go back over toA, while pictures and messages cross
// the linked sessions' own lanes. Deliveries run on lane threads, so the handlers write to the
// Received records under a mutex and the tests poll copies of them. A test that wants another
// connect mode sets it before Start, then waits for a known point on both sides before it sends,
// fails or closes anything.
constexpr const char* kAddressA = "2001:db8::a";
constexpr const char* kAddressB = "2001:db8::b";
// One number serves for every signal: the receiving end ignores it and tells signals apart by
// parsing the bytes.
constexpr std::uint32_t kSignal = 1;

// Begins with a start code, which a unit needs to get past the receiver; the {1, 2, 3} sent
// further down has none.
const Bytes kIdr = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00};
const Bytes kCursor = {7, 8, 9};

// What one transport's handlers were given.
struct Received {
    // Returns a copy made under the lock, so a test can index and compare it while a lane thread
    // goes on appending.
    std::vector<Bytes> Frames() const {
        std::lock_guard lock(mutex);
        return frames;
    }
    std::vector<Bytes> Messages() const {
        std::lock_guard lock(mutex);
        return messages;
    }
    int KeyFrameRequests() const {
        std::lock_guard lock(mutex);
        return keyFrameRequests;
    }

    mutable std::mutex mutex;
    std::vector<Bytes> frames;
    std::vector<Bytes> messages;
    int keyFrameRequests = 0;
};

// A sends, B receives. Each transport's signals go to the other on a lane of their own.
struct TwoTransports {
    TwoTransports() {
        // Each side's remote address must be the other's local address as Start passes it; a
        // mismatch makes the exchange fail, as the last case of FailsOnCommand shows.
        a.SetRemoteAddress(kAddressB);
        b.SetRemoteAddress(kAddressA);
        Wire(a, atA, toB);
        Wire(b, atB, toA);
    }
    ~TwoTransports() {
        // Each lane is also held by a transport's signal sender, so dropping toA and toB would not
        // end it: toB would live on inside a, still referring to b, which is destroyed first.
        // Closing both here comes before any member goes.
        toA->Close();
        toB->Close();
    }

    // The lane keeps only a reference to the transport, so it must not deliver once the transport
    // is gone. A signal that does not parse, or that HandleSignal refuses, gives false back to the
    // lane.
    static std::shared_ptr<PipeLane> SignalsTo(RtpV2Transport& transport) {
        return std::make_shared<PipeLane>([&transport](std::uint32_t, const Bytes& bytes) {
            ShareScreenRtpSignal signal;
            return ParseRtpV2Signal(bytes, signal, nullptr) && transport.HandleSignal(signal);
        });
    }

    static void Wire(RtpV2Transport& transport, Received& received, const std::shared_ptr<PipeLane>& signals) {
        // The sender owns a share of the lane through the captured pointer, and the result of Send
        // becomes the transport's answer to whether the signal went out.
        transport.SetSignalSender(
            [signals](ShareScreenRtpSignal signal) { return signals->Send(kSignal, SerializeRtpV2Signal(signal)); });
        transport.SetVideoFrameHandler([&received](ShareScreenCodec, const Bytes& unit) {
            std::lock_guard lock(received.mutex);
            received.frames.push_back(unit);
        });
        transport.SetWireMessageHandler([&received](const Bytes& payload) {
            std::lock_guard lock(received.mutex);
            received.messages.push_back(payload);
        });
        transport.SetKeyFrameRequestHandler([&received] {
            std::lock_guard lock(received.mutex);
            ++received.keyFrameRequests;
        });
    }

    bool Start() {
        // The sender starts first because StartReceiver sends its Capability at once, and a
        // transport that is still Idle refuses signals. Codec, profile, chroma and bit depth are
        // the same on both sides.
        return a.StartSender(ShareScreenCodec::H264, 60, 20000000, 1, kAddressA, "main", "420", 8) &&
               b.StartReceiver(1, kAddressB, ShareScreenCodec::H264, "main", "420", 8);
    }
    bool WaitStates(State stateA, State stateB) {
        // Both states must hold in the same poll; one side passing through its state earlier does
        // not count.
        return WaitUntil([&] { return a.State() == stateA && b.State() == stateB; });
    }
    bool WaitConnected() {
        // Transport state and peer readiness are waited for separately because they can differ:
        // with toB paused, side A is peer-ready while b is still Connecting.
        return WaitStates(State::Connected, State::Connected) && rtp.WaitPeerReady(LinkSide::A) &&
               rtp.WaitPeerReady(LinkSide::B);
    }
    bool Connect() { return Start() && WaitConnected(); }

    LinkedRtpV2Sessions rtp;  // first: outlives the transports' sessions
    // Declared before the transports, and so destroyed after them, because their handlers hold
    // references to these records.
    Received atA;
    Received atB;
    RtpV2Transport a{rtp.Factory(LinkSide::A)};
    RtpV2Transport b{rtp.Factory(LinkSide::B)};
    // Declared after a and b, which the lanes refer to. The constructor body hands the lanes to
    // the signal senders once all members exist.
    std::shared_ptr<PipeLane> toA = SignalsTo(a);
    std::shared_ptr<PipeLane> toB = SignalsTo(b);
};

TEST(LinkedRtpV2Sessions, ConnectedPairCarriesPicturesCursorMessagesAndKeyFrameRequests) {
    TwoTransports pair;
    ASSERT_TRUE(pair.Connect());
    // The two sessions share one link, so a connected pair counts 1, not 2.
    EXPECT_EQ(pair.rtp.LinkCount(), 1u);
    const auto sender = pair.rtp.Sessions(LinkSide::A).Session(0);
    const auto receiver = pair.rtp.Sessions(LinkSide::B).Session(0);
    ASSERT_TRUE(sender && receiver);
    EXPECT_EQ(sender->Settings().role, RtpV2Role::Sender);
    EXPECT_EQ(receiver->Settings().role, RtpV2Role::Receiver);
    EXPECT_EQ(sender->MarkPeerReadyCount(), 1);
    EXPECT_EQ(receiver->MarkPeerReadyCount(), 1);
    // The sender's own request on connecting and the receiver's first one.
    ASSERT_TRUE(WaitUntil([&] { return pair.atA.KeyFrameRequests() == 2; }));

    EXPECT_TRUE(pair.a.SendVideoFrame(ShareScreenCodec::H264, kIdr, 1));
    EXPECT_TRUE(pair.a.SendCursorState(kCursor));
    // No start code: the receiver drops it and asks for a key frame.
    EXPECT_TRUE(pair.a.SendVideoFrame(ShareScreenCodec::H264, {1, 2, 3}, 2));
    // A good unit after the bad one shows that only the bad one is lost: three units are sent, and
    // this third one arrives as Frames()[1].
    EXPECT_TRUE(pair.a.SendVideoFrame(ShareScreenCodec::H264, {0, 0, 0, 1, 0x41, 0x9a}, 3));
    ASSERT_TRUE(WaitUntil([&] { return pair.atB.Frames().size() == 2 && pair.atB.Messages().size() == 1; }));
    EXPECT_EQ(pair.atB.Frames()[0], kIdr);
    EXPECT_EQ(pair.atB.Frames()[1], (Bytes{0, 0, 0, 1, 0x41, 0x9a}));
    EXPECT_EQ(pair.atB.Messages()[0], kCursor);
    // The dropped unit raises the count from 2 to 3. Waiting for that first means the step to 4
    // can only come from the explicit request below.
    ASSERT_TRUE(WaitUntil([&] { return pair.atA.KeyFrameRequests() == 3; }));
    EXPECT_TRUE(pair.b.RequestKeyFrame());
    ASSERT_TRUE(WaitUntil([&] { return pair.atA.KeyFrameRequests() == 4; }));

    // Every delivery ran on a lane's thread, never on the sending one.
    for (const auto& packet : pair.rtp.Lane(LinkSide::A)->Delivered())
        EXPECT_NE(packet.deliveredOn, std::this_thread::get_id());
    // All three units cross the link, including the one without a start code, which is dropped
    // only on the far side.
    EXPECT_EQ(pair.rtp.Lane(LinkSide::A)->CountDelivered(LinkedRtpV2Sessions::kVideo), 3u);
    // One less than the 4 requests side A counted, because the sender's own request on connecting
    // never crosses the link.
    EXPECT_EQ(pair.rtp.Lane(LinkSide::B)->CountDelivered(LinkedRtpV2Sessions::kKeyFrameRequest), 3u);
    // Pictures go one way: the receiver is refused even while connected.
    EXPECT_FALSE(pair.b.SendVideoFrame(ShareScreenCodec::H264, kIdr, 1));
    EXPECT_TRUE(pair.atA.Frames().empty());
}

TEST(LinkedRtpV2Sessions, StaysConnectingUntilToldToConnect) {
    TwoTransports pair;
    pair.rtp.SetConnect(LinkConnect::StayConnecting);
    ASSERT_TRUE(pair.Start());
    // State() is Connecting from Start on, so it cannot show that the sessions have got as far as
    // their connect step; this waits until both have.
    ASSERT_TRUE(pair.rtp.WaitConnecting(2));
    EXPECT_EQ(pair.rtp.LinkCount(), 1u);
    EXPECT_EQ(pair.a.State(), State::Connecting);
    EXPECT_EQ(pair.b.State(), State::Connecting);
    EXPECT_FALSE(pair.a.SendVideoFrame(ShareScreenCodec::H264, kIdr, 1));
    pair.rtp.SetConnect(LinkConnect::Connect);
    EXPECT_TRUE(pair.WaitConnected());
}

TEST(LinkedRtpV2Sessions, FailsOnCommand) {
    // The point to wait for before act runs. Nothing goes straight on, for cases that fail without
    // a push.
    enum class Before { Nothing, Connecting, Connected };
    struct Case {
        const char* name;
        LinkConnect connect;
        Before before;
        std::function<void(TwoTransports&)> act;
        State a;
        State b;
        // Cases that leave this out keep a's real address; the last one makes b expect a host
        // other than a.
        const char* peerOfB = kAddressA;
    };
    const auto nothing = [](TwoTransports&) {};
    const Case cases[] = {
        {"connecting fails", LinkConnect::Fail, Before::Nothing, nothing, State::Failed, State::Failed},
        {"sender fails while connecting", LinkConnect::StayConnecting, Before::Connecting,
         [](TwoTransports& p) { p.rtp.Fail(LinkSide::A); }, State::Failed, State::Failed},
        {"receiver fails while connecting", LinkConnect::StayConnecting, Before::Connecting,
         [](TwoTransports& p) { p.rtp.Fail(LinkSide::B); }, State::Failed, State::Failed},
        {"receiver fails when connected", LinkConnect::Connect, Before::Connected,
         [](TwoTransports& p) { p.rtp.Fail(LinkSide::B); }, State::Failed, State::Failed},
        {"both fail when connected", LinkConnect::Connect, Before::Connected,
         [](TwoTransports& p) { p.rtp.FailBoth(); }, State::Failed, State::Failed},
        {"sender closes when connected", LinkConnect::Connect, Before::Connected,
         [](TwoTransports& p) { p.a.Close(); }, State::Idle, State::Failed},
        {"receiver's peer is another host", LinkConnect::Connect, Before::Nothing, nothing, State::Failed,
         State::Failed, "2001:db8::c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TwoTransports pair;
        // Replaces the address set by the constructor, and has to come before Start to count for
        // this exchange.
        pair.b.SetRemoteAddress(c.peerOfB);
        pair.rtp.SetConnect(c.connect);
        ASSERT_TRUE(pair.Start());
        if (c.before == Before::Connecting) {
            ASSERT_TRUE(pair.rtp.WaitConnecting(2));
        }
        if (c.before == Before::Connected) {
            ASSERT_TRUE(pair.WaitConnected());
        }
        c.act(pair);
        // A transport that closes itself ends Idle while its peer ends Failed; in the other cases
        // both end Failed.
        EXPECT_TRUE(pair.WaitStates(c.a, c.b)) << RtpV2TransportStateName(pair.a.State()) << " "
                                               << RtpV2TransportStateName(pair.b.State());
        EXPECT_EQ(pair.rtp.LinkCount(), 1u);
    }
}

TEST(LinkedRtpV2Sessions, HoldsMediaUntilTheReceiverIsReady) {
    TwoTransports pair;
    pair.rtp.SetConnect(LinkConnect::StayConnecting);
    ASSERT_TRUE(pair.Start());
    // With both sessions at their connect step, Offer and Answer have already crossed and no Ready
    // has been sent. Pausing toB earlier could hold back the Offer instead.
    ASSERT_TRUE(pair.rtp.WaitConnecting(2));
    // The sender's Ready waits on its way; the receiver's reaches the sender.
    pair.toB->Pause(true);
    pair.rtp.SetConnect(LinkConnect::Connect);
    ASSERT_TRUE(pair.rtp.WaitPeerReady(LinkSide::A));
    EXPECT_TRUE(pair.a.SendVideoFrame(ShareScreenCodec::H264, kIdr, 1));
    EXPECT_TRUE(pair.a.SendCursorImage(kCursor));
    // The message has demonstrably reached side B, so the empty records below mean that it is
    // held, not late.
    ASSERT_TRUE(pair.rtp.Lane(LinkSide::A)->WaitDelivered(LinkedRtpV2Sessions::kWireMessage, 1));
    EXPECT_EQ(pair.b.State(), State::Connecting);
    EXPECT_TRUE(pair.atB.Frames().empty());
    EXPECT_TRUE(pair.atB.Messages().empty());
    pair.toB->Pause(false);
    // Nothing is sent again: what was held comes out once the Ready gets through.
    ASSERT_TRUE(WaitUntil([&] { return pair.atB.Frames().size() == 1 && pair.atB.Messages().size() == 1; }));
    EXPECT_EQ(pair.b.State(), State::Connected);
    EXPECT_EQ(pair.atB.Frames()[0], kIdr);
}

TEST(LinkedRtpV2Sessions, ANewExchangeMakesANewLink) {
    TwoTransports pair;
    ASSERT_TRUE(pair.Connect());
    const auto firstLane = pair.rtp.Lane(LinkSide::A);
    // Both sides are closed by hand, since closing only a would leave b Failed rather than Idle.
    pair.a.Close();
    pair.b.Close();
    ASSERT_TRUE(pair.Connect());
    EXPECT_EQ(pair.rtp.LinkCount(), 2u);
    EXPECT_EQ(pair.rtp.Sessions(LinkSide::A).Session(0)->CloseCount(), 1);
    EXPECT_TRUE(pair.a.SendVideoFrame(ShareScreenCodec::H264, kIdr, 1));
    ASSERT_TRUE(WaitUntil([&] { return pair.atB.Frames().size() == 1; }));
    EXPECT_NE(pair.rtp.Lane(LinkSide::A), firstLane);
    // The first exchange sent no picture, so a count above 0 would mean the new picture had gone
    // over the old lane.
    EXPECT_EQ(firstLane->CountDelivered(LinkedRtpV2Sessions::kVideo), 0u);
}

}  // namespace
}  // namespace ShareScreen
