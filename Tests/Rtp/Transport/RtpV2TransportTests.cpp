// The RTP V2 transport's exchange with a scripted engine and fake sessions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Logging/LineLimit.h"
#include "Logging/LineScope.h"
#include "Protocol/Wire/MediaFrameHeader.h"
#include "Protocol/Wire/WireMessage.h"
#include "Support/Rtp/FakeRtpV2Session.h"
#include "Rtp/Transport/RtpV2Transport.h"
#include "Support/LogCapture.h"
#include "Support/WaitUntil.h"

namespace {

using RtpTest::FakeRtpV2Session;
using RtpTest::FakeSessionScript;
using ShareScreen::RtpV2SignalType;
using ShareScreen::RtpV2Transport;
using ShareScreen::RtpV2TransportState;
using ShareScreen::ShareScreenCodec;
using ShareScreen::ShareScreenRtpSignal;
using Bytes = std::vector<std::uint8_t>;

// Plays the peer and the engine around a single RtpV2Transport and checks each step of its
// exchange. A test feeds signals in through HandleSignal, which queues them for the transport's
// worker; the worker drives a fake session made by the factory and answers through Engine, which
// records every signal. Because the worker runs on its own thread, tests wait for a signal count,
// a state or a held session before they look. FakeSessionScript decides how the sessions made
// after it behave, so it is set before the exchange starts. The order is Capability from the
// receiver, Offer, Answer, then a Ready from each side.
constexpr auto kWaitLimit = std::chrono::seconds(10);
constexpr const char* kLocal = "2001:db8::1";
constexpr const char* kRemote = "2001:db8::2";
// Tests clear the log before they cause a failure and then count this line, so it has to match the
// transport's text exactly.
constexpr const char* kFailedLine =
    "[Pondrell Screen][RTP] V2 negotiation/media failed; TCP fallback remains available";

using TestSupport::WaitUntil;

// The default codec matches that of StartSender and StartReceiver; a signal with another codec is
// refused before it is queued. Capability uses id 0, since the sender picks the session id only
// with its Offer.
ShareScreenRtpSignal Signal(RtpV2SignalType type, std::uint64_t id, std::string sdp = {},
                            ShareScreenCodec codec = ShareScreenCodec::H264) {
    ShareScreenRtpSignal signal;
    signal.type = type;
    signal.sessionId = id;
    signal.codec = codec;
    signal.sdp = std::move(sdp);
    return signal;
}

// The engine's side: records what the transport sends and hands over.
class Engine {
public:
    bool Send(ShareScreenRtpSignal signal) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before the answer is given, so a refused signal counts too: with accept false,
        // a failed start still shows its Offer and its Failed.
        signals_.push_back(std::move(signal));
        changed_.notify_all();
        return accept;
    }
    bool WaitSignals(std::size_t count) {
        // The count is the total since the test began, not since the call. A test that runs
        // several exchanges therefore adds its goal to an earlier Signals().size(). Gives up and
        // returns false after kWaitLimit.
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kWaitLimit, [&] { return signals_.size() >= count; });
    }
    std::vector<ShareScreenRtpSignal> Signals() {
        std::lock_guard<std::mutex> lock(mutex_);
        return signals_;
    }
    ShareScreenRtpSignal Last() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Before any signal this is a default-made one, so a test waits with WaitSignals first.
        return signals_.empty() ? ShareScreenRtpSignal{} : signals_.back();
    }
    void OnFrame(ShareScreenCodec codec, const Bytes& unit) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Tests read frames and wire without the lock right after a Fire call. That works as long
        // as the fake session calls back on the test's own thread; a delivery from another thread
        // would need a locked copy, as Signals() gives.
        frames.emplace_back(codec, unit);
    }
    void OnWire(const Bytes& payload) {
        std::lock_guard<std::mutex> lock(mutex_);
        wire.push_back(payload);
    }

    // Atomic because the test switches it while the transport's worker may be reading it in Send.
    std::atomic<bool> accept{true};
    std::atomic<int> keyFrameRequests{0};
    std::vector<std::pair<ShareScreenCodec, Bytes>> frames;
    std::vector<Bytes> wire;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ShareScreenRtpSignal> signals_;
};

