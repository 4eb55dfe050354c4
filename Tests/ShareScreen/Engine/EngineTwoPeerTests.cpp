#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "Logging/Logger.h"
#include "Network/Packet/PacketHeader.h"
#include "Support/Engine/EnginePipe.h"
#include "ReceiverTestPictures.h"
#include "Support/Rtp/LinkedRtpV2Sessions.h"
#include "ShareScreenEngineFixture.h"

namespace ShareScreen::EngineTest {
namespace {

using K = ScreenCommandKind;
constexpr auto kScreenCommandPacket = static_cast<std::uint32_t>(Network::PacketType::ScreenCommand);
constexpr auto kImageFramePacket = static_cast<std::uint32_t>(Network::PacketType::ImageFrame);

// Gives both engines their RTC addresses and starts a negotiated 1280x720 Mirror from the sender.
bool StartNegotiatedMirrorSender(EngineUnderTest& sender, EngineUnderTest& receiver) {
    sender.engine->SetRtcAddresses("2001:db8::1", "2001:db8::2");
    receiver.engine->SetRtcAddresses("2001:db8::2", "2001:db8::1");
    ShareScreenConfig config;
    config.width = 1280;
    config.height = 720;
    config.negotiated = true;
    return sender.engine->StartMirrorSender(config, nullptr);
}

// Two engines joined by the pipe: `sender` shares its screen with `receiver`.
class TwoEngines : public ::testing::Test {
protected:
    // One monitor pass and what it sent: the monitor must be asleep before the clock moves
    // (a thread that starts its sleep after the move would sleep from the new time and skip
    // the pass), and the peers must have handled every packet before the next step, else a
    // loaded machine lets the clock outrun a Ping or its Pong.
    static void Pass(EngineUnderTest& engine, const TestSupport::EnginePipe& joined) {
        ASSERT_TRUE(engine.clock->WaitForSleepers(1));
        engine.clock->Advance(std::chrono::milliseconds(100));
        ASSERT_TRUE(engine.clock->WaitForSleepers(1));
        ASSERT_TRUE(joined.WaitIdle());
    }
    // Moves both clocks in monitor steps and lets every pass made due run.
    void Advance(std::chrono::milliseconds total) {
        for (std::chrono::milliseconds done{0}; done < total; done += std::chrono::milliseconds(100)) {
            Pass(sender, pipe);
            Pass(receiver, pipe);
        }
    }
    std::vector<ScreenCommand> Delivered(const std::shared_ptr<TestSupport::PipeLane>& lane) {
        std::vector<ScreenCommand> commands;
        for (const TestSupport::PipePacket& packet : lane->Delivered()) {
            ScreenCommand command;
            if (packet.type == kScreenCommandPacket && ParseScreenCommand(packet.payload, command)) {
                commands.push_back(command);
            }
        }
        return commands;
    }
    std::size_t CountDelivered(const std::shared_ptr<TestSupport::PipeLane>& lane, K kind) {
        std::size_t count = 0;
        for (const ScreenCommand& command : Delivered(lane)) count += command.kind == kind ? 1 : 0;
        return count;
    }
    // Monitor steps until `done` holds, at most `limit`; the peers' threads run meanwhile, so
    // a deadline is checked to the step rather than to the millisecond.
    bool AdvanceUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        for (std::chrono::milliseconds spent{0}; spent < limit; spent += std::chrono::milliseconds(100)) {
            if (done()) return true;
            Advance(std::chrono::milliseconds(100));
        }
        return done();
    }
    std::function<bool()> Logged(const std::string& text) {
        return [this, text] { return log.Count(text) > 0; };
    }
    // Waits until `count` commands of the kind were delivered on the lane; false after 10 s.
    bool WaitForCommand(const std::shared_ptr<TestSupport::PipeLane>& lane, K kind, std::size_t count = 1) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (CountDelivered(lane, kind) < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            lane->WaitDelivered(kScreenCommandPacket, lane->CountDelivered(kScreenCommandPacket) + 1, left);
        }
        return true;
    }
    // The older, non-negotiated start. Without RTC addresses the sender cannot start RTP V2
    // and waits for the TCP media connection only; with them its fake RTP V2 sessions never
    // connect, or connect without carrying media.
    void StartLegacyMirror(bool withRtp = false, bool rtpConnects = false) {
        RtpTest::FakeSessionScript script;
        script.holdWaitConnected = !rtpConnects;
        sender.sessions.SetScript(script);
        receiver.sessions.SetScript(script);
        if (withRtp) {
            sender.engine->SetRtcAddresses("2001:db8::1", "2001:db8::2");
            receiver.engine->SetRtcAddresses("2001:db8::2", "2001:db8::1");
        }
        ShareScreenConfig config;
        config.width = 1280;
        config.height = 720;
        ASSERT_TRUE(sender.engine->StartMirrorSender(config, nullptr));
        ASSERT_TRUE(log.WaitFor("StartReceiver started"));
        ASSERT_TRUE(receiver.engine->IsReceiving());
        // Its last exchange before the clock moves: the sender's answers postpone its Ping.
        ASSERT_TRUE(log.WaitFor("time synchronization completed"));
        ASSERT_TRUE(pipe.WaitIdle());
        if (withRtp && rtpConnects) WaitForRtpConnected();
    }

