/*
 * Checks how an engine asks a peer to start sending its screen, and how that request ends. The
 * fixture drives one engine from both sides: Request makes it send the command, and Answer feeds
 * the peer's reply back in as a packet. Handler callbacks land in one ordered event list, sent
 * commands in a recorder and log lines in a capture, and the tests compare the three. Replies must
 * carry the id that Request returned. The time-out tests move a manual clock, and wait for the
 * engine's threads to be asleep on it before the first advance.
 */
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "Network/Packet/PacketHeader.h"
#include "ShareScreenEngineFixture.h"

namespace ShareScreen::EngineTest {
namespace {

using K = ScreenCommandKind;
using State = RemoteSenderStartState;
using namespace std::chrono_literals;
constexpr auto kScreenCommandPacket = static_cast<std::uint32_t>(Network::PacketType::ScreenCommand);
// Above 32767, so the port uses the top bit of its 16-bit half when it is packed into the
// command's flags.
constexpr std::uint16_t kCursorPort = 51234;

// Builds the bytes a peer would send. Width and height stay 0 for answers that carry no picture
// size.
std::vector<std::uint8_t> Command(K kind, std::uint32_t flags, std::uint32_t requestId, std::uint32_t width = 0,
                                  std::uint32_t height = 0) {
    return SerializeScreenCommand(MakeScreenCommand(kind, width, height, 0, flags, requestId));
}

// The bitrate and its cap differ on purpose, so a test can tell which of them the request carries.
ShareScreenConfig RequestedConfig(bool hiDPI = false) {
    ShareScreenConfig config;
    config.width = 1920;
    config.height = 1080;
    config.fps = 30;
    config.bitrate = 12000000;
    config.bitrateCap = 30000000;
    config.hiDPI = hiDPI;
    return config;
}

// An engine whose state and running-state notifications are recorded in one sequence.
class RemoteStartTest : public ::testing::Test {
protected:
    // The handlers are in place before a test can make a request, so the first Pending is recorded
    // too.
    RemoteStartTest() {
        test.engine->SetControlSender(control.Sender());
        test.engine->SetRemoteSenderStartStateHandler(
            [this](State state) { Add(std::string("state ") + RemoteSenderStartStateName(state)); });
        test.engine->SetServiceStateHandler([this](bool running) { Add(running ? "running" : "stopped"); });
    }

