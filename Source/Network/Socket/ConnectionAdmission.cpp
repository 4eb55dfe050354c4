// The limits on accepted connections served at once: per remote address and in all.
#include "ConnectionAdmission.h"

#include "SocketHelpers.h"

#include <optional>

namespace Network {

namespace {

// At most one refusal line this often.
constexpr std::chrono::seconds kRefusalLogInterval{1};

}  // namespace

struct AdmissionTicket::State {
    AdmissionLimits limits;
    std::shared_ptr<NetworkClock> clock;
    mutable std::mutex mutex;
    std::map<std::string, std::size_t> servedFrom;
    std::size_t served = 0;
    std::optional<NetworkClock::TimePoint> lastRefusalLine;
    std::size_t refusedUnlogged = 0;
};

AdmissionTicket::AdmissionTicket(std::shared_ptr<State> state, std::string address)
    : state_(std::move(state)), address_(std::move(address)) {}

AdmissionTicket::~AdmissionTicket() { Release(); }

AdmissionTicket::AdmissionTicket(AdmissionTicket&& other) noexcept
    : state_(std::move(other.state_)), address_(std::move(other.address_)) {}

AdmissionTicket& AdmissionTicket::operator=(AdmissionTicket&& other) noexcept {
    if (this != &other) {
        Release();
        state_ = std::move(other.state_);
        address_ = std::move(other.address_);
    }
    return *this;
}

void AdmissionTicket::Release() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        const auto found = state_->servedFrom.find(address_);
        if (found != state_->servedFrom.end() && --found->second == 0) state_->servedFrom.erase(found);
        --state_->served;
    }
    state_.reset();
}

ConnectionAdmission::ConnectionAdmission(AdmissionLimits limits, std::shared_ptr<NetworkClock> clock)
    : state_(std::make_shared<AdmissionTicket::State>()) {
    state_->limits = limits;
    state_->clock = clock ? std::move(clock) : MakeSteadyNetworkClock();
}

AdmissionTicket ConnectionAdmission::Admit(const std::string& address, std::uint16_t port) {
    std::string line;
    {
        std::lock_guard lock(state_->mutex);
        const auto found = state_->servedFrom.find(address);
        const std::size_t fromAddress = found == state_->servedFrom.end() ? 0 : found->second;
        const bool addressFull = fromAddress >= state_->limits.perAddress;
        if (!addressFull && state_->served < state_->limits.total) {
            ++state_->servedFrom[address];
            ++state_->served;
            return AdmissionTicket(state_, address);
        }
        const auto now = state_->clock->Now();
        if (state_->lastRefusalLine && now - *state_->lastRefusalLine < kRefusalLogInterval) {
            ++state_->refusedUnlogged;
            return {};
        }
        line = "tcp connection refused endpoint=[" + address + "]:" + std::to_string(port) + " reason=\"" +
               (addressFull ? "address limit " + std::to_string(state_->limits.perAddress)
                            : "connection limit " + std::to_string(state_->limits.total)) +
               "\" servedFromAddress=" + std::to_string(fromAddress) + " served=" + std::to_string(state_->served) +
               " refusedSinceLastLine=" + std::to_string(state_->refusedUnlogged);
        state_->lastRefusalLine = now;
        state_->refusedUnlogged = 0;
    }
    LogLine("Network", line);
    return {};
}

std::size_t ConnectionAdmission::Served() const {
    std::lock_guard lock(state_->mutex);
    return state_->served;
}

std::size_t ConnectionAdmission::ServedFrom(const std::string& address) const {
    std::lock_guard lock(state_->mutex);
    const auto found = state_->servedFrom.find(address);
    return found == state_->servedFrom.end() ? 0 : found->second;
}

}  // namespace Network
