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
    // A held place (its connection belongs to a session, or to a start waiting for its
    // answer) is never given away. False when it has already been given away: its connection
    // is being ended. A ticket without a place holds nothing and says true.
    bool SetHeld(bool held);

private:
    friend class ConnectionAdmission;
    struct State;
    AdmissionTicket(std::shared_ptr<State> state, std::uint64_t place);
    void Release();

    std::shared_ptr<State> state_;
    std::uint64_t place_ = 0;
};

// Counts the connections the server serves, by remote address, within the limits. When a
// limit is reached, a new connection is given the place of the oldest connection that is not
// held: of its own address when that address is at its limit, else of the address with the
// most places it can give (unheld, not already given, with an end set), where up to two count
// alike; of two such, the one with the older connection to give. Held places are never counted
// there, so a peer whose session holds its Control connection does not become the one to give
// its newer Media connection, nor does a peer that has just opened both, however many
// addresses a flood of one or two connections each comes from. That connection is
// ended, and Admit returns once its ticket is dropped (or after a second at most); with none
// to give, the new one is refused. The lines that say so are logged at most
// once a second, each counting the refusals and the places given in between, so a flood cannot
// flood the log too. Thread-safe; tickets may outlive it.
class ConnectionAdmission {
public:
    ConnectionAdmission(AdmissionLimits limits, std::shared_ptr<NetworkClock> clock);

    // A ticket for a connection from `address` (numeric host text); an empty one when it is
    // refused.
    AdmissionTicket Admit(const std::string& address, std::uint16_t port);

    std::size_t Served() const;
    std::size_t ServedFrom(const std::string& address) const;

private:
    std::shared_ptr<AdmissionTicket::State> state_;
};

}  // namespace Network
