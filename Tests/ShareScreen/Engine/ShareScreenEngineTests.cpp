/*
 * Drives a ShareScreenManager both through its public calls and through its Impl, then checks the
 * packets, log lines and state that come out. EngineUnderTest supplies fake components and a
 * manual clock, so a test can put the engine into a state directly instead of negotiating its way
 * there. Recorders and log captures are declared before the engine and so outlive it, because
 * ending an engine can itself send. Tests that set the sending or receiving flag by hand clear it
 * before the engine ends, except the one that checks the StopClient sent at that moment. Waits on
 * other threads use real time with a limit, so a missing event fails a test instead of hanging it.
 */
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>

#include "Logging/Logger.h"
#include "Network/Packet/PacketHeader.h"
#include "Protocol/Negotiation/VideoCandidates.h"
#include "ShareScreenEngineFixture.h"
#include "Support/Engine/EnginePipe.h"
#include "Support/Engine/ForwardingEngineComponents.h"

namespace ShareScreen::EngineTest {

// Held as plain 32-bit numbers because that is how recorded and delivered packets are matched by
// type below.
constexpr auto kScreenCommandPacket = static_cast<std::uint32_t>(Network::PacketType::ScreenCommand);
constexpr auto kVideoNegotiationPacket = static_cast<std::uint32_t>(Network::PacketType::VideoNegotiation);

namespace {

TEST(ShareScreenEngine, IdleEngineSendsNothingAndLeavesNoThread) {
    Logging::GetLogger();  // the process logger's writer thread lives on by design
    // Counted only once the logger exists. If its writer thread first started inside the engine's
    // scope, it would still be there at the end and look like a thread the engine had left behind.
    const std::size_t before = ThreadCount();
    PacketRecorder control, media, cursor;
    // Shared with the engine but declared outside its scope, so the warm-up count can still be
    // read after the engine has ended.
    std::shared_ptr<TestSupport::FakeEngineComponents> components;
    {
        EngineUnderTest test;
        components = test.components;
        test.engine->SetControlSender(control.Sender());
        test.engine->SetMediaSender(media.Sender());
        test.engine->SetCursorSender(cursor.Sender());
        // The clock moves only by hand, so this step is what gives timed work a chance to send
        // something before the recorders are checked. Waiting for one sleeper then holds the test
        // until a thread is asleep on that clock.
        test.clock->Advance(std::chrono::milliseconds(100));
        ASSERT_TRUE(test.clock->WaitForSleepers(1));
        EXPECT_FALSE(test.engine->IsSending());
        EXPECT_FALSE(test.engine->IsReceiving());
        // The warm-up runs on its own thread; an engine ended before it begins rightly skips it.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The limit is on the real clock, since the manual one stands still during the loop. If no
        // warm-up comes within 10 seconds, the loop ends and the count check after the scope
        // fails.
        while (components->capabilityCacheWarmups.load() == 0 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    EXPECT_EQ(components->capabilityCacheWarmups.load(), 1);
    // Checked after the engine has ended, so a packet sent by its destructor would show up here as
    // well. An engine that was never sending must not even send StopClient.
    EXPECT_TRUE(control.Packets().empty());
    EXPECT_TRUE(media.Packets().empty());
    EXPECT_TRUE(cursor.Packets().empty());
    // A joined thread can linger in /proc for a moment after its join returns.
    EXPECT_TRUE(WaitForThreadCountAtMost(before)) << ThreadCount() << " threads, " << before << " before";
}

// The tray's engine keeps the primary display's encode list from the start, before the
// decode list; other engines warm the decode list only.
TEST(ShareScreenEngine, StartUpProbesKeepTheEncodeListFirstOnlyWhenAsked) {
    // Both settings run the same way and differ only in the expected list. The primary size is set
    // to 2560x1440 because the encode entry carries it, which shows that the probe asked for the
    // display's size and not for some default.
    for (const bool warmSender : {false, true}) {
        SCOPED_TRACE(warmSender);
        auto components = std::make_shared<TestSupport::FakeEngineComponents>();
        components->primarySize = {2560, 1440};
        RtpTest::FakeRtpV2SessionFactory sessions;
        ShareScreenManagerOptions options;
        options.components = components;
        options.clock = std::make_shared<TestSupport::ManualEngineClock>();
        options.rtpSessions = sessions.Factory();
        options.warmSenderCapabilities = warmSender;
        {
            ShareScreenManager engine(std::move(options));
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (components->capabilityCacheWarmups.load() == 0 && std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        // The warm-up list is read only after the engine's scope has closed, when its destructor
        // has already run, and the comparison covers order as well as content: encode must come
        // before decode.
        const std::vector<std::string> expected =
            warmSender ? std::vector<std::string>{"encode 2560x1440", "decode"} : std::vector<std::string>{"decode"};
        EXPECT_EQ(components->Warmups(), expected);
    }
}

// Start-up probes that end only through their stop token, as the real ones do between
// their steps.
class ProbesUntilStopped final : public TestSupport::ForwardingEngineComponents {
public:
    // Announces that the probe has begun, then blocks until a stop is requested on the token. The
    // predicate is constantly false, so neither a notification nor a spurious wake-up can end the
    // wait. If the stop came before the wait began, the wait returns at once.
    void EnsureReceiverCapabilityCache(std::stop_token stop) override {
        std::unique_lock lock(mutex_);
        probing_ = true;
        changed_.notify_all();
        changed_.wait(lock, stop, [] { return false; });
        stopped_ = true;
    }
    // Tests a flag under the mutex and not just the notification, so it also returns true when the
    // probe began before this call. It returns false after 10 seconds without a probe.
    bool WaitUntilProbing() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return probing_; });
    }
    bool Stopped() {
        std::lock_guard lock(mutex_);
        return stopped_;
    }

private:
    std::mutex mutex_;
    // The "any" variant is needed because std::condition_variable has no wait that takes a stop
    // token.
    std::condition_variable_any changed_;
    bool probing_ = false;
    bool stopped_ = false;
};

// The engine's end, or the owner's stop at the program's end, ends the start-up probe
// instead of waiting for it.
TEST(ShareScreenEngine, TheStartUpProbeEndsWithTheEngineOrItsStop) {
    for (const bool destroy : {true, false}) {
        SCOPED_TRACE(destroy ? "engine destroyed" : "probes stopped");
        auto components = std::make_shared<ProbesUntilStopped>();
        RtpTest::FakeRtpV2SessionFactory sessions;
        ShareScreenManagerOptions options;
        options.components = components;
        options.clock = std::make_shared<TestSupport::ManualEngineClock>();
        options.rtpSessions = sessions.Factory();
        auto engine = std::make_unique<ShareScreenManager>(std::move(options));
        // The stop must reach a probe that is already blocked. Without this wait the engine could
        // end before the probe began, and the case under test would not occur.
        ASSERT_TRUE(components->WaitUntilProbing());
        // Runs on another thread so that an ending that waits for the probe is seen as a timeout.
        // The future's destructor still blocks until the task is done, so after such a failure the
        // test cannot leave this scope with the task still using the engine.
        auto ended = std::async(std::launch::async, [&engine, destroy] {
            if (destroy) {
                engine.reset();
            } else {
                engine->StopCapabilityProbes();
            }
        });
        ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // A return from the call does not by itself show that the probe has seen its stop, so the
        // flag is polled for a while. The test's own shared pointer keeps the components alive
        // here even when the engine is gone.
        while (!components->Stopped() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(components->Stopped());
    }
}

TEST(ShareScreenEngine, DestroyingWhileSendingSendsStopClient) {
    PacketRecorder control;
    {
        EngineUnderTest test;
        test.engine->SetControlSender(control.Sender());
        // The id is set together with the flag because the StopClient sent at the engine's end
        // must carry the active request, here 7, for the peer to know which session is over.
        test.Impl().activeRequestId = 7;
        test.Impl().sending = true;
    }
    const std::vector<ScreenCommand> commands = CommandsIn(control.Packets());
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].kind, ScreenCommandKind::StopClient);
    EXPECT_EQ(commands[0].requestId, 7u);
}

TEST(ShareScreenEngine, CommandWithoutControlSenderIsLoggedAsUnavailable) {
    TestSupport::LogCapture log;
    EngineUnderTest test;
    // The false result is how a caller learns that nothing was sent. The log line must name the
    // command as well, so the two are checked together.
    EXPECT_FALSE(test.Impl().SendCommand(ScreenCommandKind::StartClient, 0, 0, 0, 0, 1));
    EXPECT_EQ(log.Count("[Pondrell Screen][ShareScreen] command send failed: sender unavailable command=Start Client"),
              1u);
}

TEST(ShareScreenEngine, RtcBindAddressIsLoggedOnlyWhenItChanges) {
    TestSupport::LogCapture log;
    EngineUnderTest test;
    test.engine->SetRtcAddresses("fe80::1%2", "fe80::2%2");
    // The same pair again must add no line, so the count stays at 1. Only the later change to ::1
    // is logged, once, under its own address.
    test.engine->SetRtcAddresses("fe80::1%2", "fe80::2%2");
    EXPECT_EQ(log.Count("RTC bind address=fe80::1%2"), 1u);
    test.engine->SetRtcAddresses("::1", "::1");
    EXPECT_EQ(log.Count("RTC bind address=::1"), 1u);
}

TEST(ShareScreenEngine, ControlAdapterKindResetsTheMediaKind) {
    EngineUnderTest test;
    test.engine->SetNetworkAdapterKind(L"Ethernet", true);
    EXPECT_EQ(test.Impl().mediaAdapterKind, L"Ethernet");
    // The flag chooses which kind is set: true for media, false for control. Setting the control
    // kind also puts the media kind back to N/A, so a caller that knows both has to set control
    // first and media second.
    test.engine->SetNetworkAdapterKind(L"Wi-Fi", false);
    EXPECT_EQ(test.Impl().controlAdapterKind, L"Wi-Fi");
    EXPECT_EQ(test.Impl().mediaAdapterKind, L"N/A");
}

// Zero never serves as a request id, as MatchesCurrentRequest refuses it. From 4294967294 the next
// id is 4294967295; one more step would wrap the 32-bit counter to 0, so 1 is given instead.
TEST(ShareScreenEngine, RequestIdsSkipZeroWhenTheCounterWraps) {
    EngineUnderTest test;
    EXPECT_EQ(test.Impl().NextRequestId(), 1u);
    test.Impl().requestIdCounter = 4294967294u;
    EXPECT_EQ(test.Impl().NextRequestId(), 4294967295u);
    EXPECT_EQ(test.Impl().NextRequestId(), 1u);
}

TEST(ShareScreenEngine, RequestIdsStayUniqueAcrossThreads) {
    EngineUnderTest test;
    // Starts 500 below the maximum so that the threads race across the wrap. Of the 4000 ids, the
    // first 500 run up to 4294967295 and the other 3500 start again at 1, so the two ranges cannot
    // overlap and any duplicate comes from the race itself.
    test.Impl().requestIdCounter = 4294967295u - 500;
    std::vector<std::uint32_t> ids(4000);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Each thread writes only its own block of 1000 slots, for example 2000 to 2999 for t
            // = 2, so the vector needs no lock.
            for (std::size_t i = 0; i < 1000; ++i) ids[t * 1000 + i] = test.Impl().NextRequestId();
        });
    }
    for (std::thread& thread : threads) thread.join();
    // Sorting puts equal ids next to each other for adjacent_find and brings the smallest to the
    // front, where a zero would have to be.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    EXPECT_NE(ids.front(), 0u);
}