class RtpV2TransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The handlers and the remote address are in place before any start. Without a remote
        // address both StartSender and StartReceiver return false.
        transport = std::make_unique<RtpV2Transport>(sessions.Factory());
        transport->SetSignalSender([this](ShareScreenRtpSignal signal) { return engine.Send(std::move(signal)); });
        transport->SetVideoFrameHandler([this](ShareScreenCodec codec, const Bytes& unit) { engine.OnFrame(codec, unit); });
        transport->SetWireMessageHandler([this](const Bytes& payload) { engine.OnWire(payload); });
        transport->SetKeyFrameRequestHandler([this] { ++engine.keyFrameRequests; });
        transport->SetRemoteAddress(kRemote);
    }
    void TearDown() override { transport.reset(); }

    bool StartSender(ShareScreenCodec codec = ShareScreenCodec::H264, const std::string& local = kLocal) {
        // Starting a sender sends nothing; it stays Connecting until a Capability comes in.
        return transport->StartSender(codec, 60, 20000000, 1, local, "main", "420", 8);
    }
    bool StartReceiver(ShareScreenCodec codec = ShareScreenCodec::H264, const std::string& local = kLocal) {
        // Starting a receiver sends its Capability, so this adds one to the engine's signal count
        // straight away.
        return transport->StartReceiver(1, local, codec, "main", "420", 8);
    }
    bool WaitState(RtpV2TransportState state) {
        return WaitUntil([&] { return transport->State() == state; });
    }

    // Capability, Offer, Answer, Ready/Ready from the sender's side; returns the
    // session id. The session is the factory's last.
    std::uint64_t ConnectSender() {
        // The base count lets a test connect more than once: with 2 signals already recorded, the
        // Offer is the 3rd and the Ready the 4th.
        const std::size_t before = engine.Signals().size();
        EXPECT_TRUE(StartSender());
        EXPECT_TRUE(transport->HandleSignal(Signal(RtpV2SignalType::Capability, 0)));
        EXPECT_TRUE(engine.WaitSignals(before + 1));
        // The sender chooses the id, so it has to be read from the Offer; an Answer or Ready with
        // another id would be ignored.
        const std::uint64_t id = engine.Last().sessionId;
        EXPECT_TRUE(transport->HandleSignal(Signal(RtpV2SignalType::Answer, id, "peer-answer-sdp")));
        EXPECT_TRUE(engine.WaitSignals(before + 2));
        // The transport's own Ready is out by now, but it becomes Connected only on the peer's.
        EXPECT_TRUE(transport->HandleSignal(Signal(RtpV2SignalType::Ready, id)));
        EXPECT_TRUE(WaitState(RtpV2TransportState::Connected));
        return id;
    }

    TestSupport::LogCapture log;
    Engine engine;
    RtpTest::FakeRtpV2SessionFactory sessions;
    std::unique_ptr<RtpV2Transport> transport;  // last: destroyed before what its handlers use
};