    // The transports' workers exchange the RTP V2 signals in their own time, not the clock's.
    void WaitForRtpConnected() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!sender.Impl().rtpTransport.IsConnected() || !receiver.Impl().rtpTransport.IsConnected()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "RTP V2 did not connect";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(pipe.WaitIdle());
    }
    // A negotiated Mirror that chose RTP V2: the receiver is up. The fake RTP V2 sessions
    // connect, or never do; they carry no media.
    void StartNegotiatedMirror(bool rtpConnects) {
        RtpTest::FakeSessionScript script;
        script.holdWaitConnected = !rtpConnects;
        sender.sessions.SetScript(script);
        receiver.sessions.SetScript(script);
        ASSERT_TRUE(StartNegotiatedMirrorSender(sender, receiver));
        ASSERT_TRUE(log.WaitFor("StartReceiver started"));
        ASSERT_TRUE(receiver.engine->IsReceiving());
        ASSERT_TRUE(log.WaitFor("time synchronization completed"));
        ASSERT_TRUE(pipe.WaitIdle());
        const std::vector<ScreenCommand> sent = Delivered(pipe.aToB.control);
        const auto start = std::find_if(sent.begin(), sent.end(), [](const ScreenCommand& c) { return c.kind == K::StartClient; });
        ASSERT_NE(start, sent.end());
        ASSERT_EQ(start->flags & 0x70u, 0x70u) << "a negotiated Start Client with RTP V2";
        if (rtpConnects) WaitForRtpConnected();
    }

    // The sender's RTP V2 session closes as on a failed ICE check, or as when the receiver
    // closes it; waits until its transport took that (its worker does, in its own time).
    void FailSendersRtpV2(bool closedByPeer = false) {
        ASSERT_GE(sender.sessions.Count(), 1u);
        sender.sessions.Session(sender.sessions.Count() - 1)->FireClosed(closedByPeer);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (sender.Impl().rtpTransport.State() != RtpV2TransportState::Failed) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the transport did not fail";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    void TearDown() override {
        if (!HasFailure()) return;
        for (const std::string& line : log.Lines()) std::fprintf(stderr, "%s", line.c_str());
    }

    TestSupport::LogCapture log;
    EngineUnderTest sender;
    EngineUnderTest receiver;
    TestSupport::EnginePipe pipe{*sender.engine, *receiver.engine};
};

TEST_F(TwoEngines, APausedSenderPingsAndAnUnansweredPingDisconnectsOutsideTheEnginesLock) {
    StartLegacyMirror();
    std::atomic<int> disconnects{0};
    // A handler that calls the engine, as the share manager's does: it waits for the
    // engine's lock, which the monitor lets go of before it waits for the handler.
    sender.engine->SetDisconnectHandler([&] {
        sender.engine->StopSender();
        EXPECT_FALSE(sender.engine->IsSending());
        disconnects.fetch_add(1);
    });
    const std::size_t pingsBefore = CountDelivered(pipe.aToB.control, K::Ping);
    ASSERT_TRUE(AdvanceUntil([&] { return CountDelivered(pipe.aToB.control, K::Ping) > pingsBefore; },
                             std::chrono::milliseconds(1200)));
    ASSERT_TRUE(WaitForCommand(pipe.bToA.control, K::Pong));

    pipe.bToA.control->Cut();
    Advance(std::chrono::milliseconds(6200));
    ASSERT_TRUE(log.WaitFor("heartbeat disconnect triggered reason=PONG timeout (5000 ms)"));
    EXPECT_EQ(disconnects.load(), 1);
    EXPECT_FALSE(sender.engine->IsSending());
    EXPECT_FALSE(sender.components->keepAwake->Active());
}