TEST(ShareScreenEngine, NegotiationSendsLogTheirLines) {
    TestSupport::LogCapture log;
    PacketRecorder control;
    EngineUnderTest test;
    VideoNegotiationMessage abort;
    abort.type = VideoNegotiationMessageType::VideoAbort;
    abort.requestId = 4;
    abort.streamEpoch = 2;
    abort.negotiationId = "n1";
    abort.reason = "negotiation_timeout";
    // A failed send is still logged, with result=NO and the message's reason. It is also not kept
    // for later: once a sender is set, the recorder ends up with one packet, the offer.
    EXPECT_FALSE(test.Impl().SendVideoNegotiationMessage(abort));  // no sender yet
    EXPECT_EQ(log.Count("[Send][TCP] Video Negotiation VideoAbort requestId=4 epoch=2 result=NO "
                        "reason=negotiation_timeout"),
              1u);

    test.engine->SetControlSender(control.Sender());
    VideoNegotiationMessage offer;
    offer.type = VideoNegotiationMessageType::VideoOffer;
    offer.requestId = 5;
    offer.streamEpoch = 1;
    offer.negotiationId = "n2";
    // The ids and the epoch appear in the message and again in its configuration, and both copies
    // are given the same values here.
    offer.configuration.negotiationId = "n2";
    offer.configuration.requestId = 5;
    offer.configuration.streamEpoch = 1;
    offer.configuration.codec = ShareScreenCodec::H265;
    offer.configuration.chroma = "444";
    offer.configuration.width = 1920;
    offer.configuration.height = 1080;
    offer.configuration.logicalWidth = 1920;
    offer.configuration.logicalHeight = 1080;
    offer.configuration.fps = 60;
    offer.configuration.bitrateInitial = 20000000;
    offer.configuration.transport = "webrtc-rtp-v2";
    EXPECT_TRUE(test.Impl().SendVideoNegotiationMessage(offer));
    const std::vector<std::string> lines = log.Matching("Video Negotiation VideoOffer");
    ASSERT_EQ(lines.size(), 1u);
    // Compared as a whole line, which also shows that an offer with no reason set ends after the
    // result, without a reason field.
    EXPECT_EQ(lines[0], "[Pondrell Screen][ShareScreen] [Send][TCP] Video Negotiation VideoOffer requestId=5 "
                        "epoch=1 result=YES");
    // An offer logs a second line that describes its configuration. The profile and the bit depth
    // were not set above, so main and 8 are the configuration's defaults.
    EXPECT_EQ(log.Count("video candidate codec=H265 profile=main chroma=444 bitDepth=8 resolution=1920x1080 "
                        "fps=60 transport=webrtc-rtp-v2"),
              1u);
    ASSERT_EQ(control.Packets().size(), 1u);
    EXPECT_EQ(control.Packets()[0].type, kVideoNegotiationPacket);
}