TEST_F(RtpV2TransportTest, StartsOnlyWithUsableSettings) {
    struct Case {
        const char* name;
        const char* remote;  // nullptr: never set
        const char* local;
        ShareScreenCodec codec;
        const char* profile;
        const char* chroma;
        std::uint32_t bitDepth;
        bool started;
    };
    const auto h264 = ShareScreenCodec::H264;
    // Apart from the usable rows, each row spoils one setting. Link-local addresses need a scope
    // that is not 0 on both ends: "%12" passes, while "%0", a bare "%" and no scope at all are
    // refused, and a remote without a scope is refused as well.
    const Case cases[] = {
        {"no remote address yet", nullptr, kLocal, h264, "main", "420", 8, false},
        {"global", kRemote, kLocal, h264, "main", "420", 8, true},
        {"link-local scope 12", "fe80::2%12", "fe80::1%12", h264, "main", "420", 8, true},
        {"link-local scope 0", "fe80::2%12", "fe80::1%0", h264, "main", "420", 8, false},
        {"link-local bare %", "fe80::2%12", "fe80::1%", h264, "main", "420", 8, false},
        {"link-local without scope", "fe80::2%12", "fe80::1", h264, "main", "420", 8, false},
        {"remote link-local without scope", "fe80::2", "fe80::1%12", h264, "main", "420", 8, false},
        {"unspecified", kRemote, "::", h264, "main", "420", 8, false},
        {"multicast", kRemote, "ff02::1", h264, "main", "420", 8, false},
        {"IPv4-mapped", kRemote, "::ffff:192.0.2.1", h264, "main", "420", 8, false},
        {"not an address", kRemote, "localhost", h264, "main", "420", 8, false},
        {"empty profile", kRemote, kLocal, h264, "", "420", 8, false},
        {"chroma 411", kRemote, kLocal, h264, "main", "411", 8, false},
        {"chroma 444", kRemote, kLocal, ShareScreenCodec::H265, "main444", "444", 8, true},
        {"bit depth 10", kRemote, kLocal, h264, "main10", "420", 10, false},
        {"codec 3", kRemote, kLocal, static_cast<ShareScreenCodec>(3), "main", "420", 8, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the transports because the signal sender refers to it.
        std::vector<ShareScreenRtpSignal> sent;
        // Fresh transports rather than the fixture's, which already has a remote address and could
        // not show the first case.
        RtpV2Transport receiver(sessions.Factory());
        RtpV2Transport sender(sessions.Factory());
        receiver.SetSignalSender([&](ShareScreenRtpSignal signal) {
            sent.push_back(signal);
            return true;
        });
        if (c.remote != nullptr) {
            receiver.SetRemoteAddress(c.remote);
            sender.SetRemoteAddress(c.remote);
        }
        EXPECT_EQ(receiver.StartReceiver(1, c.local, c.codec, c.profile, c.chroma, c.bitDepth), c.started);
        EXPECT_EQ(sender.StartSender(c.codec, 60, 1, 1, c.local, c.profile, c.chroma, c.bitDepth), c.started);
        // A refused start leaves the transport Idle, not Failed, so there is no exchange to end or
        // to report.
        const auto expected = c.started ? RtpV2TransportState::Connecting : RtpV2TransportState::Idle;
        EXPECT_EQ(receiver.State(), expected);
        EXPECT_EQ(sender.State(), expected);
        // Checked without waiting: the Capability has to be sent by the time StartReceiver
        // returns. The sender has no signal sender at all, as it sends nothing on starting.
        ASSERT_EQ(sent.size(), c.started ? 1u : 0u);
        if (c.started) {
            EXPECT_EQ(sent[0].type, RtpV2SignalType::Capability);
            EXPECT_EQ(sent[0].sessionId, 0u);
            EXPECT_EQ(sent[0].codec, c.codec);
            EXPECT_TRUE(sent[0].sdp.empty());
        }
    }
}

TEST_F(RtpV2TransportTest, SessionGetsTheScopeOfTheLocalAddress) {
    struct Case {
        const char* local;
        bool made;
        std::uint32_t scopeId;
    };
    // Without a "%" the scope is 0. 4294967295 is the largest 32-bit number and passes; 4294967296
    // is one too many, and "eth0" is no number.
    const Case cases[] = {
        {"fe80::1%12", true, 12},
        {kLocal, true, 0},
        {"2001:db8::1%4294967295", true, 4294967295u},
        {"2001:db8::1%4294967296", false, 0},
        {"2001:db8::1%eth0", false, 0},
    };
    // Counts only the cases that get a session, so in the others it can show that the factory was
    // not asked again.
    std::size_t requests = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.local);
        transport->SetRemoteAddress("fe80::2%12");
        // The remote address has to suit the local one: only rows starting with "fe80" keep the
        // link-local remote, the others go back to kRemote.
        if (std::string(c.local).rfind("fe80", 0) != 0) transport->SetRemoteAddress(kRemote);
        const std::size_t sent = engine.Signals().size();
        // The start succeeds even for the bad scopes, because on a global address the scope is
        // read only when the Offer calls for a session. Each round also restarts the same
        // transport without a Close, from Connecting or Failed.
        ASSERT_TRUE(StartReceiver(ShareScreenCodec::H264, c.local));
        ASSERT_TRUE(transport->HandleSignal(Signal(RtpV2SignalType::Offer, 41, "peer-offer-sdp")));
        if (c.made) {
            ASSERT_TRUE(sessions.WaitCount(++requests));
            ASSERT_TRUE(engine.WaitSignals(sent + 3));  // Capability, Answer, Ready
            const auto settings = sessions.LastSettings();
            EXPECT_EQ(settings.scopeId, c.scopeId);
            // The address goes to the session with its scope text still on it; scopeId comes in
            // addition.
            EXPECT_EQ(settings.localAddress, c.local);
            EXPECT_EQ(settings.role, ShareScreen::RtpV2Role::Receiver);
            EXPECT_EQ(settings.profile, "main");
            EXPECT_EQ(settings.chroma, "420");
            EXPECT_EQ(settings.bitDepth, 8u);
        } else {
            // A scope that is no 32-bit number fails the exchange before any session.
            ASSERT_TRUE(WaitState(RtpV2TransportState::Failed));
            // The Capability and the Failed, with no Answer between them.
            ASSERT_TRUE(engine.WaitSignals(sent + 2));
            EXPECT_EQ(engine.Last().type, RtpV2SignalType::Failed);
            // The id is taken from the Offer before the session is attempted, so the peer can
            // match the Failed to its own exchange.
            EXPECT_EQ(engine.Last().sessionId, 41u);
            EXPECT_EQ(sessions.Requests(), requests);
        }
    }
}

