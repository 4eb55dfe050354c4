// Who may take this PC now, as a table: each state of this PC's own start, its invitation, a
// waiting request and a running session, and each way a start ends, against each kind of packet
// from the state's host and from another host.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>

#include "Share/TakeoverGate.h"
#include "Support/CaseName.h"

namespace Share {

// Verdicts by name in the table's failure messages.
void PrintTo(Verdict verdict, std::ostream* out) { *out << VerdictName(verdict); }

namespace {

using namespace std::chrono_literals;
using TimePoint = TakeoverGate::TimePoint;

constexpr Verdict T = Verdict::Take;
constexpr Verdict R = Verdict::Refuse;
constexpr Verdict A = Verdict::AskUser;
constexpr Verdict I = Verdict::Invited;
constexpr Verdict B = Verdict::RouteAsBusy;

// The state's host (this PC's own start's peer, the requester, the session's Control peer) and
// another host. The state's host sends on the state's connection: the one the start opened, or
// the Control connection.
const std::string kHost = "fd42::11";
const std::string kOtherHost = "fd42::12";
const int kStateConnectionTag = 1;
const int kOtherConnectionTag = 2;
const int kSecondConnectionTag = 3;
const TakeoverGate::Connection kStateConnection = &kStateConnectionTag;
const TakeoverGate::Connection kOtherConnection = &kOtherConnectionTag;
// Another connection of the state's host.
const TakeoverGate::Connection kSecondConnection = &kSecondConnectionTag;
const TimePoint kClick = TimePoint{} + 1000s;

// What happened before the question, and when it is asked.
struct Story {
    TakeoverGate gate;
    TimePoint now = kClick;
    bool engineBusy = false;
};

using Step = std::function<void(Story&)>;

// This PC's own start to kHost, up to the engine's taking it on.
Step OwnStart(bool mirror, bool takenOn, bool engineBusy) {
    return [=](Story& story) {
        const TakeoverGate::StartId start = story.gate.BeginOwnStart(kHost, mirror);
        story.gate.OwnStartConnected(start, kStateConnection, kClick);
        story.gate.ControlAdopted(kStateConnection, kHost);
        if (takenOn) story.gate.OwnStartTakenOn(start, kClick + 2s);
        story.engineBusy = engineBusy;
    };
}
const Step kMirrorNegotiating = OwnStart(true, true, true);

Step Then(Step first, Step second) {
    return [=](Story& story) {
        first(story);
        second(story);
    };
}

// The engine's report on the start, after its peer said something on the start's connection
// (a Stop Client, a VideoAbort, a Request Stop Server, an answer the start then failed on) or
// after it said nothing.
Step EngineEnds(OwnStartEnd how, bool peerSpoke, bool engineBusy) {
    return [=](Story& story) {
        if (peerSpoke) story.gate.NoteAnswer(kStateConnection);
        story.gate.OwnStartEnded(how);
        story.engineBusy = engineBusy;
    };
}

Step At(std::chrono::seconds afterClick) {
    return [=](Story& story) { story.now = kClick + afterClick; };
}

struct Row {
    const char* name;
    Step story;
    // Offer, Open, session opener, request; each from the state's host, then from another host.
    std::array<Verdict, 8> verdicts;
};

constexpr std::array<Claim, 4> kClaims{Claim::Offer, Claim::Open, Claim::SessionOpener, Claim::Request};

class TakeoverGateTest : public ::testing::TestWithParam<Row> {};

TEST_P(TakeoverGateTest, DecidesWhoMayTakeThisPc) {
    const Row& row = GetParam();
    Story story;
    row.story(story);
    const TakeoverGate::Facts facts{story.now, story.engineBusy};
    for (std::size_t i = 0; i < kClaims.size(); ++i) {
        EXPECT_EQ(story.gate.Decide(kClaims[i], kHost, kStateConnection, facts), row.verdicts[2 * i])
            << ClaimName(kClaims[i]) << " from the state's host";
        EXPECT_EQ(story.gate.Decide(kClaims[i], kOtherHost, kOtherConnection, facts), row.verdicts[2 * i + 1])
            << ClaimName(kClaims[i]) << " from another host";
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(States, TakeoverGateTest, ::testing::Values(
    //                                                                        Offer  Open   Opener Request
    Row{"Idle", [](Story&) {},                                               {T, T, T, T, T, T, A, A}},
    // From the click on, before there is a connection.
    Row{"OwnStartConnecting", [](Story& s) { s.gate.BeginOwnStart(kHost, true); },
                                                                             {T, R, T, R, T, B, A, B}},
    // Connected; the engine probes its encoders and is not busy yet.
    Row{"OwnMirrorProbing", OwnStart(true, false, false),                    {T, R, T, R, T, B, I, B}},
    Row{"OwnMirrorNegotiating", kMirrorNegotiating,                          {T, R, T, R, B, B, I, B}},
    Row{"OwnExtendNegotiating", OwnStart(false, true, true),                 {T, R, T, R, B, B, B, B}},
    // The older start after a silent Extend peer: the negotiation is over, the sender not running yet.
    Row{"OwnExtendOlderStart", OwnStart(false, true, false),                 {T, R, T, R, T, B, A, B}},
    Row{"InvitationLiveWithoutOwnStart",
        [](Story& s) {
            s.gate.ControlAdopted(kStateConnection, kHost);
            s.gate.NoteInvitation(kStateConnection, kHost, kClick);
            s.now = kClick + 14s;
        },                                                                   {T, R, T, R, T, B, I, B}},
    // A waiting request keeps other hosts' media and session openers out, so the user's answer
    // finds the engine free for its host; their requests are put to the user too, who is asked
    // one question at a time.
    Row{"RequestWaitsForTheUser",
        [](Story& s) {
            s.gate.ControlAdopted(kStateConnection, kHost);
            s.gate.BeginRequest(kHost);
        },                                                                   {T, R, T, R, T, R, A, A}},
    // The same while another host's connection is still the Control connection (it offered
    // before the request came, on a connection of its own).
    Row{"RequestWaitsWhileAnotherHostHoldsControl",
        [](Story& s) {
            s.gate.ControlAdopted(kOtherConnection, kOtherHost);
            s.gate.BeginRequest(kHost);
        },                                                                   {T, R, T, R, T, R, A, A}},
    // A session opener's packet is being handed to the engine, which is not busy yet: other
    // connections' claims on the Control connection find this PC taken.
    Row{"StepInHand",
        [](Story& s) {
            s.gate.ControlAdopted(kStateConnection, kHost);
            s.gate.BeginStep(kStateConnection);
        },                                                                   {T, R, T, T, T, B, A, A}},
    Row{"StepHandled",
        [](Story& s) {
            s.gate.ControlAdopted(kStateConnection, kHost);
            s.gate.BeginStep(kStateConnection);
            s.gate.EndStep(kStateConnection);
        },                                                                   {T, T, T, T, T, T, A, A}},
    Row{"StepsConnectionClosed",
        [](Story& s) {
            s.gate.ControlAdopted(kStateConnection, kHost);
            s.gate.BeginStep(kStateConnection);
            s.gate.ConnectionClosed(kStateConnection);
        },                                                                   {T, T, T, T, T, T, A, A}},
    Row{"RequestTakenByTheEngine",
        [](Story& s) {
            s.gate.ControlAdopted(kStateConnection, kHost);
            s.gate.BeginRequest(kHost);
            s.gate.EndRequest(kHost);
        },                                                                   {T, T, T, T, T, T, A, A}},
    Row{"SessionRuns",
        [](Story& s) {
            s.gate.ControlAdopted(kStateConnection, kHost);
            s.engineBusy = true;
        },                                                                   {T, R, T, R, B, B, B, B}},
    // Each way an own start ends.
    Row{"EndsAsItsSenderRuns", Then(kMirrorNegotiating, EngineEnds(OwnStartEnd::Sending, true, true)),
                                                                             {T, R, T, R, B, B, B, B}},
    Row{"EndsWithItsShare",
        Then(kMirrorNegotiating, Then(EngineEnds(OwnStartEnd::Sending, true, true),
                                      [](Story& s) { s.engineBusy = false; })),
                                                                             {T, T, T, T, T, T, A, A}},
    // Its peer's Stop Client (its negotiation reset), VideoAbort or Request Stop Server, or its
    // failure after the peer answered.
    Row{"EndsAfterItsPeerSpoke", Then(kMirrorNegotiating, EngineEnds(OwnStartEnd::Ended, true, false)),
                                                                             {T, T, T, T, T, T, A, A}},
    // A silent peer may still answer with the older request for the rest of the window.
    Row{"EndsWithASilentPeerInItsWindow",
        Then(kMirrorNegotiating, Then(EngineEnds(OwnStartEnd::Ended, false, false), At(16s))),
                                                                             {T, R, T, R, T, B, I, B}},
    Row{"EndsWithASilentPeerPastItsWindow",
        Then(kMirrorNegotiating, Then(EngineEnds(OwnStartEnd::Ended, false, false), At(18s))),
                                                                             {T, T, T, T, T, T, A, A}},
    Row{"EndsWithASilentExtendPeer", Then(OwnStart(false, true, true), EngineEnds(OwnStartEnd::Ended, false, false)),
                                                                             {T, T, T, T, T, T, A, A}},
    Row{"EndsByTheUsersStop",
        Then(kMirrorNegotiating, [](Story& s) {
            s.gate.ControlForgotten();
            s.engineBusy = false;
        }),                                                                  {T, T, T, T, T, T, A, A}},
    // The engine's monitor has not ended the negotiation yet: the engine is still busy.
    Row{"EndsAsItsPeerClosesTheConnection",
        Then(kMirrorNegotiating, [](Story& s) { s.gate.ConnectionClosed(kStateConnection); }),
                                                                             {R, R, T, T, T, T, B, B}},
    Row{"EndsAsAnotherConnectionOfItsPeerOffers",
        Then(kMirrorNegotiating, [](Story& s) {
            s.gate.ControlAdopted(kSecondConnection, kHost);
            s.engineBusy = false;
        }),                                                                  {T, T, T, T, T, T, A, A}},
    Row{"GivesUpBeforeTheEngineTookItOn",
        [](Story& s) { s.gate.EndOwnStart(s.gate.BeginOwnStart(kHost, true)); },
                                                                             {T, T, T, T, T, T, A, A}}),
    TestSupport::ByName());
// clang-format on

// A start that gave up leaves a newer one alone, and an engine report while the newer one
// connects is not about it.
TEST(TakeoverGate, ALateEndOfAnOlderStartLeavesTheNewerOneHeld) {
    TakeoverGate gate;
    const TakeoverGate::StartId older = gate.BeginOwnStart(kHost, false);
    gate.BeginOwnStart(kHost, false);
    gate.EndOwnStart(older);
    gate.OwnStartEnded(OwnStartEnd::Ended);
    EXPECT_TRUE(gate.OwnStartRuns());
    EXPECT_EQ(gate.Decide(Claim::Offer, kOtherHost, kOtherConnection, {kClick, false}), Verdict::Refuse);
}

// A peer's Request on a connection other than the one the Mirror opened is not invited.
TEST(TakeoverGate, OnlyTheInvitedConnectionsRequestIsConsented) {
    Story story;
    kMirrorNegotiating(story);
    EXPECT_EQ(story.gate.Decide(Claim::Request, kHost, kSecondConnection, {kClick + 3s, true}), Verdict::RouteAsBusy);
    EXPECT_EQ(story.gate.Decide(Claim::Request, kHost, kStateConnection, {kClick + 3s, true}), Verdict::Invited);
    // The window counts from the engine's taking the start on.
    EXPECT_EQ(story.gate.Decide(Claim::Request, kHost, kStateConnection, {kClick + 17s, true}), Verdict::Invited);
    EXPECT_EQ(story.gate.Decide(Claim::Request, kHost, kStateConnection, {kClick + 18s, true}), Verdict::RouteAsBusy);
}

// A step in hand holds off its own host's other connections too: only its connection goes on.
TEST(TakeoverGate, AStepInHandRefusesAnOfferOnAnotherConnectionOfItsHost) {
    TakeoverGate gate;
    gate.ControlAdopted(kStateConnection, kHost);
    gate.BeginStep(kStateConnection);
    EXPECT_EQ(gate.Decide(Claim::Offer, kHost, kSecondConnection, {kClick, false}), Verdict::Refuse);
    EXPECT_EQ(gate.Decide(Claim::SessionOpener, kHost, kSecondConnection, {kClick, false}), Verdict::RouteAsBusy);
    // Another connection's end leaves the step alone.
    gate.EndStep(kSecondConnection);
    EXPECT_EQ(gate.Decide(Claim::Offer, kHost, kSecondConnection, {kClick, false}), Verdict::Refuse);
}

// The invitation is its host's: a request on its connection that the owner attributes to another
// host (the connection's address as another host's) is not consented, and the invitation holds
// this PC for its own host against it.
TEST(TakeoverGate, TheInvitationConsentsOnlyItsHostsRequest) {
    TakeoverGate gate;
    gate.NoteInvitation(kStateConnection, kHost, kClick);
    EXPECT_EQ(gate.Decide(Claim::Request, kOtherHost, kStateConnection, {kClick + 1s, false}), Verdict::RouteAsBusy);
    EXPECT_EQ(gate.Decide(Claim::Request, kHost, kStateConnection, {kClick + 1s, false}), Verdict::Invited);
}

// One host whichever way its address is written: its own requests, start, invitation and session
// do not hold it off; another host's address is another host however it is written.
TEST(TakeoverGate, HostsAreComparedAsAddresses) {
    struct Case {
        const char* given;   // how the state's host was given to the gate
        const char* asked;   // how the question names its host
        bool sameHost;
    };
    const Case cases[] = {
        {"fd42::11", "fd42::11", true},
        {"FD42:0:0:0:0:0:0:11", "fd42::11", true},
        {"fd42::0011", "fd42:0::11", true},
        {"fe80::11%3", "fe80::11", true},
        {"fd42::11", "fd42::12", false},
        {"fd42::11", "FD42::12", false},
        {"desk.local", "desk.local", true},
        {"desk.local", "DESK.local", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.given) + " / " + c.asked);
        EXPECT_EQ(TakeoverGate::SameHost(c.given, c.asked), c.sameHost);
        TakeoverGate waiting;
        waiting.BeginRequest(c.given);
        EXPECT_EQ(waiting.Decide(Claim::Offer, c.asked, kOtherConnection, {kClick, false}),
                  c.sameHost ? Verdict::Take : Verdict::Refuse);
        waiting.EndRequest(c.asked);
        EXPECT_EQ(waiting.Decide(Claim::Offer, "fd42::99", kOtherConnection, {kClick, false}),
                  c.sameHost ? Verdict::Take : Verdict::Refuse)
            << "the request ends only by its own host";
        TakeoverGate starting;
        starting.BeginOwnStart(c.given, true);
        EXPECT_EQ(starting.Decide(Claim::Open, c.asked, kOtherConnection, {kClick, false}),
                  c.sameHost ? Verdict::Take : Verdict::Refuse);
        TakeoverGate invited;
        invited.NoteInvitation(kStateConnection, c.given, kClick);
        EXPECT_EQ(invited.Decide(Claim::Request, c.asked, kStateConnection, {kClick, false}),
                  c.sameHost ? Verdict::Invited : Verdict::RouteAsBusy);
        TakeoverGate session;
        session.ControlAdopted(kStateConnection, c.given);
        EXPECT_EQ(session.Decide(Claim::Open, c.asked, kOtherConnection, {kClick, true}),
                  c.sameHost ? Verdict::Take : Verdict::Refuse);
    }
}

}  // namespace
}  // namespace Share