TEST(ShareScreenEngine, KeepAwakeFollowsSendingAndReceivingOnly) {
    EngineUnderTest test;
    TestSupport::RecordingKeepAwake& keepAwake = *test.components->keepAwake;
    // One state of the engine and whether it should hold the machine awake. The steps share one
    // engine and run in order, so they also cover letting go after sending and taking hold again
    // for receiving.
    struct Step {
        bool sending, receiving;
        RemoteSenderStartState remote;
        bool awake;
    };
    for (const Step step : {Step{true, false, RemoteSenderStartState::Idle, true},
                            Step{false, false, RemoteSenderStartState::Idle, false},
                            Step{false, true, RemoteSenderStartState::Idle, true},
                            Step{true, true, RemoteSenderStartState::Idle, true},
                            Step{false, false, RemoteSenderStartState::Pending, false}}) {
        test.Impl().sending = step.sending;
        test.Impl().receiving = step.receiving;
        test.Impl().remoteSenderStartState = step.remote;
        test.Impl().NotifyServiceState();
        EXPECT_EQ(keepAwake.Active(), step.awake) << step.sending << step.receiving;
    }
    test.Impl().remoteSenderStartState = RemoteSenderStartState::Idle;
    test.Impl().sending = false;
    test.Impl().receiving = false;
}