TEST_F(RtpV2TransportTest, SenderExchangeConnectsAndForwardsMedia) {
    ASSERT_TRUE(StartSender());
    EXPECT_EQ(transport->State(), RtpV2TransportState::Connecting);
    // The sender speaks only once spoken to: the Offer waits for the receiver's Capability.
    EXPECT_TRUE(engine.Signals().empty());

    ASSERT_TRUE(transport->HandleSignal(Signal(RtpV2SignalType::Capability, 0)));
    ASSERT_TRUE(engine.WaitSignals(1));
    const auto offer = engine.Last();
    EXPECT_EQ(offer.type, RtpV2SignalType::Offer);
    // 0 stands for no session yet, so an Offer must not carry it; a receiver ignores an Offer with
    // id 0.
    EXPECT_NE(offer.sessionId, 0u);
    EXPECT_EQ(offer.sdp, "fake-offer-sdp");
    const std::uint64_t id = offer.sessionId;
    auto session = sessions.Session(0);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->Settings().role, ShareScreen::RtpV2Role::Sender);
    EXPECT_EQ(session->Settings().remoteAddress, kRemote);

    ASSERT_TRUE(transport->HandleSignal(Signal(RtpV2SignalType::Answer, id, "peer-answer-sdp")));
    ASSERT_TRUE(engine.WaitSignals(2));
    EXPECT_EQ(engine.Last().type, RtpV2SignalType::Ready);
    EXPECT_EQ(engine.Last().sessionId, id);
    EXPECT_EQ(session->AppliedAnswer(), "peer-answer-sdp");
    // Sending its own Ready is not enough. Until the peer's Ready arrives the state stays
    // Connecting and pictures are refused.
    EXPECT_EQ(transport->State(), RtpV2TransportState::Connecting);
    EXPECT_FALSE(transport->SendVideoFrame(ShareScreenCodec::H264, {0, 0, 0, 1, 0x65}, 1));

    ASSERT_TRUE(transport->HandleSignal(Signal(RtpV2SignalType::Ready, id)));
    ASSERT_TRUE(WaitState(RtpV2TransportState::Connected));
    EXPECT_TRUE(transport->IsConnected());
    // On connecting, the sender asks its own engine for a key frame so that the stream can begin
    // with one. The worker does this, so the test waits for it.
    ASSERT_TRUE(WaitUntil([&] { return engine.keyFrameRequests == 1; }));
    EXPECT_EQ(session->MarkPeerReadyCount(), 1);
    // The request went to the engine alone: the sending side has no reason to ask its peer for a
    // picture.
    EXPECT_EQ(session->RequestKeyFrameCount(), 0);

    // Engine to session.
    const Bytes unit = {0, 0, 0, 1, 0x65, 0x88, 0x84};
    EXPECT_TRUE(transport->SendVideoFrame(ShareScreenCodec::H264, unit, 7));
    EXPECT_TRUE(transport->SendCursorState({1, 2}));
    EXPECT_TRUE(transport->SendCursorImage({3, 4, 5}));
    EXPECT_TRUE(transport->RequestKeyFrame());
    // The session is given the unit behind a media frame header, so the test parses it to check
    // the fields and that the unit's bytes are unchanged.
    const auto video = session->SentVideo();
    ASSERT_EQ(video.size(), 1u);
    ShareScreen::MediaFrameHeader header;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    ASSERT_TRUE(ShareScreen::ParseMediaFrame(video[0], header, data, size));
    EXPECT_EQ(header.codec, 1u);
    EXPECT_EQ(header.sequence, 7u);
    EXPECT_EQ(header.width, 2u);
    EXPECT_EQ(header.height, 2u);
    EXPECT_EQ(header.keyFrame, 0u);
    EXPECT_EQ(Bytes(data, data + size), unit);
    const auto wire = session->SentWireMessages();
    ASSERT_EQ(wire.size(), 2u);
    // State and image travel under the same message type; only the droppable flag sets them apart,
    // true for the state and false for the image.
    EXPECT_EQ(wire[0].type, Share::kWireMessageMouseCursor);
    EXPECT_EQ(wire[0].payload, (Bytes{1, 2}));
    EXPECT_TRUE(wire[0].droppable);
    EXPECT_EQ(wire[1].type, Share::kWireMessageMouseCursor);
    EXPECT_EQ(wire[1].payload, (Bytes{3, 4, 5}));
    EXPECT_FALSE(wire[1].droppable);
    EXPECT_EQ(session->RequestKeyFrameCount(), 1);

    // Session to engine; 'SCRI' is dropped.
    session->FireFrame({0, 0, 0, 1, 0x41}, false);
    session->FireWireMessage(Share::kWireMessageMouseCursor, {9});
    session->FireWireMessage(Share::kWireMessageImage, {8});
    session->FireKeyFrameRequest();
    ASSERT_EQ(engine.frames.size(), 1u);
    EXPECT_EQ(engine.frames[0].first, ShareScreenCodec::H264);
    EXPECT_EQ(engine.frames[0].second, (Bytes{0, 0, 0, 1, 0x41}));
    EXPECT_EQ(engine.wire, (std::vector<Bytes>{{9}}));
    // One from connecting and one just fired by the session.
    EXPECT_EQ(engine.keyFrameRequests, 2);

    const std::string idText = std::to_string(id);
    EXPECT_EQ(log.Count("[Pondrell Screen][RTP][Send][TCP] Offer session=" + idText), 1u);
    EXPECT_EQ(log.Count("[Pondrell Screen][RTP][Receive][TCP] Answer session=" + idText), 1u);
    EXPECT_EQ(log.Count("[Pondrell Screen][RTP][Send][TCP] Ready session=" + idText), 1u);
    // The SDP texts used here, such as "fake-offer-sdp" and "peer-answer-sdp", contain "sdp"
    // themselves, so logging either of them would raise this count.
    EXPECT_EQ(log.Count("sdp"), 0u) << "no SDP text in the log";
}