// The receiver's answers stop coming while every picture still leaves (a kernel takes
// pictures long after the peer stopped reading): the Ping goes out 1000 ms after the
// receiver's last packet all the same, and the share ends 5000 ms after it.
TEST_F(TwoEngines, PicturesThatLeaveKeepNoShareWhoseReceiverStoppedAnswering) {
    StartLegacyMirror();
    const auto lastAnswer = sender.clock->Now();
    sender.engine->SetMediaConnectionReady(true);
    ASSERT_TRUE(AdvanceUntil(Logged("media transport selected=TCP (Media Ready confirmed)"),
                             std::chrono::milliseconds(400)));
    pipe.bToA.control->Drop(true);
    const auto ended = Logged("heartbeat disconnect triggered reason=PONG timeout (5000 ms)");
    std::size_t pictures = pipe.aToB.media->CountDelivered(kImageFramePacket);
    while (!ended() && sender.clock->Now() - lastAnswer < std::chrono::milliseconds(7000)) {
        ASSERT_TRUE(sender.components->capture->DeliverFrame());
        ASSERT_TRUE(pipe.aToB.media->WaitDelivered(kImageFramePacket, ++pictures));
        Advance(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(ended()) << "the share went on while its pictures left";
    EXPECT_EQ(sender.clock->Now() - lastAnswer, std::chrono::milliseconds(6000));
    EXPECT_EQ(CountDelivered(pipe.aToB.control, K::Ping), 1u);
    EXPECT_FALSE(sender.engine->IsSending());
}

// A picture's send blocks, as on a Media connection whose peer stopped reading and whose
// buffer is full, until the connection closes. The heartbeat's failure closes the
// connections beside the stop, which therefore never waits out the send's time-out.
TEST_F(TwoEngines, AHeartbeatFailureClosesTheConnectionsWhileASendStillBlocks) {
    StartLegacyMirror();
    // Shared with the engine's threads, which may outlive a failed test's body.
    struct Connection {
        std::mutex mutex;
        std::condition_variable changed;
        bool blocked = false;
        bool closed = false;
        bool sendEndedByClose = false;
    };
    const auto media = std::make_shared<Connection>();
    sender.engine->SetMediaSender([media](std::uint32_t, const std::vector<std::uint8_t>&) {
        std::unique_lock lock(media->mutex);
        media->blocked = true;
        media->changed.notify_all();
        // The real connection's send gives up after 2 s; this one on the close, or long
        // after the test failed.
        media->sendEndedByClose =
            media->changed.wait_for(lock, std::chrono::seconds(30), [&] { return media->closed; });
        return false;
    });
    sender.engine->SetDisconnectHandler([media] {
        std::lock_guard lock(media->mutex);
        media->closed = true;
        media->changed.notify_all();
    });
    sender.engine->SetMediaConnectionReady(true);
    ASSERT_TRUE(AdvanceUntil(Logged("media transport selected=TCP (Media Ready confirmed)"),
                             std::chrono::milliseconds(400)));
    ASSERT_TRUE(sender.components->capture->DeliverFrame());
    {
        std::unique_lock lock(media->mutex);
        ASSERT_TRUE(media->changed.wait_for(lock, std::chrono::seconds(10), [&] { return media->blocked; }));
    }
    pipe.bToA.control->Drop(true);
    ASSERT_TRUE(AdvanceUntil(Logged("heartbeat disconnect triggered reason=PONG timeout (5000 ms)"),
                             std::chrono::milliseconds(6200)));
    ASSERT_TRUE(log.WaitFor("StopSender requestId=0"));
    std::lock_guard lock(media->mutex);
    EXPECT_TRUE(media->sendEndedByClose);
    EXPECT_FALSE(sender.engine->IsSending());
}

TEST_F(TwoEngines, ASilentReceiverEndsWithTheActivityTimeOut) {
    StartLegacyMirror();
    pipe.aToB.control->Cut();
    Advance(std::chrono::milliseconds(5100));
    ASSERT_TRUE(log.WaitFor(
        "heartbeat disconnect triggered reason=receiver activity timeout: no video/cursor/PING (5000 ms)"));
    EXPECT_FALSE(receiver.engine->IsReceiving());
    EXPECT_FALSE(receiver.components->keepAwake->Active());
}

TEST_F(TwoEngines, RefusedSendsEndTheSessionWithPingAndPongFailures) {
    StartLegacyMirror();
    pipe.aToB.control->Refuse(true);
    EXPECT_TRUE(AdvanceUntil(Logged("heartbeat disconnect triggered reason=PING send failed"),
                             std::chrono::milliseconds(1200)));
    EXPECT_FALSE(sender.engine->IsSending());

    EngineUnderTest pinger;
    EngineUnderTest answerer;
    TestSupport::EnginePipe pair(*pinger.engine, *answerer.engine);
    answerer.engine->StartHeartbeat(false);
    pair.bToA.control->Refuse(true);
    ASSERT_TRUE(pinger.Impl().SendCommand(K::Ping, 0, 0, 0, 0, 3));
    ASSERT_TRUE(pair.aToB.control->WaitDelivered(kScreenCommandPacket, 1));
    Pass(answerer, pair);
    EXPECT_TRUE(log.WaitFor("heartbeat disconnect triggered reason=PONG send failed"));
}

TEST_F(TwoEngines, OnlyTheFirstQueuedReasonIsCarriedOutAndTheSenderIsAskedToStop) {
    StartLegacyMirror();
    receiver.engine->QueueReceiverStop("first reason");
    receiver.engine->QueueReceiverStop("second reason");
    Advance(std::chrono::milliseconds(100));
    EXPECT_EQ(log.Count("receiver graceful stop reason=\"first reason\""), 1u);
    EXPECT_EQ(log.Count("second reason"), 0u);
    EXPECT_FALSE(receiver.engine->IsReceiving());
    ASSERT_TRUE(log.WaitFor("StopSender requestId=0"));
    EXPECT_TRUE(WaitForCommand(pipe.bToA.control, K::RequestStopServer));
}

// A peer that hangs up closes its Media connection before its Request Stop Server is read: the
// stop that the close queued belongs to the share that the request then ends, not to the next.
TEST_F(TwoEngines, AStopQueuedForAnEndedShareLeavesTheNextShareRunning) {
    StartLegacyMirror();
    sender.engine->QueueReceiverStop("active socket closed");
    sender.engine->StopSender();
    ASSERT_TRUE(pipe.WaitIdle());
    ASSERT_FALSE(receiver.engine->IsReceiving());
    log.Clear();
    StartLegacyMirror();
    Advance(std::chrono::milliseconds(300));
    EXPECT_EQ(log.Count("receiver graceful stop"), 0u);
    EXPECT_TRUE(sender.engine->IsSending());
    EXPECT_TRUE(receiver.engine->IsReceiving());
}

TEST_F(TwoEngines, ClosingTheWindowStopsTheReceiverOnTheNextPass) {
    StartLegacyMirror();
    receiver.components->window->CloseByUser();
    Advance(std::chrono::milliseconds(100));
    EXPECT_EQ(log.Count("receiver graceful stop reason=\"receiver window closed\""), 1u);
    EXPECT_FALSE(receiver.engine->IsReceiving());
    ASSERT_TRUE(log.WaitFor("StopSender requestId=0"));
    EXPECT_FALSE(sender.engine->IsSending());
}

TEST_F(TwoEngines, OlderPathFallsBackToTcpWhenTheMediaConnectionIsReady) {
    StartLegacyMirror(true);
    sender.engine->SetMediaConnectionReady(true);
    Advance(std::chrono::milliseconds(9900));
    EXPECT_EQ(log.Count("media transport selected="), 0u);
    EXPECT_TRUE(AdvanceUntil(
        Logged("media transport selected=TCP (Media Ready confirmed); enabling image and cursor transmission"),
        std::chrono::milliseconds(400)));
    Advance(std::chrono::milliseconds(1000));
    EXPECT_EQ(log.Count("RTP V2 unavailable/timeout; continuing on legacy TCP media"), 1u);
    EXPECT_TRUE(WaitForCommand(pipe.bToA.control, K::RequestKeyFrame));
}

// The receiver ends the share and closes its RTP V2 session before its request to stop arrives:
// the sender stops as at the end of a share, telling of no failure.
TEST_F(TwoEngines, ASessionThePeerClosedEndsTheSenderAsAnEndNotAFailure) {
    StartNegotiatedMirror(true);
    ASSERT_TRUE(sender.engine->IsSending());
    ASSERT_TRUE(AdvanceUntil(Logged("media transport selected=RTP/SRTP V2"), std::chrono::milliseconds(400)));
    log.Clear();
    FailSendersRtpV2(true);
    EXPECT_TRUE(log.WaitFor("V2 session closed by the peer"));
    ASSERT_TRUE(AdvanceUntil(Logged("sender media transport ended: the peer closed RTP V2; stopping"),
                             std::chrono::milliseconds(400)));
    EXPECT_FALSE(sender.engine->IsSending());
    EXPECT_EQ(log.Count("V2 negotiation/media failed"), 0u);
    EXPECT_EQ(log.Count("sender media transport lost"), 0u);
    EXPECT_EQ(log.Count("[Send][TCP] Failed"), 0u) << "the peer is not told of a failure";
}

TEST_F(TwoEngines, RequiredRtpV2ThatNeverConnectsStopsTheReceiverAfterTenSecondsWithoutAPicture) {
    StartNegotiatedMirror(false);
    ASSERT_TRUE(sender.engine->IsSending());
    const std::string queued = "receiver stop queued reason=\"negotiated RTP V2 transport unavailable\"";
    for (int second = 0; second < 9; ++second) {
        sender.components->capture->DeliverFrame();
        Advance(std::chrono::milliseconds(1000));
    }
    Advance(std::chrono::milliseconds(900));
    EXPECT_EQ(log.Count(queued), 0u);
    EXPECT_TRUE(receiver.engine->IsReceiving());
    ASSERT_TRUE(AdvanceUntil(Logged(queued), std::chrono::milliseconds(400)));
    EXPECT_EQ(log.Count("receiver graceful stop reason=\"negotiated RTP V2 transport unavailable\""), 1u);
    EXPECT_FALSE(receiver.engine->IsReceiving());
    EXPECT_TRUE(WaitForCommand(pipe.bToA.control, K::RequestStopServer));
    EXPECT_FALSE(sender.engine->IsSending());
    EXPECT_EQ(log.Count("media transport selected="), 0u);
    EXPECT_TRUE(pipe.aToB.media->Delivered().empty());
    for (std::size_t i = 0; i < sender.sessions.Count(); ++i) EXPECT_TRUE(sender.sessions.Session(i)->SentVideo().empty());
}

TEST_F(TwoEngines, ARtpPictureStampedAfterTheMonitorsNowLeavesARequiredRtpV2SessionRunning) {
    StartNegotiatedMirror(true);
    ASSERT_TRUE(receiver.clock->WaitForSleepers(1));
    // A picture that arrives while a monitor pass runs stamps a time after that pass's now.
    receiver.Impl().lastRtpVideoMs.store(MillisecondsSinceEpoch(receiver.clock->Now()) + 1);
    receiver.Impl().MonitorPass();
    EXPECT_EQ(log.Count("receiver stop queued"), 0u);
    EXPECT_EQ(log.Count("negotiated RTP V2 transport unavailable"), 0u);
    EXPECT_TRUE(receiver.engine->IsReceiving());
    EXPECT_TRUE(sender.engine->IsSending());
}

TEST_F(TwoEngines, OlderPathWindowSizeReportReconfiguresTheSenderAndTheCursorKeepsFollowing) {
    StartLegacyMirror();
    sender.engine->SetMediaConnectionReady(true);
    ASSERT_TRUE(AdvanceUntil(Logged("media transport selected=TCP (Media Ready confirmed)"),
                             std::chrono::milliseconds(400)));
    TestSupport::HeadlessRenderWindow& window = *receiver.components->window;
    ASSERT_TRUE(sender.components->capture->DeliverFrame());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(sender.components->capture->DeliverCursorState(0.1f * i, 0.5f, true));
    ASSERT_TRUE(window.WaitPictures(1));
    ASSERT_TRUE(pipe.WaitIdle());
    std::size_t cursorsBefore = 0;
    {
        std::lock_guard lock(window.mutex);
        ASSERT_EQ(window.pictures.back().width, 1280u);
        cursorsBefore = window.cursorStates.size();
    }
    ASSERT_EQ(cursorsBefore, 3u);

    ASSERT_TRUE(window.ReportFrameSize(960, 540));
    ASSERT_TRUE(pipe.WaitIdle());
    EXPECT_EQ(log.Count("FrameSize sent contentPixels=960x540 requestId=0"), 1u);
    EXPECT_EQ(log.Count("FrameSize reconfigure completed output=960x540"), 1u);
    // The restarted capture numbers its cursor states from 1 again.
    ASSERT_TRUE(sender.components->capture->DeliverFrame());
    ASSERT_TRUE(sender.components->capture->DeliverCursorState(0.75f, 0.25f, true));
    ASSERT_TRUE(window.WaitPictures(2));
    ASSERT_TRUE(pipe.WaitIdle());
    std::lock_guard lock(window.mutex);
    EXPECT_EQ(window.pictures.back().width, 960u);
    EXPECT_EQ(window.pictures.back().height, 540u);
    ASSERT_EQ(window.cursorStates.size(), cursorsBefore + 1);
    EXPECT_EQ(window.cursorStates.back().sequence, 1u);
    EXPECT_FLOAT_EQ(window.cursorStates.back().x, 0.75f);
}

// The sender's RTP V2 session is lost (its ICE failed) while the share runs on it.
TEST_F(TwoEngines, ASenderWhoseRtpV2FailsWithoutTcpFallbackEndsTheShareOnBothSidesAtOnce) {
    StartNegotiatedMirror(true);
    ASSERT_TRUE(AdvanceUntil(Logged("media transport selected=RTP/SRTP V2"), std::chrono::milliseconds(400)));
    FailSendersRtpV2();
    // The first pass ends the share; the receiver takes the failure and the Stop Client at once.
    ASSERT_TRUE(AdvanceUntil([&] { return !sender.engine->IsSending() && !receiver.engine->IsReceiving(); },
                             std::chrono::milliseconds(300)))
        << "a frozen picture until the receiver's own time-out";
    EXPECT_EQ(log.Count("sender media transport lost: RTP V2 failed and the stream allows no TCP fallback; stopping"),
              1u);
    EXPECT_TRUE(WaitForCommand(pipe.aToB.control, K::StopClient));
    EXPECT_EQ(log.Count("[Pondrell Screen][RTP][Receive][TCP] Failed session="), 1u);
    EXPECT_FALSE(sender.components->keepAwake->Active());
    EXPECT_FALSE(receiver.components->keepAwake->Active());
}

// The same loss when the stream allows TCP media: the sender falls back to it, the share goes on.
TEST_F(TwoEngines, ASenderWhoseRtpV2FailsFallsBackToTcpMediaWhenTheStreamAllowsIt) {
    StartLegacyMirror(true, true);
    sender.engine->SetMediaConnectionReady(true);
    ASSERT_TRUE(AdvanceUntil(Logged("media transport selected=RTP/SRTP V2"), std::chrono::milliseconds(400)));
    FailSendersRtpV2();
    ASSERT_TRUE(AdvanceUntil(Logged("media transport selected=TCP (Media Ready confirmed)"),
                             std::chrono::milliseconds(300)));
    EXPECT_EQ(log.Count("sender media transport lost"), 0u);
    EXPECT_TRUE(sender.engine->IsSending());
    EXPECT_TRUE(receiver.engine->IsReceiving());
    EXPECT_EQ(CountDelivered(pipe.aToB.control, K::StopClient), 0u);
}

// Pictures over the TCP media connection stop reaching the receiver (its peer's kernel takes
// them, it reads none) while Pings and Pongs go on: the receiver ends the share 10 s after
// the last picture it took, and asks the sender to stop.
TEST_F(TwoEngines, AReceiverWhoseTcpPicturesStopEndsTheShareTenSecondsAfterTheLast) {
    StartLegacyMirror();
    sender.engine->SetMediaConnectionReady(true);
    ASSERT_TRUE(AdvanceUntil(Logged("media transport selected=TCP (Media Ready confirmed)"),
                             std::chrono::milliseconds(400)));
    // A picture a second for longer than the limit keeps it going.
    std::size_t pictures = 0;
    for (int second = 0; second < 12; ++second) {
        Advance(std::chrono::milliseconds(1000));
        ASSERT_TRUE(sender.components->capture->DeliverFrame());
        ASSERT_TRUE(pipe.aToB.media->WaitDelivered(kImageFramePacket, ++pictures));
    }
    EXPECT_EQ(receiver.Impl().receiverMediaTransport.load(), 2u);
    EXPECT_TRUE(receiver.engine->IsReceiving());

    pipe.aToB.media->Drop(true);
    const std::string queued = "receiver stop queued reason=\"TCP media stalled: no picture for 10000 ms\"";
    for (int second = 0; second < 9; ++second) {
        ASSERT_TRUE(sender.components->capture->DeliverFrame());
        Advance(std::chrono::milliseconds(1000));
    }
    Advance(std::chrono::milliseconds(900));
    EXPECT_EQ(log.Count(queued), 0u);
    EXPECT_TRUE(receiver.engine->IsReceiving());
    ASSERT_TRUE(AdvanceUntil(Logged(queued), std::chrono::milliseconds(400)));
    EXPECT_FALSE(receiver.engine->IsReceiving());
    EXPECT_TRUE(WaitForCommand(pipe.bToA.control, K::RequestStopServer));
    EXPECT_TRUE(AdvanceUntil([&] { return !sender.engine->IsSending(); }, std::chrono::milliseconds(300)));
    EXPECT_EQ(log.Count("heartbeat disconnect triggered"), 0u);
}

TEST_F(TwoEngines, TcpPicturesAreDroppedWhileRtpV2IsConnected) {
    StartLegacyMirror(true, true);
    ASSERT_TRUE(AdvanceUntil(
        Logged("media transport selected=RTP/SRTP V2; enabling image and cursor transmission"),
        std::chrono::milliseconds(400)));
    ReceiverTest::SpsShape hd;
    hd.widthInMbsMinus1 = 79;
    hd.heightInMapUnitsMinus1 = 44;
    hd.cropBottom = 0;
    const auto picture = ReceiverTest::TcpPicture(ReceiverTest::H264KeyFrame(hd), 1, 1280, 720, true);
    ASSERT_TRUE(pipe.aToB.media->Send(kImageFramePacket, picture));
    ASSERT_TRUE(pipe.WaitIdle());
    EXPECT_EQ(pipe.aToB.media->CountDelivered(kImageFramePacket), 1u);
    EXPECT_TRUE(receiver.components->decoder->Calls().empty());
    EXPECT_EQ(receiver.Impl().receiverMediaTransport.load(), 0u);

    // The same picture is taken once RTP V2 is gone.
    receiver.Impl().rtpTransport.Close();
    ASSERT_TRUE(pipe.aToB.media->Send(kImageFramePacket, picture));
    ASSERT_TRUE(pipe.WaitIdle());
    EXPECT_EQ(receiver.Impl().receiverMediaTransport.load(), 2u);
}

TEST_F(TwoEngines, OlderPathWithoutMediaReadyFailsAt15Seconds) {
    StartLegacyMirror();
    Advance(std::chrono::milliseconds(14900));
    EXPECT_TRUE(sender.engine->IsSending());
    ASSERT_TRUE(AdvanceUntil(
        Logged("sender transport negotiation failed: no confirmed RTP or TCP; stopping without media"),
        std::chrono::milliseconds(400)));
    EXPECT_FALSE(sender.engine->IsSending());
    EXPECT_TRUE(WaitForCommand(pipe.aToB.control, K::RequestStartFailed));
}

TEST_F(TwoEngines, StopAndDestroyWhileTheMonitorRunsLeaveNoThread) {
    Logging::GetLogger();  // the process logger's writer thread lives on by design
    const std::size_t threadsBefore = ThreadCount();
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        EngineUnderTest a;
        EngineUnderTest b;
        TestSupport::EnginePipe pair(*a.engine, *b.engine);
        ShareScreenConfig config;
        config.width = 640;
        config.height = 360;
        ASSERT_TRUE(a.engine->StartMirrorSender(config, nullptr));
        a.components->capture->DeliverFrame();
        a.clock->Advance(std::chrono::milliseconds(100));
        b.clock->Advance(std::chrono::milliseconds(100));
        if (round % 2 == 0) a.engine->StopSender();
        b.engine->QueueReceiverStop("round end");
    }
    EXPECT_TRUE(WaitForThreadCountAtMost(threadsBefore)) << ThreadCount() << " threads, " << threadsBefore << " before";
}

TEST(LinkedEngines, NegotiatedMirrorCommitsShowsPicturesAndCursorOverRtpV2AndStopsCleanly) {
    TestSupport::LogCapture log;
    Logging::GetLogger();
    const std::size_t threadsBefore = ThreadCount();
    {
        RtpTest::LinkedRtpV2Sessions rtp;
        EngineUnderTest sender(rtp.Factory(RtpTest::LinkSide::A));
        EngineUnderTest receiver(rtp.Factory(RtpTest::LinkSide::B));
        TestSupport::EnginePipe pipe(*sender.engine, *receiver.engine);
        ASSERT_TRUE(StartNegotiatedMirrorSender(sender, receiver));
        ASSERT_TRUE(log.WaitFor("StartReceiver started"));
        ASSERT_TRUE(rtp.WaitPeerReady(RtpTest::LinkSide::A));
        ASSERT_TRUE(rtp.WaitPeerReady(RtpTest::LinkSide::B));
        ASSERT_TRUE(log.WaitFor("time synchronization completed"));
        ASSERT_TRUE(pipe.WaitIdle());
        ASSERT_TRUE(sender.clock->WaitForSleepers(1));
        sender.clock->Advance(std::chrono::milliseconds(100));
        ASSERT_TRUE(log.WaitFor("media transport selected=RTP/SRTP V2; enabling image and cursor transmission"));

        TestSupport::HeadlessRenderWindow& window = *receiver.components->window;
        // Probe pictures until the receiver reports VideoReady and the sender commits.
        const auto committed = [&] { return receiver.Impl().negotiator->IsCommitted(); };
        // One at a time, each on the receiver's side before the next: the sender's queues
        // drop pictures that come faster than they are sent.
        const auto video = rtp.Lane(RtpTest::LinkSide::A);
        for (std::size_t i = 0; i < 8 && !committed(); ++i) {
            ASSERT_TRUE(sender.components->capture->DeliverFrame());
            ASSERT_TRUE(video->WaitDelivered(RtpTest::LinkedRtpV2Sessions::kVideo, i + 1));
            ASSERT_TRUE(pipe.WaitIdle());
        }
        // Nothing is shown before the commit; then the last probe picture is, once: from the
        // trial cache, or directly when the commit lands while that picture is being handed over.
        ASSERT_TRUE(window.WaitPictures(1));
        EXPECT_TRUE(committed());
        EXPECT_LE(log.Count("first committed receiver picture presented from decoded trial cache"), 1u);
        ASSERT_TRUE(sender.components->capture->DeliverFrame());
        ASSERT_TRUE(sender.components->capture->DeliverCursorState(0.5f, 0.5f, true));
        ASSERT_TRUE(window.WaitPictures(2));
        ASSERT_TRUE(rtp.Lane(RtpTest::LinkSide::A)->WaitIdle(std::chrono::seconds(10)));
        {
            std::lock_guard lock(window.mutex);
            EXPECT_EQ(window.pictures.back().width, 1280u);
            ASSERT_FALSE(window.cursorStates.empty());
            EXPECT_FLOAT_EQ(window.cursorStates.back().x, 0.5f);
        }
        EXPECT_EQ(receiver.Impl().receiverMediaTransport.load(), 1u);

        sender.engine->StopSender();
        ASSERT_TRUE(pipe.WaitIdle());
        EXPECT_FALSE(receiver.engine->IsReceiving());
        EXPECT_FALSE(sender.components->keepAwake->Active());
        EXPECT_FALSE(receiver.components->keepAwake->Active());
    }
    EXPECT_TRUE(WaitForThreadCountAtMost(threadsBefore)) << ThreadCount() << " threads, " << threadsBefore << " before";
}

}  // namespace
}  // namespace ShareScreen::EngineTest