// The handler calls the engine's setters and getter, and even replaces itself, while it is being
// called. This would deadlock if the engine held a non-recursive lock that those calls need while
// running the handler.
TEST(ShareScreenEngine, ServiceStateHandlerMayCallBackIntoTheEngine) {
    TestSupport::LogCapture log;
    EngineUnderTest test;
    std::vector<bool> states;
    test.engine->SetServiceStateHandler([&](bool running) {
        states.push_back(running);
        test.engine->SetShowVideoInfo(false);
        (void)test.engine->GetVideoInfoStatus();
        // After this the first handler is no longer installed, so the later change to not running
        // has to arrive through the second one. Both append to the same vector, which therefore
        // shows the order true, false.
        test.engine->SetServiceStateHandler([&](bool again) { states.push_back(again); });
    });
    test.Impl().remoteSenderStartState = RemoteSenderStartState::Pending;
    // The first notification comes from another thread, as the handler is not tied to the thread
    // that installed it. The join comes before the next change, so the vector is never written
    // from two threads at once.
    std::thread other([&] { test.Impl().NotifyServiceState(); });
    other.join();
    test.Impl().SetRemoteSenderStartState(RemoteSenderStartState::Idle);
    EXPECT_EQ(states, (std::vector<bool>{true, false}));
    EXPECT_EQ(log.Count("service state running=YES"), 1u);
    EXPECT_EQ(log.Count("service state running=NO"), 1u);
}