TEST_F(RtpV2TransportTest, ReceiverAnswersWithTheOffersSessionAndConnects) {
    ASSERT_TRUE(StartReceiver(ShareScreenCodec::H265));
    ASSERT_TRUE(engine.WaitSignals(1));
    EXPECT_EQ(engine.Last().type, RtpV2SignalType::Capability);

    ASSERT_TRUE(
        transport->HandleSignal(Signal(RtpV2SignalType::Offer, 77, "peer-offer-sdp", ShareScreenCodec::H265)));
    // Three in all: the Capability from the start, then the Answer and the Ready that the Offer
    // brings about.
    ASSERT_TRUE(engine.WaitSignals(3));
    const auto signals = engine.Signals();
    EXPECT_EQ(signals[1].type, RtpV2SignalType::Answer);
    // The receiver makes up no id of its own; it carries on with the Offer's 77 in every later
    // signal.
    EXPECT_EQ(signals[1].sessionId, 77u);
    EXPECT_EQ(signals[1].sdp, "fake-answer-sdp");
    EXPECT_EQ(signals[1].codec, ShareScreenCodec::H265);
    EXPECT_EQ(signals[2].type, RtpV2SignalType::Ready);
    EXPECT_EQ(signals[2].sessionId, 77u);
    auto session = sessions.Session(0);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->AppliedOffer(), "peer-offer-sdp");
    EXPECT_EQ(session->Settings().codec, ShareScreenCodec::H265);

    ASSERT_TRUE(transport->HandleSignal(Signal(RtpV2SignalType::Ready, 77, {}, ShareScreenCodec::H265)));
    ASSERT_TRUE(WaitState(RtpV2TransportState::Connected));
    ASSERT_TRUE(WaitUntil([&] { return session->RequestKeyFrameCount() == 1; }));  // the PLI
    EXPECT_EQ(session->MarkPeerReadyCount(), 1);
    // The mirror of the sender: a receiver asks its peer through the session and leaves its own
    // engine alone.
    EXPECT_EQ(engine.keyFrameRequests, 0);

    session->FireFrame({0, 0, 0, 1, 0x26, 0x01}, true);
    ASSERT_EQ(engine.frames.size(), 1u);
    EXPECT_EQ(engine.frames[0].first, ShareScreenCodec::H265);
}

// The worker handles a signal under the line scope of the thread that handed it in: what it writes
// for a share that another host began at will passes that share's bounds. A signal handed in
// without a scope has its lines written.
TEST_F(RtpV2TransportTest, TheWorkerWritesASignalsLinesUnderTheLineScopeOfWhoHandedItIn) {
    // Guards leftOut, which the scope's callback may fill on the transport's worker while the test
    // goes on.
    std::mutex mutex;
    std::vector<std::string> leftOut;
    // Runs a receiver's exchange up to its Ready. Each run sends three signals, so the first
    // begins at 0 and the second at 3; the ids 77 and 78 tell their log lines apart.
    const auto exchange = [&](std::uint64_t id, std::size_t signalsBefore) {
        ASSERT_TRUE(StartReceiver());
        ASSERT_TRUE(engine.WaitSignals(signalsBefore + 1));
        ASSERT_TRUE(transport->HandleSignal(Signal(RtpV2SignalType::Offer, id, "peer-offer-sdp")));
        ASSERT_TRUE(engine.WaitSignals(signalsBefore + 3));  // the worker's Answer and Ready
    };
    {
        // With a limit of 0 no line fits, so each one goes to the callback instead of the log. The
        // scope belongs to this thread and ends with the block, so the second exchange runs
        // without it.
        const Logging::LineScope scope(std::make_shared<Logging::LineLimits>(0), [&](const std::string& line) {
            std::lock_guard lock(mutex);
            leftOut.push_back(line);
        });
        // A failed ASSERT inside the lambda only leaves the lambda; this wrapper makes it end the
        // test as well.
        ASSERT_NO_FATAL_FAILURE(exchange(77, 0));
    }
    ASSERT_NO_FATAL_FAILURE(exchange(78, 3));
    for (const char* signal : {"Answer", "Ready"}) {
        const std::string line = std::string("[Pondrell Screen][RTP][Send][TCP] ") + signal + " session=";
        EXPECT_EQ(log.Count(line + "77"), 0u) << signal;
        EXPECT_EQ(log.Count(line + "78"), 1u) << signal;
        std::lock_guard lock(mutex);
        // A line from the scoped exchange must turn up here exactly once: left out of the log, yet
        // neither lost nor handed over twice.
        EXPECT_EQ(std::count_if(leftOut.begin(), leftOut.end(),
                                [&](const std::string& kept) { return kept.find(line + "77") != std::string::npos; }),
                  1)
            << signal;
    }
}

TEST_F(RtpV2TransportTest, SenderIgnoresSignalsThatDoNotFit) {
    // In this test HandleSignal returning true means only that the signal was queued. Whether it
    // fits the exchange is decided later by the worker, which drops it without an answer.
    ASSERT_TRUE(StartSender());
    // None of these creates a session or sends anything.
    ASSERT_TRUE(transport->HandleSignal(Signal(RtpV2SignalType::Offer, 5, "peer-offer-sdp")));
    ASSERT_TRUE(transport->HandleSignal(Signal(RtpV2SignalType::Answer, 5, "peer-answer-sdp")));
    ASSERT_TRUE(transport->HandleSignal(Signal(RtpV2SignalType::Capability, 9)));
    // The first signal that fits. Signals are worked off in order, so once its Offer is out the
    // three before it have been passed over.
    ASSERT_TRUE(transport->HandleSignal(Signal(RtpV2SignalType::Capability, 0)));
    ASSERT_TRUE(engine.WaitSignals(1));
    const std::uint64_t id = engine.Last().sessionId;
    // A second Capability, and Ready or Failed for other sessions.
    ASSERT_TRUE(transport->HandleSignal(Signal(RtpV2SignalType::Capability, 0)));
    ASSERT_TRUE(transport->HandleSignal(Signal(RtpV2SignalType::Ready, id + 1)));
    ASSERT_TRUE(transport->HandleSignal(Signal(RtpV2SignalType::Failed, id + 1)));
    ASSERT_TRUE(transport->HandleSignal(Signal(RtpV2SignalType::Answer, id + 1, "peer-answer-sdp")));
    // The Answer that fits goes last, so the Ready it leads to shows that the worker is done with
    // the stray signals before it.
    ASSERT_TRUE(transport->HandleSignal(Signal(RtpV2SignalType::Answer, id, "peer-answer-sdp")));
    ASSERT_TRUE(engine.WaitSignals(2));

    const auto signals = engine.Signals();
    // Exactly two: the second Capability brought no second Offer, and the strays brought no
    // Failed.
    ASSERT_EQ(signals.size(), 2u);
    EXPECT_EQ(signals[0].type, RtpV2SignalType::Offer);
    EXPECT_EQ(signals[1].type, RtpV2SignalType::Ready);
    EXPECT_EQ(sessions.Requests(), 1u);
    // The Ready and the Failed for id + 1 changed nothing, and the peer's real Ready has not been
    // sent.
    EXPECT_EQ(transport->State(), RtpV2TransportState::Connecting);
}

