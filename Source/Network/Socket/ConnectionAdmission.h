#pragma once

#include "NetworkClock.h"

#include <cstddef>
#include <cstdint>
#include <map>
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

private:
    friend class ConnectionAdmission;
    struct State;
    AdmissionTicket(std::shared_ptr<State> state, std::string address);
    void Release();

    std::shared_ptr<State> state_;
    std::string address_;
};

// Counts the connections the server serves, by remote address, and refuses one beyond the
// limits. Refusals are logged at most once a second, each line counting the ones in between,
// so a flood cannot flood the log too. Thread-safe; tickets may outlive it.
class ConnectionAdmission {
public:
    ConnectionAdmission(AdmissionLimits limits, std::shared_ptr<NetworkClock> clock);

    // A ticket while there is room for one more connection from `address` (numeric host
    // text); an empty one when a limit is reached, after logging the refusal as said above.
    AdmissionTicket Admit(const std::string& address, std::uint16_t port);

    std::size_t Served() const;
    std::size_t ServedFrom(const std::string& address) const;

private:
    std::shared_ptr<AdmissionTicket::State> state_;
};

}  // namespace Network