// A timeout may only end a start that is still under way. From Idle or from a state that already
// holds an outcome, the call must return false, leave the state alone and notify nobody, so a late
// timer cannot overwrite a result.
TEST(ShareScreenEngine, RemoteSenderStartTransitionsOnlyFromPendingOrAccepted) {
    using State = RemoteSenderStartState;
    struct Case {
        State from;
        bool moves;
    };
    EngineUnderTest test;
    std::vector<State> notified;
    test.engine->SetRemoteSenderStartStateHandler([&](State state) { notified.push_back(state); });
    for (const Case c : {Case{State::Idle, false}, Case{State::Pending, true}, Case{State::Accepted, true},
                         Case{State::Started, false}, Case{State::Rejected, false}, Case{State::StartFailed, false},
                         Case{State::TimedOut, false}}) {
        // Cleared for each case, so the final comparison proves exactly one notification for a
        // move and none for a refusal.
        notified.clear();
        test.Impl().remoteSenderStartState = c.from;
        EXPECT_EQ(test.Impl().TransitionRemoteSenderStart(State::TimedOut), c.moves) << RemoteSenderStartStateName(c.from);
        EXPECT_EQ(test.Impl().remoteSenderStartState.load(), c.moves ? State::TimedOut : c.from);
        EXPECT_EQ(notified, c.moves ? std::vector<State>{State::TimedOut} : std::vector<State>{});
    }
    test.Impl().remoteSenderStartState = State::Idle;
}

TEST(ShareScreenEngine, MatchesCurrentRequestNeedsANonZeroEqualId) {
    EngineUnderTest test;
    // Asked on a fresh engine, before a peer request id is set: a message with id 0 must not count
    // as matching merely because no request exists yet.
    EXPECT_FALSE(test.Impl().MatchesCurrentRequest(0));
    test.Impl().peerRequestId = 9;
    EXPECT_TRUE(test.Impl().MatchesCurrentRequest(9));
    EXPECT_FALSE(test.Impl().MatchesCurrentRequest(8));
}

// While idle, the switch only stores the wish, for the next start to pick up. While sending, each
// change goes to the peer at once as a VideoInfo command, with flags 0 for off and 0x80 for on.
TEST(ShareScreenEngine, ShowVideoInfoWhileIdleSendsNothingButArmsTheNextStart) {
    PacketRecorder control;
    EngineUnderTest test;
    test.engine->SetControlSender(control.Sender());
    test.engine->SetShowVideoInfo(true);
    EXPECT_TRUE(control.Packets().empty());
    EXPECT_TRUE(test.Impl().showVideoInfoActive.load());

    test.Impl().sending = true;
    test.engine->SetShowVideoInfo(false);
    test.engine->SetShowVideoInfo(true);
    const std::vector<ScreenCommand> commands = CommandsIn(control.Packets());
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].kind, ScreenCommandKind::VideoInfo);
    EXPECT_EQ(commands[0].flags, 0u);
    EXPECT_EQ(commands[1].flags, 0x80u);
    // Cleared before the engine ends, since an engine destroyed while sending goes on to send
    // StopClient.
    test.Impl().sending = false;
}

TEST(ShareScreenEngine, IdleStatusIsTheDefaultRecord) {
    EngineUnderTest test;
    EXPECT_EQ(test.engine->GetVideoInfoStatus(), VideoInfoStatus{});
}