TEST_F(RtpV2TransportTest, ReceiverIgnoresSignalsThatDoNotFit) {
    ASSERT_TRUE(StartReceiver());
    // Before any offer the receiver's session id is 0: a Failed for the sender's id
    // leaves it Connecting.
    ASSERT_TRUE(transport->HandleSignal(Signal(RtpV2SignalType::Answer, 5, "peer-answer-sdp")));
    ASSERT_TRUE(transport->HandleSignal(Signal(RtpV2SignalType::Ready, 5)));
    ASSERT_TRUE(transport->HandleSignal(Signal(RtpV2SignalType::Failed, 5)));
    ASSERT_TRUE(transport->HandleSignal(Signal(RtpV2SignalType::Capability, 0)));
    // An Offer with id 0 is passed over, so the exchange is still open for the one with id 6.
    ASSERT_TRUE(transport->HandleSignal(Signal(RtpV2SignalType::Offer, 0, "peer-offer-sdp")));
    ASSERT_TRUE(transport->HandleSignal(Signal(RtpV2SignalType::Offer, 6, "peer-offer-sdp")));
    ASSERT_TRUE(engine.WaitSignals(3));
    // The session for id 6 exists by now, so an Offer with another id neither replaces it nor gets
    // an Answer.
    ASSERT_TRUE(transport->HandleSignal(Signal(RtpV2SignalType::Offer, 8, "other-offer-sdp")));
    ASSERT_TRUE(transport->HandleSignal(Signal(RtpV2SignalType::Answer, 6, "peer-answer-sdp")));
    ASSERT_TRUE(transport->HandleSignal(Signal(RtpV2SignalType::Ready, 6)));
    // The fitting Ready comes after the strays, so reaching Connected shows that they have all
    // been dealt with.
    ASSERT_TRUE(WaitState(RtpV2TransportState::Connected));

    const auto signals = engine.Signals();
    ASSERT_EQ(signals.size(), 3u);
    EXPECT_EQ(signals[0].type, RtpV2SignalType::Capability);
    EXPECT_EQ(signals[1].type, RtpV2SignalType::Answer);
    EXPECT_EQ(signals[2].type, RtpV2SignalType::Ready);
    EXPECT_EQ(sessions.Requests(), 1u);
    EXPECT_EQ(sessions.Session(0)->AppliedOffer(), "peer-offer-sdp");
    // An Answer is meant for a sender; even with the right id, 6, a receiver must not apply it to
    // its session.
    EXPECT_EQ(sessions.Session(0)->AppliedAnswer(), "");
}

TEST_F(RtpV2TransportTest, RefusesSignalsByStateCodecAndQueueDepth) {
    // Refusals are decided inside HandleSignal, before queueing, so the return value and the log
    // line can be checked at once without waiting for the worker.
    EXPECT_FALSE(transport->HandleSignal(Signal(RtpV2SignalType::Capability, 0)));
    EXPECT_EQ(log.Count("signaling rejected reason=transport-idle type=Capability codec=1 session=0 state=Idle "
                        "queueDepth=0"),
              1u);

    FakeSessionScript script;
    // Makes the worker stop inside the session's offer step, so that nothing leaves the queue
    // while the test fills it.
    script.holdCreateOffer = true;
    sessions.SetScript(script);
    ASSERT_TRUE(StartSender());
    EXPECT_FALSE(transport->HandleSignal(Signal(RtpV2SignalType::Capability, 0, {}, ShareScreenCodec::H265)));
    EXPECT_EQ(log.Count("signaling rejected reason=codec-mismatch type=Capability codec=2 session=0 "
                        "state=Connecting queueDepth=0"),
              1u);

    // The worker is held inside the offer while 32 more signals wait.
    ASSERT_TRUE(transport->HandleSignal(Signal(RtpV2SignalType::Capability, 0)));
    ASSERT_TRUE(sessions.WaitCount(1));
    auto session = sessions.Session(0);
    // The Capability has to be out of the queue and in the worker's hands before the filling
    // starts; otherwise it would take one of the 32 places.
    ASSERT_TRUE(session->WaitHeld());
    // The ids from 1000 to 1031 are not meant to match the session, so the worker can drop these
    // signals once it is released.
    for (std::uint64_t i = 0; i < 32; ++i)
        EXPECT_TRUE(transport->HandleSignal(Signal(RtpV2SignalType::Ready, 1000 + i))) << i;
    // The 33rd signal is refused, and the line shows the depth it met, 32. Refusing it does not
    // end the exchange: the Offer still goes out after the release.
    EXPECT_FALSE(transport->HandleSignal(Signal(RtpV2SignalType::Ready, 2000)));
    EXPECT_EQ(log.Count("[Pondrell Screen][RTP][Receive][TCP] signaling rejected reason=signaling-queue-full "
                        "type=Ready codec=1 session=2000 state=Connecting queueDepth=32"),
              1u);
    session->Release();
    ASSERT_TRUE(engine.WaitSignals(1));
    EXPECT_EQ(engine.Last().type, RtpV2SignalType::Offer);
    // Once the worker has drained the queue, signals are taken again.
    ASSERT_TRUE(WaitUntil([&] { return transport->HandleSignal(Signal(RtpV2SignalType::Ready, 3000)); }));

    // ReportFailure sets the state before it returns, hence no wait. From then on signals are
    // refused as transport-failed until a new start.
    transport->ReportFailure();
    ASSERT_EQ(transport->State(), RtpV2TransportState::Failed);
    EXPECT_FALSE(transport->HandleSignal(Signal(RtpV2SignalType::Ready, 1)));
    EXPECT_EQ(log.Count("signaling rejected reason=transport-failed type=Ready codec=1 session=1 state=Failed"), 1u);
}