    // Locked because the engine may report from its own threads while the test thread reads the
    // list.
    void Add(std::string event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
    // Returns a copy, so callers can walk it without the lock while new events arrive.
    std::vector<std::string> Events() {
        std::lock_guard lock(mutex);
        return events;
    }
    // Keeps the state events in order and drops the running ones: "state Pending" matches the
    // six-character prefix and yields "Pending".
    std::vector<std::string> States() {
        std::vector<std::string> states;
        for (const auto& event : Events()) {
            if (event.rfind("state ", 0) == 0) states.push_back(event.substr(6));
        }
        return states;
    }
    std::vector<ScreenCommand> Sent(K kind) {
        std::vector<ScreenCommand> matching;
        for (const ScreenCommand& command : CommandsIn(control.Packets())) {
            if (command.kind == kind) matching.push_back(command);
        }
        return matching;
    }
    // Uses EXPECT rather than ASSERT because a fatal assertion cannot be used in a function that
    // returns a value. The id is read back from the engine, as the test does not choose it.
    std::uint32_t Request(bool hiDPI = false) {
        EXPECT_TRUE(test.engine->RequestRemoteSenderStart(RequestedConfig(hiDPI), kCursorPort));
        return test.Impl().peerRequestId.load();
    }
    // A failed ASSERT here leaves this helper, not the test that called it.
    void Answer(K kind, std::uint32_t flags, std::uint32_t requestId, std::uint32_t width = 0,
                std::uint32_t height = 0) {
        ASSERT_TRUE(test.engine->HandlePacket(kScreenCommandPacket, Command(kind, flags, requestId, width, height)));
    }
    State CurrentState() { return test.Impl().remoteSenderStartState.load(); }

    // Before the engine, whose threads may still report while it is destroyed.
    std::mutex mutex;
    std::vector<std::string> events;
    TestSupport::LogCapture log;
    PacketRecorder control;
    EngineUnderTest test;
};

TEST_F(RemoteStartTest, ASuccessfulRequestIsSeenAsPendingAcceptedStartedEachWithItsRunningState) {
    const std::uint32_t id = Request();
    ASSERT_NE(id, 0u);
    Answer(K::RequestStartAccepted, 0, id);
    Answer(K::StartClient, 0x8, id, 1920, 1080);
    EXPECT_TRUE(test.engine->IsReceiving());
    EXPECT_EQ(States(), (std::vector<std::string>{"Pending", "Accepted", "Started"}));
    const std::vector<std::string> all = Events();
    for (std::size_t i = 0; i < all.size(); ++i) {
        // Each state must be followed directly by its own running event, so other entries are
        // skipped as starting points.
        if (all[i].rfind("state ", 0) != 0) continue;
        // Stops before the next line would read past the end when a state is the last event.
        ASSERT_LT(i + 1, all.size()) << all[i];
        EXPECT_EQ(all[i + 1], "running") << all[i];
    }
    EXPECT_EQ(log.Count("remote sender start timeout timer stopped"), 1u);
    EXPECT_EQ(log.Count("remote sender start transition=Started"), 1u);
    EXPECT_TRUE(Sent(K::RequestStopServer).empty());

    // The receiver's stop ends the started request.
    test.engine->StopReceiver();
    // Stopping also clears the id, so the finished request is no longer the current one.
    EXPECT_EQ(CurrentState(), State::Idle);
    EXPECT_EQ(test.Impl().peerRequestId.load(), 0u);
}

TEST_F(RemoteStartTest, TheRequestCarriesTheSizeCapFlagsAndCursorPortAndIdsSkipZero) {
    struct Case {
        bool hiDPI;
        std::uint32_t counter;
        std::uint32_t expectedId;
        std::uint32_t lowFlags;
    };
    // A counter of 0xFFFFFFFF wraps to 0 on increment, which is skipped, giving id 1; a counter of
    // 6 simply gives 7. The two flag values differ in bit 0, which follows hiDPI.
    for (const Case c : {Case{false, 0xFFFFFFFFu, 1, 0x17A}, Case{true, 6, 7, 0x17B}}) {
        EngineUnderTest engine;
        PacketRecorder sent;
        engine.engine->SetControlSender(sent.Sender());
        engine.Impl().remoteRequestIdCounter.store(c.counter);
        ASSERT_TRUE(engine.engine->RequestRemoteSenderStart(RequestedConfig(c.hiDPI), kCursorPort));
        const std::vector<ScreenCommand> commands = CommandsIn(sent.Packets());
        ASSERT_EQ(commands.size(), 1u);
        const ScreenCommand& request = commands[0];
        EXPECT_EQ(request.kind, K::RequestStartServer);
        EXPECT_EQ(request.requestId, c.expectedId);
        EXPECT_EQ(engine.Impl().peerRequestId.load(), c.expectedId);
        // The port fills the upper 16 bits: 51234 is 0xC822, so the first case expects 0xC822017A.
        // Widening to 32 unsigned bits first keeps the shift from overflowing a signed int.
        EXPECT_EQ(request.flags, c.lowFlags | (std::uint32_t{kCursorPort} << 16)) << std::hex << request.flags;
        EXPECT_EQ(request.width, 1920u);
        EXPECT_EQ(request.height, 1080u);
        // The command's bitrate field holds the configured cap, not the 12000000 target.
        EXPECT_EQ(request.bitrate, 30000000u);
        EXPECT_TRUE(engine.engine->IsNegotiationActive());
        EXPECT_TRUE(engine.engine->IsRemoteSenderStartPending());
    }
    EXPECT_EQ(log.Count("RequestRemoteSenderStart requestId=1 cursorUdpPort=51234 resolution=1920x1080"), 1u);
    // Both engines of the loop log into the fixture's capture, hence two.
    EXPECT_EQ(log.Count("RequestRemoteSenderStart command sent"), 2u);
}

TEST_F(RemoteStartTest, RejectedAndFailedAnswersEndTheRequestAndClearItsId) {
    // Both rounds use the same engine, so the second also shows that a rejected request does not
    // block a new one.
    for (const auto& [answer, ended] :
         {std::pair{K::RequestStartRejected, State::Rejected}, std::pair{K::RequestStartFailed, State::StartFailed}}) {
        const std::uint32_t id = Request();
        Answer(K::RequestStartAccepted, 0x40, id);
        EXPECT_EQ(CurrentState(), State::Accepted);
        Answer(answer, 0, id);
        EXPECT_EQ(CurrentState(), ended);
        EXPECT_EQ(test.Impl().peerRequestId.load(), 0u);
        EXPECT_FALSE(test.engine->IsNegotiationActive());
        // Not joinable means the time-out thread has already been joined, not merely told to stop.
        EXPECT_FALSE(test.Impl().remoteStartTimerThread.joinable());
        EXPECT_EQ(Events().back(), "stopped");
    }
    EXPECT_EQ(States(),
              (std::vector<std::string>{"Pending", "Accepted", "Rejected", "Pending", "Accepted", "StartFailed"}));
}

TEST_F(RemoteStartTest, AnswersForAnotherRequestChangeNothing) {
    const std::uint32_t id = Request();
    for (const K kind : {K::RequestStartAccepted, K::RequestStartRejected, K::RequestStartFailed}) {
        // The packet is still reported as handled, which Answer asserts; only the mismatched id
        // keeps it from having an effect.
        Answer(kind, 0, id + 1);
    }
    EXPECT_EQ(CurrentState(), State::Pending);
    EXPECT_EQ(test.Impl().peerRequestId.load(), id);
    EXPECT_TRUE(test.engine->IsNegotiationActive());
    EXPECT_TRUE(test.Impl().remoteStartTimerThread.joinable());
    EXPECT_EQ(States(), (std::vector<std::string>{"Pending"}));
}

TEST_F(RemoteStartTest, ARequestThatCannotBeSentFailsAtOnce) {
    test.engine->SetControlSender(control.Sender(false));
    EXPECT_FALSE(test.engine->RequestRemoteSenderStart(RequestedConfig(), kCursorPort));
    EXPECT_EQ(CurrentState(), State::StartFailed);
    EXPECT_EQ(test.Impl().peerRequestId.load(), 0u);
    EXPECT_FALSE(test.engine->IsNegotiationActive());
    EXPECT_FALSE(test.Impl().remoteStartTimerThread.joinable());
    // Pending is reported before the send is tried, so the failure shows up as a second state and
    // the timer has to be stopped again.
    EXPECT_EQ(States(), (std::vector<std::string>{"Pending", "StartFailed"}));
    EXPECT_EQ(log.Count("RequestRemoteSenderStart failed: command send failed"), 1u);
    EXPECT_EQ(log.Count("remote sender start timeout timer stopped"), 1u);
}

TEST_F(RemoteStartTest, ARequestIsRefusedWhileReceivingOrWhileAnotherIsPending) {
    const std::uint32_t id = Request();
    EXPECT_FALSE(test.engine->RequestRemoteSenderStart(RequestedConfig(), kCursorPort));
    EXPECT_EQ(test.Impl().peerRequestId.load(), id);

    EngineUnderTest receiver;
    PacketRecorder sent;
    receiver.engine->SetControlSender(sent.Sender());
    // Request id 0 makes this a start that answers no request, so the engine receives while its
    // request state stays Idle.
    ASSERT_TRUE(receiver.engine->HandlePacket(kScreenCommandPacket, Command(K::StartClient, 0x8, 0, 1280, 720)));
    ASSERT_TRUE(receiver.engine->IsReceiving());
    EXPECT_FALSE(receiver.engine->RequestRemoteSenderStart(RequestedConfig(), kCursorPort));
    EXPECT_EQ(receiver.Impl().remoteSenderStartState.load(), State::Idle);
    EXPECT_TRUE(CommandsIn(sent.Packets()).empty());

    EXPECT_EQ(log.Count("RequestRemoteSenderStart rejected: sender/receiver already active"), 2u);
    EXPECT_EQ(Sent(K::RequestStartServer).size(), 1u);
}

// The monitor and the time-out thread both sleep on the manual clock.
constexpr std::size_t kSleepers = 2;

TEST_F(RemoteStartTest, AnAcceptedRequestWithoutAStreamTimesOutFortyFiveSecondsAfterTheRequest) {
    const std::uint32_t id = Request();
    // Advancing before both threads sleep could move the clock past a deadline that has not been
    // set yet.
    ASSERT_TRUE(test.clock->WaitForSleepers(kSleepers));
    test.clock->Advance(20s);
    ASSERT_TRUE(test.clock->WaitForSleepers(kSleepers));
    Answer(K::RequestStartAccepted, 0, id);
    // 20 s + 24.9 s = 44.9 s after the request, just short of the limit. Had acceptance restarted
    // the timer, the end would come at 65 s instead.
    test.clock->Advance(24900ms);
    ASSERT_TRUE(test.clock->WaitForSleepers(kSleepers));
    EXPECT_EQ(CurrentState(), State::Accepted);
    EXPECT_TRUE(Sent(K::RequestStopServer).empty());

    test.clock->Advance(100ms);
    ASSERT_TRUE(log.WaitFor("remote sender start timed out requestId=" + std::to_string(id)));
    // Two packets: the original request and the stop command sent on time-out.
    ASSERT_TRUE(control.WaitFor(kScreenCommandPacket, 2));
    const std::vector<ScreenCommand> stops = Sent(K::RequestStopServer);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].requestId, id);
    // The OR is 0 just when all four fields are 0.
    EXPECT_EQ(stops[0].width | stops[0].height | stops[0].bitrate | stops[0].flags, 0u);
    // Logged once the state has been told.
    ASSERT_TRUE(log.WaitFor("remote sender start transition=TimedOut"));
    EXPECT_EQ(CurrentState(), State::TimedOut);
    EXPECT_EQ(test.Impl().peerRequestId.load(), 0u);
    EXPECT_EQ(States(), (std::vector<std::string>{"Pending", "Accepted", "TimedOut"}));
}

TEST_F(RemoteStartTest, ATimerWhoseRequestIsNoLongerCurrentDoesNothing) {
    const std::uint32_t id = Request();
    ASSERT_TRUE(test.clock->WaitForSleepers(kSleepers));
    // Counted once the request has logged, so the process logger's thread is among them.
    const std::size_t threadsWithTimer = ThreadCount();
    // Accepted without the negotiation, so only the timer could end the request.
    Answer(K::RequestStartAccepted, 0, id);
    // Makes the sleeping timer stale: it was started for id, which no longer matches the current
    // request.
    test.Impl().peerRequestId.store(id + 1);
    test.clock->Advance(45s);
    // Waits for the timer thread to exit, one thread fewer than before. Without this the checks
    // below could pass merely because the timer had not woken yet.
    ASSERT_TRUE(WaitForThreadCountAtMost(threadsWithTimer - 1));
    EXPECT_EQ(CurrentState(), State::Accepted);
    EXPECT_EQ(log.Count("remote sender start timed out"), 0u);
    EXPECT_TRUE(Sent(K::RequestStopServer).empty());
}

}  // namespace
}  // namespace ShareScreen::EngineTest