TEST(ShareScreenEngine, StatusOfASenderAndOfAReceiver) {
    EngineUnderTest test;
    ShareScreenManager::Impl& impl = test.Impl();
    impl.currentConfig.width = 1920;
    impl.currentConfig.height = 1080;
    impl.currentConfig.fps = 30;
    impl.senderCodec = 2;
    impl.senderMediaTransport = 1;
    test.components->encoder->Start(1920, 1080, 30, 20000000, false);
    const auto start = test.clock->Now();
    // Three captures at 0, 50 and 100 ms have two gaps of 50 ms. Three frames over 100 ms make the
    // 30 fps expected further down. The time of -1 means that none was measured.
    for (int i = 0; i < 3; ++i) impl.RecordStage(EngineStage::Capture, start + std::chrono::milliseconds(50 * i), 0, -1, "");
    impl.sending = true;
    VideoInfoStatus status = test.engine->GetVideoInfoStatus();
    EXPECT_TRUE(status.active && status.sending && !status.receiving);
    EXPECT_EQ(status.codec, "H.265");
    EXPECT_EQ(status.backend, "Software (Scripted H.264)") << "an encoder named after no GPU engine";
    // The backend text is worked out anew on each call from the encoder's name, so a rename shows
    // in the next status. The status variable keeps the copy read before the rename.
    test.components->encoder->name = "VA-API H.264 encoder (h264_vaapi)";
    EXPECT_EQ(test.engine->GetVideoInfoStatus().backend, "Hardware (VA-API H.264 encoder (h264_vaapi))");
    test.components->encoder->name = "Scripted H.264";
    EXPECT_EQ(status.transport, "RTP/SRTP V2");
    EXPECT_EQ(status.fps, 30u);
    EXPECT_TRUE(status.captureStatsValid);
    EXPECT_DOUBLE_EQ(status.captureAvgGapMs, 50.0);
    EXPECT_DOUBLE_EQ(status.measuredFps, 30.0);  // the capture's rate while fewer than 2 were sent
    impl.sending = false;

    // The sender's codec and transport are still set on the engine, yet a receiver's status must
    // not show them. With nothing negotiated or received, it falls back to H.264, Pending and
    // Negotiating.
    impl.receiving = true;
    impl.receiverWidth = 1280;
    impl.receiverHeight = 720;
    status = test.engine->GetVideoInfoStatus();
    EXPECT_EQ(status.codec, "H.264");
    EXPECT_EQ(status.backend, "Pending");
    EXPECT_EQ(status.transport, "Negotiating");
    EXPECT_FALSE(status.receiveStatsValid);
    impl.receiving = false;
}

TEST(ShareScreenEngine, PerformancePriorityChangeIsLoggedOnce) {
    TestSupport::LogCapture log;
    EngineUnderTest test;
    test.engine->SetPerformancePriority(true);
    test.engine->SetPerformancePriority(true);
    EXPECT_EQ(log.Count("performance priority enabled=YES advertisedChroma=420-only appliesTo=next-negotiation"), 1u);
    test.engine->SetPerformancePriority(false);
    EXPECT_EQ(log.Count("performance priority enabled=NO advertisedChroma=native"), 1u);
}

TEST(ShareScreenEngine, PriorityAdvertisesOnlyFourTwoZeroFormats) {
    TestSupport::LogCapture log;
    EngineUnderTest test;
    // Neither format is 4:2:0, so the priority setting leaves an empty list and not a substitute.
    // With the setting off, the same two formats are advertised again, which shows that the filter
    // works on each call and does not alter the stored list.
    test.components->decodeFormats = {TestSupport::FakeEngineComponents::Format(ShareScreenCodec::H265, "422", false),
                                      TestSupport::FakeEngineComponents::Format(ShareScreenCodec::H265, "444", false)};
    test.engine->SetPerformancePriority(true);
    const VideoCapabilities decode = test.Impl().BuildLocalCapabilities(
        VideoCapabilityDirection::Decode, VideoNegotiationOperation::Mirror, 3, ShareScreenConfig{});
    EXPECT_TRUE(decode.formats.empty());
    EXPECT_EQ(decode.pixelWidth, 1920u);  // the primary display, not the configuration
    EXPECT_EQ(log.Count("video capability advertisement direction=decode performancePriority=YES "
                        "chromaPolicy=420-only formats=0"),
              1u);
    test.engine->SetPerformancePriority(false);
    EXPECT_EQ(test.Impl()
                  .BuildLocalCapabilities(VideoCapabilityDirection::Decode, VideoNegotiationOperation::Mirror, 3,
                                          ShareScreenConfig{})
                  .formats.size(),
              2u);
    EXPECT_EQ(log.Count("direction=decode performancePriority=NO chromaPolicy=native formats=2"), 1u);
}