// Every failure of the sender's own exchange: state Failed, the peer told, nothing
// usable, and a new start works again.
TEST_F(RtpV2TransportTest, SenderExchangeFailuresNotifyThePeerAndAllowARestart) {
    struct Case {
        const char* name;
        std::function<void(FakeSessionScript&)> script;
        // The engine refuses the Offer but still records it, and the Failed after it.
        bool refuseOfferSend;
        // The exchange gets past its Offer, so the test has to send an Answer to reach the failing
        // step.
        bool reachesAnswer;
    };
    const Case cases[] = {
        {"no offer", [](FakeSessionScript& s) { s.offer.clear(); }, false, false},
        {"session not initialized", [](FakeSessionScript& s) { s.initialized = false; }, false, false},
        {"no session made", [](FakeSessionScript& s) { s.made = false; }, false, false},
        {"offer not sent", [](FakeSessionScript&) {}, true, false},
        {"answer not applied", [](FakeSessionScript& s) { s.applyAnswer = false; }, false, true},
        {"never connected", [](FakeSessionScript& s) { s.waitConnected = false; }, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSessionScript script;
        c.script(script);
        sessions.SetScript(script);
        engine.accept = !c.refuseOfferSend;
        const std::size_t sent = engine.Signals().size();
        // The case with no session made leaves this count as it is, so the check on closing
        // further down is skipped for it.
        const std::size_t made = sessions.Count();
        log.Clear();

        ASSERT_TRUE(StartSender());
        ASSERT_TRUE(transport->HandleSignal(Signal(RtpV2SignalType::Capability, 0)));
        // With 4 signals sent before, an exchange that fails before its Offer ends at 5, the
        // Failed alone. One whose Offer was refused, or that fails after the Answer, ends at 6,
        // with the Offer and the Failed.
        std::size_t expected = sent + 1;  // Offer or Failed
        if (c.refuseOfferSend) expected = sent + 2;
        if (c.reachesAnswer) {
            ASSERT_TRUE(engine.WaitSignals(sent + 1));
            ASSERT_TRUE(transport->HandleSignal(Signal(RtpV2SignalType::Answer, engine.Last().sessionId, "a")));
            expected = sent + 2;
        }
        ASSERT_TRUE(WaitState(RtpV2TransportState::Failed));
        ASSERT_TRUE(engine.WaitSignals(expected));
        const auto last = engine.Last();
        EXPECT_EQ(last.type, RtpV2SignalType::Failed);
        // The sender has its id before it tries to make a session, so even a start that never sent
        // an Offer reports a real one.
        EXPECT_NE(last.sessionId, 0u);
        // Exactly the expected count: a failure is told to the peer once, not again at each step
        // of the clean-up.
        EXPECT_EQ(engine.Signals().size(), expected);
        // Waited for on its own, since the line may be written after the state has changed.
        EXPECT_TRUE(WaitUntil([&] { return log.Count(kFailedLine) == 1; }));
        EXPECT_FALSE(transport->IsConnected());
        EXPECT_FALSE(transport->SendVideoFrame(ShareScreenCodec::H264, {0, 0, 0, 1, 0x65}, 1));
        EXPECT_FALSE(transport->SendCursorState({1}));
        EXPECT_FALSE(transport->RequestKeyFrame());
        // Where a session was made, failing must also close it, or it would outlive its exchange.
        if (sessions.Count() > made) {
            EXPECT_GE(sessions.Session(made)->CloseCount(), 1);
        }
    }

    // Back to the default script and an accepting engine, so that the restart from Failed tests
    // the transport and not the last case's script.
    sessions.SetScript({});
    engine.accept = true;
    ConnectSender();
    EXPECT_TRUE(transport->IsConnected());
}

TEST_F(RtpV2TransportTest, ConnectedTransportFailsOnPeerFailureLossOrReport) {
    struct Case {
        const char* name;
        std::function<void(RtpV2Transport&, FakeRtpV2Session&, std::uint64_t id)> cause;
        // Only a failure that begins on this side is sent on. Answering the peer's own Failed, or
        // a session that has already closed, would tell it nothing new.
        bool peerTold;
    };
    const Case cases[] = {
        {"peer's Failed",
         [](RtpV2Transport& t, FakeRtpV2Session&, std::uint64_t id) {
             EXPECT_TRUE(t.HandleSignal(Signal(RtpV2SignalType::Failed, id)));
         },
         false},
        {"session closed twice",
         [](RtpV2Transport&, FakeRtpV2Session& s, std::uint64_t) {
             s.FireClosed();
             // The second report meets an exchange that has already failed, and must neither send
             // a signal nor bring the transport out of Failed.
             s.FireClosed();
         },
         false},
        {"engine gives up", [](RtpV2Transport& t, FakeRtpV2Session&, std::uint64_t) { t.ReportFailure(); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // From the second round on this also connects straight from Failed, without a Close in
        // between.
        const std::uint64_t id = ConnectSender();
        // Each round adds a session, so the one in use is the factory's last.
        auto session = sessions.Session(sessions.Count() - 1);
        const std::size_t sent = engine.Signals().size();
        log.Clear();

        c.cause(*transport, *session, id);
        ASSERT_TRUE(WaitState(RtpV2TransportState::Failed));
        ASSERT_TRUE(WaitUntil([&] { return log.Count(kFailedLine) >= 1; }));
        EXPECT_EQ(session->CloseCount() >= 1, true);
        EXPECT_FALSE(transport->SendVideoFrame(ShareScreenCodec::H264, {0, 0, 0, 1, 0x65}, 1));
        const auto signals = engine.Signals();
        ASSERT_EQ(signals.size(), sent + (c.peerTold ? 1u : 0u));
        if (c.peerTold) {
            EXPECT_EQ(signals.back().type, RtpV2SignalType::Failed);
            EXPECT_EQ(signals.back().sessionId, id);
        }
    }

    transport->Close();
    EXPECT_EQ(transport->State(), RtpV2TransportState::Idle);
    const std::size_t sent = engine.Signals().size();
    // With no exchange running there is nothing to fail: the state stays Idle and the peer hears
    // nothing.
    transport->ReportFailure();
    EXPECT_EQ(transport->State(), RtpV2TransportState::Idle);
    EXPECT_EQ(engine.Signals().size(), sent);
}

TEST_F(RtpV2TransportTest, OlderGenerationsAreInert) {
    ConnectSender();
    // Kept past the Close so that the test can fire its callbacks after a newer session has taken
    // over.
    auto old = sessions.Session(0);
    transport->Close();
    EXPECT_EQ(transport->State(), RtpV2TransportState::Idle);
    EXPECT_EQ(old->CloseCount(), 1);

    ConnectSender();
    auto current = sessions.Session(1);
    const int keyFrames = engine.keyFrameRequests;
    // Late calls from the first session. Its callbacks still exist, but they belong to an ended
    // exchange, so they must neither fail the new one nor reach the engine.
    old->FireClosed();
    old->FireFrame({0, 0, 0, 1, 0x65}, true);
    old->FireWireMessage(Share::kWireMessageMouseCursor, {1});
    old->FireKeyFrameRequest();
    EXPECT_EQ(transport->State(), RtpV2TransportState::Connected);
    EXPECT_TRUE(engine.frames.empty());
    EXPECT_TRUE(engine.wire.empty());
    EXPECT_EQ(engine.keyFrameRequests, keyFrames);
    // A late close from the old session must not close the one now in use.
    EXPECT_EQ(current->CloseCount(), 0);
}

TEST_F(RtpV2TransportTest, StopEndsAWorkerWaitingInsideTheSession) {
    FakeSessionScript script;
    // Holds the worker in the wait for the connection, which comes after the Answer is applied and
    // before the transport's own Ready.
    script.holdWaitConnected = true;
    sessions.SetScript(script);
    ASSERT_TRUE(StartSender());
    ASSERT_TRUE(transport->HandleSignal(Signal(RtpV2SignalType::Capability, 0)));
    ASSERT_TRUE(engine.WaitSignals(1));
    ASSERT_TRUE(transport->HandleSignal(Signal(RtpV2SignalType::Answer, engine.Last().sessionId, "a")));
    auto session = sessions.Session(0);
    // Makes sure that the worker really is inside the wait; a Stop before that would not test the
    // wake-up.
    ASSERT_TRUE(session->WaitHeld());

    // Closing the session ends its wait; the stale exchange then sends nothing.
    transport->Stop();
    EXPECT_EQ(transport->State(), RtpV2TransportState::Idle);
    EXPECT_EQ(session->CloseCount(), 1);
    // Only the Offer: the interrupted exchange sends neither a Ready nor a Failed.
    EXPECT_EQ(engine.Signals().size(), 1u);
    // Stop is final. After Close a transport can start again; after Stop it refuses both a start
    // and signals.
    EXPECT_FALSE(StartSender());
    EXPECT_FALSE(transport->HandleSignal(Signal(RtpV2SignalType::Capability, 0)));
}

}  // namespace
