#pragma once

#include "NetworkClock.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace Network {

// How many accepted connections are served at once, from one remote address and in all.
struct AdmissionLimits {
    std::size_t perAddress = 0;
    std::size_t total = 0;
};

// How firmly a place is held by its connection's owner (see ConnectionAdmission).
enum class PlaceHold {
    Unheld,
    // What a peer needs on its way in and waits with (an early media Open): kept at its own
    // address's limit; at the total limit its address's places not held go before it.
    GivesWay,
    // A session's connection, a packet in hand, a start waiting for its answer: never given.
    Firm,
};

// A place among the served connections; dropping the ticket frees it. Move-only.
class AdmissionTicket {
public:
    AdmissionTicket() = default;
    ~AdmissionTicket();
    AdmissionTicket(AdmissionTicket&& other) noexcept;
    AdmissionTicket& operator=(AdmissionTicket&& other) noexcept;
    AdmissionTicket(const AdmissionTicket&) = delete;
    AdmissionTicket& operator=(const AdmissionTicket&) = delete;

    explicit operator bool() const { return state_ != nullptr; }

    // How the place's connection is ended when a newer connection is given its place, with
    // the limit as the reason. Called on the admitting thread, without the admission's lock.
    // A place is never given away before this is set.
    void SetEnd(std::function<void(const std::string& reason)> end);
    // How the place is held now. False when it has already been given away: its connection
    // is being ended. A ticket without a place holds nothing and says true.
    bool SetHold(PlaceHold hold);
    bool SetHeld(bool held) { return SetHold(held ? PlaceHold::Firm : PlaceHold::Unheld); }
    // The connection was taken up for a session: its end is not counted against its address.
    void SetClaimed();

private:
    friend class ConnectionAdmission;
    struct State;
    AdmissionTicket(std::shared_ptr<State> state, std::uint64_t place);
    void Release();

    std::shared_ptr<State> state_;
    std::uint64_t place_ = 0;
};

// Counts the connections the server serves, by remote address, within the limits, and the
// connections of each address that lately ended without being taken up for a session, refused
// ones included ("unmatched": those of the last 10 s, 8192 at most). When a limit is reached, a
// new connection is given the place of an older connection:
// - at its own address's limit, the oldest of that address that is not held;
// - at the total limit, a place to give (not held firmly, not already given, with an end set)
//   of the address that lately ended the most connections unmatched, then of the address with
//   the most places to give, where up to two count alike, then of the one whose oldest place
//   to give is older; of that address, its oldest place not held, else its oldest waiting Open.
// Held places never count as places to give, so a peer whose session holds its Control
// connection does not become the one to give its newer Media connection, nor does a peer that
// has just opened both, however many addresses a flood of one or two connections each comes
// from. A flood whose connections are ended unmatched, or refused, gives its own places first,
// and the places of its addresses that have waited longest next: a requester whose connections
// were taken up keeps its young ones and its waiting Open while the flood's can go, also where
// the flood's connections wait as early Opens too. The connection whose place is given is
// ended, and Admit returns once its ticket is dropped (or after a second at most); with none to
// give, the new one is refused. The lines that say so are logged at most once a second, each
// counting the refusals and the places given in between, so a flood cannot flood the log too.
// Thread-safe; tickets may outlive it.
class ConnectionAdmission {
public:
    ConnectionAdmission(AdmissionLimits limits, std::shared_ptr<NetworkClock> clock);

    // A ticket for a connection from `address` (numeric host text); an empty one when it is
    // refused.
    AdmissionTicket Admit(const std::string& address, std::uint16_t port);

    std::size_t Served() const;
    std::size_t ServedFrom(const std::string& address) const;
    // Connections from `address` that lately ended unmatched.
    std::size_t EndedUnmatched(const std::string& address) const;

private:
    std::shared_ptr<AdmissionTicket::State> state_;
};

}  // namespace Network