TEST(ShareScreenEngine, WithoutTheRtpSwitchTheCandidatesUseTcpMedia) {
    for (const bool advertise : {true, false}) {
        EngineUnderTest sender(advertise);
        // The receiver keeps the default, so only the sender's switch varies. RTP needs both sides
        // to advertise it; when one does not, the candidates fall back to TCP media.
        EngineUnderTest receiver;
        ShareScreenConfig config;
        const VideoCapabilities encode = sender.Impl().BuildLocalCapabilities(
            VideoCapabilityDirection::Encode, VideoNegotiationOperation::Mirror, 1, config);
        const VideoCapabilities decode = receiver.Impl().BuildLocalCapabilities(
            VideoCapabilityDirection::Decode, VideoNegotiationOperation::Mirror, 1, config);
        EXPECT_EQ(encode.webrtcRtpV2, advertise);
        // Encode capabilities give 1280 for a default configuration, whereas the decode ones in
        // the test above gave the primary display's 1920.
        EXPECT_EQ(encode.pixelWidth, 1280u);
        const auto candidates = BuildCandidateConfigurations(encode, decode, 1280, 720, 0, 8);
        ASSERT_FALSE(candidates.empty());
        EXPECT_EQ(candidates[0].transport, advertise ? "webrtc-rtp-v2" : "tcp-media-v1");
    }
}

TEST(ShareScreenEngine, TwoEnginesExchangeScreenCommandsOnDeliveryThreads) {
    EngineUnderTest a;
    EngineUnderTest b;
    // Declared after the engines it joins, so it is destroyed before them and no lane can deliver
    // into an engine that is already gone.
    TestSupport::EnginePipe pipe(*a.engine, *b.engine);
    // a pings as a sender would, b answers as a receiver.
    a.engine->StartHeartbeat(true);
    b.engine->StartHeartbeat(false);
    {
        // Set by hand, as though a ping were outstanding, because the Ping below is sent directly
        // with SendCommand. The mutex is needed since delivery threads touch the same heartbeat
        // state.
        std::lock_guard lock(a.Impl().heartbeatMutex);
        a.Impl().heartbeat.awaitingPong = true;
    }
    ASSERT_TRUE(a.Impl().SendCommand(ScreenCommandKind::Ping, 0, 0, 0, 0, 11));
    ASSERT_TRUE(pipe.bToA.control->WaitDelivered(kScreenCommandPacket, 1));
    const auto pong = pipe.bToA.control->Delivered();
    ASSERT_EQ(pong.size(), 1u);
    ScreenCommand command;
    ASSERT_TRUE(ParseScreenCommand(pong[0].payload, command));
    EXPECT_EQ(command.kind, ScreenCommandKind::Pong);
    // The Pong returns the request id of its Ping, 11.
    EXPECT_EQ(command.requestId, 11u);
    // A lane records a packet after its handler returns, so the Pong can be in before the
    // Ping that caused it is recorded.
    ASSERT_TRUE(pipe.aToB.control->WaitDelivered(kScreenCommandPacket, 1));
    const auto ping = pipe.aToB.control->Delivered();
    ASSERT_EQ(ping.size(), 1u);
    // Three different threads are expected: the test's own and one for each direction. A handler
    // that ran on the sender's thread would hide locking mistakes between the engines.
    EXPECT_NE(ping[0].deliveredOn, std::this_thread::get_id());
    EXPECT_NE(pong[0].deliveredOn, std::this_thread::get_id());
    EXPECT_NE(ping[0].deliveredOn, pong[0].deliveredOn);
    // The wait for the Pong ended only after its handler had returned, so the flag is already
    // final here. The lock is released before the pipe and the engines are destroyed, being
    // declared last.
    std::lock_guard lock(a.Impl().heartbeatMutex);
    EXPECT_FALSE(a.Impl().heartbeat.awaitingPong);
}

}  // namespace
}  // namespace ShareScreen::EngineTest

namespace ShareScreen::EngineTest {
namespace {

TEST(ShareScreenEngine, ProductionComponentsMakeAnIdleEngineThatSendsNothing) {
    PacketRecorder control;
    RtpTest::FakeRtpV2SessionFactory sessions;
    {
        ShareScreenManagerOptions options;
        // The components are left unset, so the engine makes its own real ones. The sessions and
        // the clock are still fakes, which keeps the test off the network and independent of time.
        options.rtpSessions = sessions.Factory();
        options.clock = std::make_shared<TestSupport::ManualEngineClock>();
        ShareScreenManager engine(options);
        engine.SetControlSender(control.Sender());
        EXPECT_EQ(engine.GetVideoInfoStatus(), VideoInfoStatus{});
        EXPECT_FALSE(engine.IsNegotiationActive());
    }
    EXPECT_TRUE(control.Packets().empty());
}

}  // namespace
}  // namespace ShareScreen::EngineTest
