// Whether a host may take this PC now, and the state of this PC's own start, invitation,
// waiting requests and session that the answer rests on.
#include "Share/TakeoverGate.h"

#include <algorithm>

#include "Share/ShareEndpoints.h"

namespace Share {

const char* ClaimName(Claim claim) {
    switch (claim) {
        case Claim::Offer:
            return "Offer";
        case Claim::Open:
            return "Open";
        case Claim::SessionOpener:
            return "SessionOpener";
        case Claim::Request:
            return "Request";
    }
    return "Unknown";
}

const char* VerdictName(Verdict verdict) {
    switch (verdict) {
        case Verdict::Take:
            return "Take";
        case Verdict::Refuse:
            return "Refuse";
        case Verdict::AskUser:
            return "AskUser";
        case Verdict::Invited:
            return "Invited";
        case Verdict::RouteAsBusy:
            return "RouteAsBusy";
    }
    return "Unknown";
}

bool TakeoverGate::SameHost(const std::string& a, const std::string& b) { return HostKey(a) == HostKey(b); }

Verdict TakeoverGate::Decide(Claim claim, const std::string& host, Connection connection, const Facts& facts) const {
    const bool held = HeldForOtherHost(host, facts.now);
    // Only the claims that would take the Control connection wait for a step in hand; an Open
    // takes none, and a request waits for the user.
    const bool busy = facts.engineBusy || StepOfOtherConnection(connection);
    switch (claim) {
        case Claim::Offer: {
            // While the engine is busy only the Control connection itself may offer again.
            const bool onControl = control_ && control_->connection == connection;
            if (held || RequestOfOtherHostWaits(host) || (busy && !onControl)) return Verdict::Refuse;
            return Verdict::Take;
        }
        case Claim::Open: {
            const bool sessionOfOtherHost = facts.engineBusy && control_ && !SameHost(control_->host, host);
            if (held || RequestOfOtherHostWaits(host) || sessionOfOtherHost) return Verdict::Refuse;
            return Verdict::Take;
        }
        case Claim::SessionOpener:
            // The user's answer to a waiting request is kept for its host, as from its Offer.
            if (RequestOfOtherHostWaits(host)) return Verdict::Refuse;
            // A running session keeps its Control connection.
            if (held || (busy && control_)) return Verdict::RouteAsBusy;
            return Verdict::Take;
        case Claim::Request:
            if (InvitedOn(connection, host, facts.now)) return Verdict::Invited;
            if (held || facts.engineBusy) return Verdict::RouteAsBusy;
            return Verdict::AskUser;
    }
    return Verdict::Refuse;
}

TakeoverGate::StartId TakeoverGate::BeginOwnStart(const std::string& peerHost, bool mirror) {
    EndOwn(false);
    invitation_.reset();
    own_ = OwnStart{++lastStart_, peerHost, mirror};
    return own_->id;
}

void TakeoverGate::OwnStartConnected(StartId start, Connection connection, TimePoint now) {
    if (!own_ || own_->id != start) return;
    own_->connection = connection;
    if (own_->mirror) invitation_ = Invitation{connection, own_->host, now};
}

void TakeoverGate::OwnStartTakenOn(StartId start, TimePoint now) {
    if (!own_ || own_->id != start) return;
    own_->takenOn = true;
    // A silent peer answers with the older request only after the engine's capability wait,
    // which begins now, however long the encoder probes before it took.
    if (own_->mirror && invitation_ && invitation_->connection == own_->connection) invitation_->since = now;
}

void TakeoverGate::EndOwnStart(StartId start) {
    if (own_ && own_->id == start) EndOwn(false);
}

void TakeoverGate::OwnStartEnded(OwnStartEnd how) {
    // A start still connecting has nothing the engine could report on.
    if (!own_ || !own_->connection) return;
    const bool silentMirrorPeer = how == OwnStartEnd::Ended && own_->mirror && own_->takenOn && !own_->peerAnswered;
    EndOwn(silentMirrorPeer);
}

void TakeoverGate::NoteAnswer(Connection connection) {
    if (own_ && connection && own_->connection == connection) own_->peerAnswered = true;
}

void TakeoverGate::BeginRequest(const std::string& host) { requestHosts_.push_back(host); }

void TakeoverGate::EndRequest(const std::string& host) {
    const auto found = std::find_if(requestHosts_.begin(), requestHosts_.end(),
                                    [&](const std::string& waiting) { return SameHost(waiting, host); });
    if (found != requestHosts_.end()) requestHosts_.erase(found);
}

void TakeoverGate::BeginStep(Connection connection) { step_ = connection; }

void TakeoverGate::EndStep(Connection connection) {
    if (step_ == connection) step_ = nullptr;
}

void TakeoverGate::NoteInvitation(Connection connection, const std::string& host, TimePoint now) {
    invitation_ = Invitation{connection, host, now};
}

void TakeoverGate::ControlAdopted(Connection connection, const std::string& host) {
    // The own start's connection stays the session's; another one means the start is over.
    if (own_ && own_->connection && own_->connection != connection) EndOwn(false);
    control_ = Control{connection, host};
}

void TakeoverGate::ControlForgotten() {
    control_.reset();
    if (own_ && own_->connection) EndOwn(false);
    invitation_.reset();
}

void TakeoverGate::ConnectionClosed(Connection connection) {
    if (!connection) return;
    if (control_ && control_->connection == connection) control_.reset();
    if (step_ == connection) step_ = nullptr;
    if (own_ && own_->connection == connection) EndOwn(false);
    if (invitation_ && invitation_->connection == connection) invitation_.reset();
}

bool TakeoverGate::HeldForOtherHost(const std::string& host, TimePoint now) const {
    if (own_ && !SameHost(own_->host, host)) return true;
    return InvitationLive(now) && !SameHost(invitation_->host, host);
}

bool TakeoverGate::RequestOfOtherHostWaits(const std::string& host) const {
    return !requestHosts_.empty() &&
           std::none_of(requestHosts_.begin(), requestHosts_.end(),
                        [&](const std::string& waiting) { return SameHost(waiting, host); });
}

bool TakeoverGate::InvitationLive(TimePoint now) const {
    return invitation_ && now - invitation_->since <= kInvitationWindow;
}

bool TakeoverGate::InvitedOn(Connection connection, const std::string& host, TimePoint now) const {
    return InvitationLive(now) && connection && invitation_->connection == connection &&
           SameHost(invitation_->host, host);
}

bool TakeoverGate::StepOfOtherConnection(Connection connection) const {
    return step_ != nullptr && step_ != connection;
}

void TakeoverGate::EndOwn(bool keepInvitation) {
    if (!own_) return;
    if (!keepInvitation && invitation_ && own_->connection && invitation_->connection == own_->connection) {
        invitation_.reset();
    }
    own_.reset();
}

}  // namespace Share
