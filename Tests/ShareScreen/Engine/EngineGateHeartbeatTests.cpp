/*
 * Drives the sender's transport choice and the heartbeat through scripted times, with no thread or
 * real clock: both classes take the current time as an argument. Each case uses one object for all
 * its steps, so a step depends on what the earlier ones left behind, such as a latched decision or
 * an outstanding Ping. Pairs of steps one millisecond apart pin down the exact deadlines.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ShareScreen/Engine/Policy/HeartbeatState.h"
#include "ShareScreen/Engine/Policy/SenderTransportGate.h"

namespace ShareScreen {
namespace {

using D = MediaTransportDecision;

// The gate is armed at time 0, so atMs is also the time since arming. Steps must be listed in
// rising order of time.
struct GateStep {
    std::uint64_t atMs;
    bool rtpConnected;
    bool rtpFailed;
    bool tcpReady;
    D expected;
};

struct GateCase {
    const char* name;
    // When false, Arm is not called at all and the two settings below have no effect.
    bool armed;
    bool useRtp;
    bool tcpAllowed;
    std::vector<GateStep> steps;
};

// The RTP V2 phase ends at 10000 ms and the whole attempt at 15000 ms, both counted from Arm. A
// decision other than Pending is final: RTP V2 chosen at 9000 stays chosen when the connection
// fails at 9100, and Failed at 15000 is not undone by a TCP connection that is ready at 15100.
TEST(SenderTransportGate, DecidesByDeadlinesAndLatchesTheFirstDecision) {
    const std::vector<GateCase> cases = {
        {"RTP V2 connects at 9 s", true, true, true,
         {{0, false, false, true, D::Pending}, {9000, true, false, true, D::RtpV2}, {9100, false, true, true, D::RtpV2}}},
        {"media Ready does not end the RTP phase early", true, true, true,
         {{9999, false, false, true, D::Pending}, {10000, false, false, true, D::Tcp}}},
        {"TCP phase without Ready fails at 15 s", true, true, true,
         {{10000, false, false, false, D::Pending},
          {14999, false, false, false, D::Pending},
          {15000, false, false, false, D::Failed},
          {15100, false, false, true, D::Failed}}},
        {"a late RTP V2 connection after the fall-back is not taken", true, true, true,
         {{10000, false, false, false, D::Pending}, {11000, true, false, false, D::Pending},
          {12000, true, false, true, D::Tcp}}},
        {"RTP V2 failure enters the TCP phase at once", true, true, true,
         {{500, false, true, false, D::Pending}, {600, false, false, true, D::Tcp}}},
        {"TCP not allowed stays Pending for ever", true, true, false,
         {{500, false, true, true, D::Pending}, {10000, false, false, true, D::Pending},
          {3600000, false, true, true, D::Pending}}},
        {"TCP not allowed still takes RTP V2 before its deadline", true, true, false,
         {{9000, true, false, false, D::RtpV2}}},
        {"a gate started without RTP V2 takes the ready connection", true, false, true,
         {{0, false, false, false, D::Pending}, {100, true, false, true, D::Tcp}}},
        {"an inactive gate decides nothing", false, true, true,
         {{0, true, false, true, D::Pending}, {20000, false, true, false, D::Pending}}},
    };
    for (const GateCase& c : cases) {
        SCOPED_TRACE(c.name);
        SenderTransportGate gate;
        if (c.armed) gate.Arm(0, c.useRtp, c.tcpAllowed);
        for (const GateStep& step : c.steps) {
            SCOPED_TRACE(step.atMs);
            // Decide changes the gate as well as answering, since it moves between phases and
            // latches, so it is called exactly once per step.
            EXPECT_EQ(gate.Decide(step.atMs, step.rtpConnected, step.rtpFailed, step.tcpReady), step.expected);
        }
    }
}

TEST(SenderTransportGate, RearmingAfterAFailedRtpV2FallsToTcpAtOnceOrStaysPending) {
    for (const bool tcpAllowed : {true, false}) {
        SCOPED_TRACE(tcpAllowed);
        SenderTransportGate gate;
        gate.Arm(0, true, tcpAllowed);
        ASSERT_EQ(gate.Decide(2000, true, false, false), D::RtpV2);
        // Arming again drops the latched RtpV2 decision and starts new deadlines at 30000. The TCP
        // permission is read back from the gate, which has to keep it through the first decision.
        gate.Arm(30000, true, gate.TcpAllowed());
        EXPECT_EQ(gate.Decide(30000, false, true, false), D::Pending);
        // The reported failure moves the gate to its TCP phase only where TCP is allowed;
        // otherwise it just stays Pending.
        EXPECT_EQ(gate.FellBackToTcp(), tcpAllowed);
        EXPECT_EQ(gate.Decide(44999, false, true, false), D::Pending);
        // The limit is 15000 ms after the second Arm, 30000 + 15000, and not a shorter time after
        // the early fall-back.
        EXPECT_EQ(gate.Decide(45000, false, true, false), tcpAllowed ? D::Failed : D::Pending);
    }
}

struct HeartbeatStep {
    std::uint64_t atMs;
    // Called with the step's own time just before Tick, so the event and the tick share one
    // moment.
    std::function<void(HeartbeatState&, std::uint64_t)> before;  // may be empty
    HeartbeatTick expected;
};

struct HeartbeatCase {
    const char* name;
    bool sender;
    std::vector<HeartbeatStep> steps;
};

// A sender pings after 1000 ms without a packet from its peer, then waits 5000 ms for the Pong; a
// receiver never pings and gives up after 5000 ms without activity. With the last peer packet at
// 1799 the Ping is due at 2799. A timeout is reported once: after PongTimeout at 6000 the tick at
// 9000 gives None.
TEST(HeartbeatState, TicksPingsAndTimeOutsByRole) {
    const auto peerPacket = [](HeartbeatState& h, std::uint64_t now) { h.NotePeerPacket(now); };
    const auto incoming = [](HeartbeatState& h, std::uint64_t now) { h.NoteIncoming(now); };
    const auto pong = [](HeartbeatState& h, std::uint64_t now) { h.OnPong(now); };
    const auto ping = [](HeartbeatState& h, std::uint64_t now) { EXPECT_TRUE(h.OnPing(now)); };
    // Stamps one millisecond ahead of the tick that follows. The times are unsigned, so a plain
    // 4000 - 4001 would wrap to a huge value and look like a timeout; the new limit is 4001 + 5000
    // = 9001.
    const auto incomingLater = [](HeartbeatState& h, std::uint64_t now) { h.NoteIncoming(now + 1); };
    using T = HeartbeatTick;
    const std::vector<HeartbeatCase> cases = {
        {"a silent sender pings after 1000 ms", true, {{999, {}, T::None}, {1000, {}, T::SendPing}}},
        {"a packet from the receiver postpones the Ping", true,
         {{800, peerPacket, T::None}, {1799, peerPacket, T::None}, {2798, {}, T::None}, {2799, {}, T::SendPing}}},
        {"the receiver's kind of activity moves no Ping", true,
         {{800, incoming, T::None}, {1000, incoming, T::SendPing}}},
        {"an unanswered Ping times out 5000 ms after it", true,
         {{1000, {}, T::SendPing}, {5999, {}, T::None}, {6000, {}, T::PongTimeout}, {9000, {}, T::None}}},
        {"other packets do not answer a Ping", true,
         {{1000, {}, T::SendPing}, {3000, peerPacket, T::None}, {5500, peerPacket, T::None},
          {6000, {}, T::PongTimeout}}},
        {"a Pong rearms the Ping 1000 ms later", true,
         {{1000, {}, T::SendPing}, {1500, pong, T::None}, {2499, {}, T::None}, {2500, {}, T::SendPing}}},
        {"a silent receiver times out after 5000 ms", false, {{4999, {}, T::None}, {5000, {}, T::ActivityTimeout}}},
        {"Ping, picture and cursor refresh the receiver", false,
         {{4000, ping, T::None}, {8000, incoming, T::None}, {12999, {}, T::None}, {13000, {}, T::ActivityTimeout}}},
        {"a receiver never pings, and other packets keep it no longer", false,
         {{1000, peerPacket, T::None}, {2000, {}, T::None}, {4999, peerPacket, T::None},
          {5000, {}, T::ActivityTimeout}}},
        // A picture that arrives while the monitor's pass runs stamps a time after that pass's now.
        {"a stamp later than now counts as no time passed", false,
         {{4000, incomingLater, T::None}, {9000, {}, T::None}, {9001, {}, T::ActivityTimeout}}},
    };
    for (const HeartbeatCase& c : cases) {
        SCOPED_TRACE(c.name);
        HeartbeatState heartbeat;
        // Starting counts as the first activity, so the first Ping or timeout is measured from 0.
        heartbeat.Start(c.sender, 0);
        for (const HeartbeatStep& step : c.steps) {
            SCOPED_TRACE(step.atMs);
            if (step.before) step.before(heartbeat, step.atMs);
            EXPECT_EQ(heartbeat.Tick(step.atMs), step.expected);
        }
    }
    // Not started: a Ping is refused, and no length of silence produces a Ping or a timeout.
    HeartbeatState stopped;
    EXPECT_FALSE(stopped.OnPing(10));
    EXPECT_EQ(stopped.Tick(100000), HeartbeatTick::None);
}

}  // namespace
}  // namespace ShareScreen
