#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Clock/EngineClock.h"

namespace Share {

// What a packet from a host would take of this PC.
enum class Claim {
    Offer,          // a media handshake's Offer: its connection becomes the Control connection
    Open,           // a media handshake's Open: its connection becomes, or waits to become, the Media connection
    SessionOpener,  // capabilities to send, or Start Client or Request Start Server with the session flag:
                    // its connection becomes the Control connection
    Request,        // Request Start Server with the session flag: this PC would send its screen
};

enum class Verdict {
    Take,         // handled as usual; an Open is then matched to its Offer or waits for it
    Refuse,       // an Offer, Open or session opener turned away; its connection stays unassigned and
                  // a session opener is dropped, wherever it came
    AskUser,      // a request put to the user
    Invited,      // a request on the connection of this PC's own Mirror, within its window: consented unasked
    RouteAsBusy,  // not taken up: handed on as an ordinary packet, so dropped unless it came on the Control
                  // connection, where a busy engine answers a request Rejected
};

const char* ClaimName(Claim claim);
const char* VerdictName(Verdict verdict);

// How this PC's own start ended, as the engine reports it.
enum class OwnStartEnd { Sending, Ended };

// Whether a host may take this PC now: the one answer for every packet that could (an Offer,
// an Open, a session opener, a request), and the state it rests on. That is this PC's own Mirror
// or Extend start and its peer, from the click until the start fails, its negotiation is reset or
// its sender runs; a Mirror's invitation to its peer to answer with a request; the requests that
// wait for the user or the engine; the session a connection's packet opened while the engine
// takes it (the step in hand); and the session's Control connection. While one of them holds
// this PC for a host, other hosts take nothing, as while a share runs.
//
// Pure: no sockets, no engine, no clock of its own. The owner feeds it events and, with each
// question, the time and whether the engine is busy; it serialises all calls (the share manager
// holds its mutex). Hosts are compared by SameHost, connections only by identity.
class TakeoverGate {
public:
    using TimePoint = ShareScreen::EngineClock::TimePoint;
    using Connection = const void*;
    using StartId = std::uint64_t;

    // How long after its capability offer this PC's own Mirror's peer may still answer it with a
    // request instead of the negotiation: an older peer's request comes well within it.
    static constexpr std::chrono::seconds kInvitationWindow{15};

    // What holds at the moment of a question.
    struct Facts {
        TimePoint now{};
        // Sending, receiving, a remote sender start in progress or a video negotiation active.
        bool engineBusy = false;
    };

    // One host, whichever way an address names it (case, zeros, a scope); a text that is no
    // address only as itself.
    static bool SameHost(const std::string& a, const std::string& b);

    Verdict Decide(Claim claim, const std::string& host, Connection connection, const Facts& facts) const;

    // This PC's own start, from the click on: it holds this PC for its peer's host.
    StartId BeginOwnStart(const std::string& peerHost, bool mirror);
    // Its connection is open; a Mirror's invitation to its peer opens on it.
    void OwnStartConnected(StartId start, Connection connection, TimePoint now);
    // The engine took the start on and reports its end from now on; a Mirror's window counts from here.
    void OwnStartTakenOn(StartId start, TimePoint now);
    // The start gave up before the engine took it on (its connect failed, the engine refused it).
    void EndOwnStart(StartId start);
    // The engine's report on the start it took on. A Mirror whose peer has said nothing yet may
    // still be answered with the older request: its invitation stays for its window.
    void OwnStartEnded(OwnStartEnd how);
    bool OwnStartRuns() const { return own_.has_value(); }
    // A packet other than a request arrived on the connection: on the own start's connection,
    // its peer has answered (and is no older peer that answers with a request only).
    void NoteAnswer(Connection connection);

    // A request put to the user or consented by the invitation, until the engine has taken it.
    void BeginRequest(const std::string& host);
    void EndRequest(const std::string& host);

    // A connection's packet opened a session and is being handed to the engine, which shows
    // nothing busy until it has it: meanwhile other connections' claims on the Control connection
    // find this PC taken. Ends when that packet is handled.
    void BeginStep(Connection connection);
    void EndStep(Connection connection);

    // An invitation on the connection, open from now (this PC's own Mirror opens one itself).
    void NoteInvitation(Connection connection, const std::string& host, TimePoint now);

    void ControlAdopted(Connection connection, const std::string& host);
    void ControlForgotten();
    // The peer closed it, or the network's limits ended it.
    void ConnectionClosed(Connection connection);

private:
    struct OwnStart {
        StartId id = 0;
        std::string host;
        bool mirror = false;
        Connection connection = nullptr;  // none while it connects
        bool takenOn = false;
        bool peerAnswered = false;
    };
    struct Invitation {
        Connection connection = nullptr;
        std::string host;
        TimePoint since{};
    };
    struct Control {
        Connection connection = nullptr;
        std::string host;
    };

    bool HeldForOtherHost(const std::string& host, TimePoint now) const;
    bool RequestOfOtherHostWaits(const std::string& host) const;
    bool InvitationLive(TimePoint now) const;
    // The invitation's connection, from its host.
    bool InvitedOn(Connection connection, const std::string& host, TimePoint now) const;
    bool StepOfOtherConnection(Connection connection) const;
    // Ends the own start; its invitation goes too unless kept.
    void EndOwn(bool keepInvitation);

    std::optional<OwnStart> own_;
    StartId lastStart_ = 0;
    std::optional<Invitation> invitation_;
    std::vector<std::string> requestHosts_;  // one entry per request
    std::optional<Control> control_;
    Connection step_ = nullptr;  // the step in hand's connection, none when no step is
};

}  // namespace Share
