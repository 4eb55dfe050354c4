/*
 * Hands encoded control packets to an engine built on test components and judges the outcome by
 * the commands it sent back, the lines it logged and the state it was left in. The main test is a
 * table with one packet per case; its loop builds a new engine, runs the case's setup, counts the
 * commands sent so far and only then delivers the packet, so that setup traffic is not taken for
 * an answer. Results are read as soon as HandlePacket returns, so answers must have gone out by
 * then. Two smaller tests cover RTP V2 signaling order and packet types.
 */
#include <functional>
#include <string>
#include <vector>

#include "Network/Packet/PacketHeader.h"
#include "ShareScreenEngineFixture.h"

namespace ShareScreen::EngineTest {
namespace {

using K = ScreenCommandKind;
constexpr auto kScreenCommandPacket = static_cast<std::uint32_t>(Network::PacketType::ScreenCommand);
constexpr auto kVideoNegotiationPacket = static_cast<std::uint32_t>(Network::PacketType::VideoNegotiation);

// The flags come before the request id and the bitrate here, while MakeScreenCommand takes the
// bitrate before the flags. All are plain 32-bit numbers, so a swapped pair still compiles:
// Command(K::FrameSize, 1280, 720, 0, 0, 5) means flags 0, request id 0 and bitrate 5.
std::vector<std::uint8_t> Command(K kind, std::uint32_t width, std::uint32_t height, std::uint32_t flags,
                                  std::uint32_t requestId = 0, std::uint32_t bitrate = 0) {
    return SerializeScreenCommand(MakeScreenCommand(kind, width, height, bitrate, flags, requestId));
}

// The cases are brace-initialized by position, so a new field belongs at the end with a default,
// as the consent has; anywhere else it would shift the values of the existing cases.
struct CommandCase {
    const char* name;
    // Runs before the answers are counted and the log is captured, so it may send and log freely.
    // An ASSERT that fails in it skips the rest of the case.
    std::function<void(EngineUnderTest&)> setup;  // may be empty
    std::vector<std::uint8_t> payload;
    // Compared as a whole list, so an empty one demands that nothing was sent. It also holds
    // commands the started sender sends on its own account, such as the Start Client that follows
    // Request Start Accepted.
    std::vector<K> answers;            // control commands sent while handling, in order
    // It must appear exactly once; a line logged twice fails the case too.
    std::string line;                  // a log line that must appear; empty: none required
    // Counted only from after the setup, which is why a case whose setup opens the receiver can
    // still list "StartReceiver" here.
    std::vector<std::string> absent;   // log lines that must not appear
    // Runs while the engine is still alive, so it sees the state the packet left and not what the
    // teardown makes of it.
    std::function<void(EngineUnderTest&)> check;  // may be empty
    // What the share manager found for a Request Start Server.
    StartServerConsent consent = StartServerConsent::ApprovedByUser;
};

// A legacy Start Client (TCP media, no RTP V2, not negotiated) of the given size.
void StartLegacyReceiver(EngineUnderTest& test, std::uint32_t width = 1280, std::uint32_t height = 720) {
    // Request id 0 is accepted here because no remote start is pending; with an id such as 7 the
    // engine would drop the command as stale. The flag 0x8 is the TCP media capability, without
    // which a Start Client is rejected.
    ASSERT_TRUE(test.engine->HandlePacket(kScreenCommandPacket, Command(K::StartClient, width, height, 0x8)));
    ASSERT_TRUE(test.engine->IsReceiving());
}

// Starts the sender by a direct call and not by a Request Start Server, so no peer request is
// involved and the sender runs under request id 0, as the "StopSender requestId=0" line of a later
// case shows.
void StartLegacySender(EngineUnderTest& test) {
    ShareScreenConfig config;
    config.width = 1280;
    config.height = 720;
    ASSERT_TRUE(test.engine->StartMirrorSender(config, nullptr));
}

TEST(EngineScreenCommands, EachKindActsAnswersOrIgnoresAsTheRolesRequire) {
    const auto receiving = [](EngineUnderTest& t) { EXPECT_TRUE(t.engine->IsReceiving()); };
    const auto notReceiving = [](EngineUnderTest& t) { EXPECT_FALSE(t.engine->IsReceiving()); };
    const auto startReceiver = [](EngineUnderTest& t) { StartLegacyReceiver(t); };
    const auto startSender = [](EngineUnderTest& t) { StartLegacySender(t); };
    // Writes the two atomics directly, so the engine looks as if it had asked a peer to start
    // under id 41 without any request being sent. The cases then use 41 for a matching command and
    // 9 for one that belongs to another request.
    const auto pending = [](EngineUnderTest& t) {
        t.Impl().peerRequestId.store(41);
        t.Impl().remoteSenderStartState.store(RemoteSenderStartState::Pending);
    };
    // Builds a check for the remote start's state and request id together. The values are captured
    // by copy because the check runs long after this call has returned. An expected id of 0 means
    // the request was forgotten, as after a rejection or a failure, while Accepted and Started
    // keep 41.
    const auto state = [](RemoteSenderStartState expected, std::uint32_t peerId) {
        return [expected, peerId](EngineUnderTest& t) {
            EXPECT_EQ(t.Impl().remoteSenderStartState.load(), expected);
            EXPECT_EQ(t.Impl().peerRequestId.load(), peerId);
        };
    };
    // Asks the encoder component itself and not the engine, holding the component's mutex as the
    // other checks do before they read an encoder or window field.
    const auto encoderStarted = [](bool expected) {
        return [expected](EngineUnderTest& t) {
            std::lock_guard lock(t.components->encoder->mutex);
            EXPECT_EQ(t.components->encoder->started, expected);
        };
    };
    // The flags combine capabilities: 0x8 alone is a legacy start over TCP media, 0x48 adds the
    // negotiated bit 0x40, and 0x38 offers RTP V2 beside TCP. 0x30 is therefore 0x38 with TCP
    // media taken away, which is enough to have a Request Start Server rejected. Cases that name
    // no consent run as approved by the user.
    const std::vector<CommandCase> cases = {
        {"malformed payload", {}, {1, 2, 3}, {}, "command ignored: malformed payload bytes=3", {}, {}},
        // Start Client.
        {"Start Client with request id 0 and no pending start opens the receiver", {},
         Command(K::StartClient, 1280, 720, 0x8), {}, "StartReceiver started", {}, receiving},
        {"Start Client with a stale request id", {}, Command(K::StartClient, 1280, 720, 0x8, 7), {},
         "StartClient ignored: stale requestId=7", {}, notReceiving},
        {"Start Client for another request than the pending one", pending, Command(K::StartClient, 1280, 720, 0x8, 9),
         {}, "StartClient ignored: requestId does not match pending remote sender start requestId=9", {},
         state(RemoteSenderStartState::Pending, 41)},
        {"Start Client without TCP media", pending, Command(K::StartClient, 1280, 720, 0x0, 41), {K::RequestStopServer},
         "StartClient rejected: missing TcpMedia capability required by Mac V2", {},
         state(RemoteSenderStartState::StartFailed, 0)},
        {"Start Client with a width of 1", {}, Command(K::StartClient, 1, 720, 0x8), {K::RequestStopServer}, "",
         {"StartReceiver"}, notReceiving},
        {"negotiated Start Client without an accepted offer", {}, Command(K::StartClient, 1280, 720, 0x48), {},
         "StartClient rejected: negotiated candidate mismatch", {}, notReceiving},
        {"matching Start Client starts the pending request", pending, Command(K::StartClient, 1280, 720, 0x8, 41), {},
         "remote sender start transition=Started", {}, state(RemoteSenderStartState::Started, 41)},
        {"a second legacy Start Client of the same size changes nothing", startReceiver,
         Command(K::StartClient, 1280, 720, 0x8), {}, "", {"StartClient", "StartReceiver"}, receiving},
        {"a second legacy Start Client of another size keeps the decoder", startReceiver,
         Command(K::StartClient, 1920, 1080, 0x8), {},
         "StartClient size hint retained without decoder reset hint=1920x1080 activeSps=1280x720", {"StartReceiver"},
         receiving},
        {"Start Client while sending is dropped", startSender, Command(K::StartClient, 1280, 720, 0x8), {}, "",
         {"StartReceiver"}, notReceiving},
        {"Stop Client stops the receiver and returns a started request to Idle",
         [&](EngineUnderTest& t) {
             // The request has to be pending first, or the Start Client with id 41 would be
             // dropped as stale. That command then moves it from Pending to Started, the state
             // from which Stop Client must bring it back to Idle and clear the id.
             pending(t);
             ASSERT_TRUE(t.engine->HandlePacket(kScreenCommandPacket, Command(K::StartClient, 1280, 720, 0x8, 41)));
         },
         Command(K::StopClient, 0, 0, 0), {}, "StopReceiver completed wasReceiving=YES", {},
         state(RemoteSenderStartState::Idle, 0)},
        // Heartbeat.
        {"Ping to an engine that is not receiving gets no Pong", {}, Command(K::Ping, 0, 0, 0, 5), {}, "", {}, {}},
        {"Ping to a receiver is answered with its request id", startReceiver, Command(K::Ping, 0, 0, 0, 5), {K::Pong},
         "", {}, {}},
        // Sender commands.
        {"Frame Size with a flag", startSender, Command(K::FrameSize, 1280, 720, 0x1), {},
         "FrameSize ignored: invalid command fields", {"FrameSize reconfigure"}, {}},
        {"Frame Size with a bitrate", startSender, Command(K::FrameSize, 1280, 720, 0, 0, 5), {},
         "FrameSize ignored: invalid command fields", {}, {}},
        {"Frame Size with a width of 1", startSender, Command(K::FrameSize, 1, 720, 0), {},
         "FrameSize ignored: invalid command fields", {}, {}},
        {"Frame Size reconfigures the sender", startSender, Command(K::FrameSize, 960, 540, 0), {},
         "FrameSize reconfigure completed output=960x540", {}, {}},
        {"Stream Config of 61 is dropped silently", startSender,
         SerializeScreenCommand(MakeStreamConfigCommand(960, 540, 61, 0)), {}, "", {"FrameSize", "StreamConfig"}, {}},
        {"Stream Config of 30 reconfigures", startSender,
         SerializeScreenCommand(MakeStreamConfigCommand(960, 540, 30, 0)), {},
         "FrameSize reconfigure completed output=960x540", {}, {}},
        {"Request Key Frame reaches the encoder", startSender, Command(K::RequestKeyFrame, 0, 0, 0), {}, "", {},
         [](EngineUnderTest& t) {
             std::lock_guard lock(t.components->encoder->mutex);
             // A lower bound, because the counter is not reset after the setup: key frames
             // requested while the sender started would be counted as well.
             EXPECT_GE(t.components->encoder->keyFrameRequests, 1);
         }},
        {"Request Stop Server stops the sender", startSender, Command(K::RequestStopServer, 0, 0, 0), {K::StopClient},
         "StopSender requestId=0", {}, [](EngineUnderTest& t) { EXPECT_FALSE(t.engine->IsSending()); }},
        {"Time Sync Request while not sending is not answered", {},
         SerializeScreenCommand(MakeTimeSyncCommand(K::TimeSyncRequest, 3, 1000, 0, 0)), {}, "", {}, {}},
        {"Time Sync Request with origin 0 is not answered", startSender,
         SerializeScreenCommand(MakeTimeSyncCommand(K::TimeSyncRequest, 3, 0, 0, 0)), {}, "", {}, {}},
        {"Time Sync Request while sending is answered", startSender,
         SerializeScreenCommand(MakeTimeSyncCommand(K::TimeSyncRequest, 3, 1000, 0, 0)), {K::TimeSyncResponse}, "",
         {}, {}},
        // Video Info.
        {"Video Info 0x81 is ignored", startReceiver, Command(K::VideoInfo, 0, 0, 0x81), {}, "", {},
         [](EngineUnderTest& t) {
             std::lock_guard lock(t.components->window->mutex);
             // Differs from the next case by the lowest bit only: 0x80 shows the overlay, while
             // 0x81 must leave it hidden although the receiver is running in both.
             EXPECT_FALSE(t.components->window->videoInfoVisible);
         }},
        {"Video Info 0x80 shows the overlay while receiving", startReceiver, Command(K::VideoInfo, 0, 0, 0x80), {}, "",
         {}, [](EngineUnderTest& t) {
             std::lock_guard lock(t.components->window->mutex);
             EXPECT_TRUE(t.components->window->videoInfoVisible);
         }},
        // Answers to this PC's own request.
        {"Request Start Accepted for another request", pending, Command(K::RequestStartAccepted, 0, 0, 0x40, 9), {}, "",
         {"RequestStartAccepted"}, state(RemoteSenderStartState::Pending, 41)},
        {"Request Start Accepted for the request", pending, Command(K::RequestStartAccepted, 0, 0, 0x40, 41), {},
         "RequestStartAccepted matched requestId=41", {}, state(RemoteSenderStartState::Accepted, 41)},
        {"Request Start Rejected for the request", pending, Command(K::RequestStartRejected, 0, 0, 0, 41), {},
         "RequestStartRejected matched requestId=41", {}, state(RemoteSenderStartState::Rejected, 0)},
        {"Request Start Failed for the request", pending, Command(K::RequestStartFailed, 0, 0, 0, 41), {},
         "RequestStartFailed matched requestId=41", {}, state(RemoteSenderStartState::StartFailed, 0)},
        {"Request Start Failed with no request pending", {}, Command(K::RequestStartFailed, 0, 0, 0, 41), {}, "",
         {"RequestStartFailed"}, state(RemoteSenderStartState::Idle, 0)},
        // A peer asks this PC to send.
        {"Request Start Server without TCP media", {}, Command(K::RequestStartServer, 1280, 720, 0x30, 8),
         {K::RequestStartRejected}, "", {"RequestStartServer"}, encoderStarted(false)},
        {"Request Start Server while receiving", startReceiver, Command(K::RequestStartServer, 1280, 720, 0x38, 8),
         {K::RequestStartRejected}, "RequestStartServer rejected: sender/receiver already active", {}, {}},
        {"Request Start Server while a request is pending", pending,
         Command(K::RequestStartServer, 1280, 720, 0x38, 8), {K::RequestStartRejected},
         "RequestStartServer rejected: sender/receiver already active", {}, {}},
        {"Request Start Server without a consent to an idle engine", {},
         Command(K::RequestStartServer, 1280, 720, 0x8, 8), {K::RequestStartRejected},
         "RequestStartServer rejected: not approved on this PC requestId=8", {"StartSender", "accepted"},
         [](EngineUnderTest& t) { EXPECT_FALSE(t.engine->IsSending()); }, StartServerConsent::Absent},
        {"negotiated Request Start Server without a consent to an idle engine", {},
         Command(K::RequestStartServer, 1280, 720, 0x48, 8), {K::RequestStartRejected},
         "RequestStartServer rejected: not approved on this PC requestId=8", {"StartSender", "accepted"},
         [](EngineUnderTest& t) { EXPECT_FALSE(t.engine->IsNegotiationActive()); }, StartServerConsent::Absent},
        {"Request Start Server without a consent while receiving", startReceiver,
         Command(K::RequestStartServer, 1280, 720, 0x38, 8), {K::RequestStartRejected},
         "RequestStartServer rejected: sender/receiver already active", {}, {}, StartServerConsent::Absent},
        {"Request Start Server invited by this PC's Mirror starts the sender", {},
         Command(K::RequestStartServer, 1280, 720, 0x8, 8), {K::RequestStartAccepted, K::StartClient},
         "RequestStartServer accepted consent=invitation requestId=8", {},
         [](EngineUnderTest& t) { EXPECT_TRUE(t.engine->IsSending()); }, StartServerConsent::InvitedByOwnMirror},
        {"Request Start Server starts the sender", {}, Command(K::RequestStartServer, 1280, 720, 0x8, 8),
         {K::RequestStartAccepted, K::StartClient}, "StartSender requestId=8", {},
         [](EngineUnderTest& t) { EXPECT_TRUE(t.engine->IsSending()); }},
        {"Request Start Server whose sender cannot start",
         [](EngineUnderTest& t) { t.components->encoder->maxWidth = 640; },
         Command(K::RequestStartServer, 1280, 720, 0x8, 8), {K::RequestStartAccepted, K::RequestStartFailed},
         "RequestStartServer failed: StartSender failed", {},
         [](EngineUnderTest& t) { EXPECT_FALSE(t.engine->IsSending()); }},
        {"Request Start Server with a size no display has", {}, Command(K::RequestStartServer, 1, 720, 0x8, 8),
         {K::RequestStartAccepted, K::RequestStartFailed}, "RequestStartServer failed: StartSender failed",
         {"sender mode attempt"}, encoderStarted(false)},
        {"negotiated Request Start Server begins the negotiation", {},
         Command(K::RequestStartServer, 1280, 720, 0x48, 8), {K::RequestStartAccepted}, "", {"StartSender"},
         [](EngineUnderTest& t) {
             // Acceptance and sending are separate steps on the negotiated road. The peer gets
             // Request Start Accepted at once, but no Start Client follows yet, whereas the legacy
             // request with 0x8 sends both while the packet is handled.
             EXPECT_TRUE(t.engine->IsNegotiationActive());
             EXPECT_FALSE(t.engine->IsSending());
         }},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        PacketRecorder control;  // outlives the engine, whose destruction still sends
        EngineUnderTest test;
        // Set before the setup runs, because a setup that starts the sender already needs a way to
        // send its commands.
        test.engine->SetControlSender(control.Sender());
        if (c.setup) c.setup(test);
        // A failed ASSERT leaves only the helper or lambda it stands in, so the loop has to ask
        // for the failure itself; otherwise the packet would go to an engine in the wrong state
        // and report misleading errors.
        if (::testing::Test::HasFatalFailure()) continue;
        // Marks where the answers begin. If the setup sent one command, this is 1 and the
        // comparison starts at sent[1].
        const std::size_t before = CommandsIn(control.Packets()).size();
        TestSupport::LogCapture log;
        // True means that the packet type belongs to the engine, not that the command was carried
        // out: malformed, stale and rejected commands return true as well.
        EXPECT_TRUE(test.engine->HandlePacket(kScreenCommandPacket, c.payload, c.consent));
        const std::vector<ScreenCommand> sent = CommandsIn(control.Packets());
        std::vector<K> answers;
        for (std::size_t i = before; i < sent.size(); ++i) answers.push_back(sent[i].kind);
        EXPECT_EQ(answers, c.answers);
        if (!c.line.empty()) {
            EXPECT_EQ(log.Count(c.line), 1u) << c.line;
        }
        for (const std::string& line : c.absent) EXPECT_EQ(log.Count(line), 0u) << line;
        if (c.check) c.check(test);
        // Every answer carries the command's request id; the sender's own commands carry its own.
        ScreenCommand received;
        // The three-byte malformed payload is let through by the size test, since it cannot be
        // parsed; it expects no answers, so its unset request id is not compared. A payload of 32
        // bytes or more must parse, which also guards the table against a badly built command.
        ASSERT_TRUE(c.payload.size() < 32 || ParseScreenCommand(c.payload, received));
        for (std::size_t i = before; i < sent.size(); ++i) {
            // For a Request Start Server with id 8, Request Start Accepted must carry 8, while the
            // Start Client sent after it is left out of the comparison.
            if (sent[i].kind == K::StartClient || sent[i].kind == K::StopClient) continue;
            EXPECT_EQ(sent[i].requestId, received.requestId) << ScreenCommandKindName(sent[i].kind);
        }
    }
}

// An RTP V2 Start Client asks the sender for its session before the window opens, so that
// the offer and answer run beside the window's start; a window that does not open ends
// that session with the start.
TEST(EngineScreenCommands, RtpV2StartClientSetsUpTheSessionBesideTheWindow) {
    constexpr auto kRtpSignalPacket = static_cast<std::uint32_t>(Network::PacketType::RtpV2Signaling);
    // Both outcomes share one expectation, the signal sent ahead of the window, and differ in what
    // must remain afterwards.
    for (const bool windowOpens : {true, false}) {
        SCOPED_TRACE(windowOpens);
        EngineUnderTest test;
        PacketRecorder control;
        test.engine->SetControlSender(control.Sender());
        // Both ends are the loopback address.
        test.engine->SetRtcAddresses("::1", "::1");
        TestSupport::HeadlessRenderWindow& window = *test.components->window;
        window.startResult = windowOpens;
        std::size_t signalsAtWindowStart = 0;
        // Called from within the window's start, so it records how many signaling packets had gone
        // out at that moment. Counting after HandlePacket could not tell a request sent before the
        // window from one sent after it.
        window.starting = [&] { signalsAtWindowStart = control.Packets(kRtpSignalPacket).size(); };
        ASSERT_TRUE(test.engine->HandlePacket(kScreenCommandPacket, Command(K::StartClient, 1280, 720, 0x38)));
        // Must hold in both runs, because the session is requested before anyone knows whether the
        // window will open. A 0 here would mean that the window was started first.
        EXPECT_EQ(signalsAtWindowStart, 1u);
        EXPECT_EQ(test.engine->IsReceiving(), windowOpens);
        // Nothing answers the session request in this test, so an open window leaves the transport
        // at Connecting. Idle after a failed start shows that the session was ended and not left
        // waiting for an offer.
        EXPECT_EQ(test.Impl().rtpTransport.State(),
                  windowOpens ? RtpV2TransportState::Connecting : RtpV2TransportState::Idle);
        if (!windowOpens) {
            // The sender has already been asked for a session, so it must be told to stop; this
            // has to be the last command sent.
            EXPECT_EQ(CommandsIn(control.Packets()).back().kind, K::RequestStopServer);
        }
    }
}

TEST(EngineScreenCommands, PacketTypesOutsideTheEngineAreNotHandled) {
    EngineUnderTest test;
    TestSupport::LogCapture log;
    // False tells the caller that the type is not the engine's, whatever the payload holds.
    EXPECT_FALSE(test.engine->HandlePacket(0x12345678u, {1, 2, 3}));
    // A lone brace is not complete JSON. The packet still counts as handled because its type is
    // the engine's, and the failure shows only in the log.
    EXPECT_TRUE(test.engine->HandlePacket(kVideoNegotiationPacket, {'{'}));
    EXPECT_EQ(log.Count("[Receive][TCP] Video Negotiation rejected reason="), 1u);
}

}  // namespace
}  // namespace ShareScreen::EngineTest
