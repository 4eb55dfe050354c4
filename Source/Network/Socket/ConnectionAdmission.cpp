// The limits on accepted connections served at once, per address and in all, and who gives way at them.
#include "ConnectionAdmission.h"

#include "SocketHelpers.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace Network {

namespace {

// At most one line of refusals and places given this often.
constexpr std::chrono::seconds kLineInterval{1};
// How long a new connection waits for the one whose place it took to be gone, so that the
// connections served, with their threads, stay within the limits while a flood churns them.
constexpr std::chrono::seconds kLeaveWait{1};
// What a peer opens for a session: its Control and Media connections, both unheld until their
// first packets are handled. Up to this many places to give, addresses rank alike, so that a
// flood of one connection from each of many addresses makes the oldest place go, never the
// newer one of a peer that has just opened its two.
constexpr std::size_t kPeerPlaces = 2;
// The connections that ended unmatched which count against their address: of the last 10 s,
// and at most this many (seconds of the fastest flood), the oldest forgotten first.
constexpr std::chrono::seconds kEndingWindow{10};
constexpr std::size_t kMostEndings = 8192;

}  // namespace

struct AdmissionTicket::State {
    struct Place {
        std::uint64_t id = 0;
        std::string address;
        std::uint16_t port = 0;
        PlaceHold hold = PlaceHold::Unheld;
        bool claimed = false;
        // Given to a newer connection: it still counts until its ticket is dropped.
        bool leaving = false;
        std::function<void(const std::string&)> end;
    };
    struct Ending {
        std::string address;
        NetworkClock::TimePoint at;
    };

    AdmissionLimits limits;
    std::shared_ptr<NetworkClock> clock;
    mutable std::mutex mutex;
    std::condition_variable released;
    // The rest under mutex. Places in the order they were taken.
    std::vector<Place> places;
    std::uint64_t lastPlace = 0;
    std::optional<NetworkClock::TimePoint> lastLine;
    std::size_t refusedUnlogged = 0;
    std::size_t givenUnlogged = 0;
    // Connections that ended unmatched, oldest first, and their number by address.
    std::deque<Ending> endings;
    std::unordered_map<std::string, std::size_t> endedUnmatched;

    std::vector<Place>::iterator Find(std::uint64_t id) {
        return std::find_if(places.begin(), places.end(), [&](const Place& place) { return place.id == id; });
    }

    std::size_t CountFrom(const std::string& address) const {
        return static_cast<std::size_t>(std::count_if(
            places.begin(), places.end(), [&](const Place& place) { return place.address == address; }));
    }

    static bool MayGive(const Place& place) {
        return place.hold != PlaceHold::Firm && !place.leaving && place.end;
    }

    void NoteEnding(const std::string& address, NetworkClock::TimePoint now) {
        endings.push_back({address, now});
        ++endedUnmatched[address];
        ForgetEndings(now);
    }

    void ForgetEndings(NetworkClock::TimePoint now) {
        while (!endings.empty() &&
               (endings.size() > kMostEndings || now - endings.front().at > kEndingWindow)) {
            const auto count = endedUnmatched.find(endings.front().address);
            if (count != endedUnmatched.end() && --count->second == 0) endedUnmatched.erase(count);
            endings.pop_front();
        }
    }

    std::size_t EndedUnmatched(const std::string& address) const {
        const auto found = endedUnmatched.find(address);
        return found == endedUnmatched.end() ? 0 : found->second;
    }

    // The place a new connection from `address` is given, or places.end().
    std::vector<Place>::iterator PlaceToGive(const std::string& address, bool addressFull) {
        if (addressFull) {
            return std::find_if(places.begin(), places.end(), [&](const Place& place) {
                return place.address == address && place.hold == PlaceHold::Unheld && MayGive(place);
            });
        }
        ForgetEndings(clock->Now());
        // Ranked first by the connections an address lately ended unmatched, then by the places
        // it can give, not by all it has: the held places of a session or a start must not make
        // its address the one that gives way.
        constexpr std::size_t kNone = static_cast<std::size_t>(-1);
        struct Holder {
            std::size_t toGive = 0;
            std::size_t ended = 0;
            std::size_t oldest = kNone;         // of its places to give
            std::size_t oldestNotHeld = kNone;  // of those not held at all
            std::size_t Rank() const { return std::max(toGive, kPeerPlaces); }
        };
        std::map<std::string, Holder> holders;
        for (std::size_t i = 0; i < places.size(); ++i) {
            if (!MayGive(places[i])) continue;
            Holder& holder = holders[places[i].address];
            if (holder.toGive++ == 0) holder.oldest = i;
            if (places[i].hold == PlaceHold::Unheld && holder.oldestNotHeld == kNone)
                holder.oldestNotHeld = i;
        }
        // Greater gives way first.
        const auto order = [](const Holder& h) {
            return std::make_tuple(h.ended, h.Rank(), -static_cast<std::ptrdiff_t>(h.oldest));
        };
        const Holder* chosen = nullptr;
        for (auto& [holderAddress, holder] : holders) {
            holder.ended = EndedUnmatched(holderAddress);
            if (!chosen || order(holder) > order(*chosen)) chosen = &holder;
        }
        if (!chosen) return places.end();
        // Of its places, one not held before a waiting Open.
        const std::size_t given = chosen->oldestNotHeld != kNone ? chosen->oldestNotHeld : chosen->oldest;
        return places.begin() + static_cast<std::ptrdiff_t>(given);
    }

    AdmissionTicket Take(const std::shared_ptr<State>& self, const std::string& address, std::uint16_t port) {
        places.push_back({++lastPlace, address, port, PlaceHold::Unheld, false, false, {}});
        return AdmissionTicket(self, lastPlace);
    }

    // Whether a line may be written now; the caller counts what it does not log.
    bool MayLog() {
        const auto now = clock->Now();
        if (lastLine && now - *lastLine < kLineInterval) return false;
        lastLine = now;
        return true;
    }

    std::string Counts(std::size_t fromAddress, std::size_t served) {
        std::string text = " servedFromAddress=" + std::to_string(fromAddress) +
                           " served=" + std::to_string(served) +
                           " refusedSinceLastLine=" + std::to_string(refusedUnlogged) +
                           " replacedSinceLastLine=" + std::to_string(givenUnlogged);
        refusedUnlogged = 0;
        givenUnlogged = 0;
        return text;
    }
};

AdmissionTicket::AdmissionTicket(std::shared_ptr<State> state, std::uint64_t place)
    : state_(std::move(state)), place_(place) {}

AdmissionTicket::~AdmissionTicket() { Release(); }

AdmissionTicket::AdmissionTicket(AdmissionTicket&& other) noexcept
    : state_(std::move(other.state_)), place_(other.place_) {}

AdmissionTicket& AdmissionTicket::operator=(AdmissionTicket&& other) noexcept {
    if (this != &other) {
        Release();
        state_ = std::move(other.state_);
        place_ = other.place_;
    }
    return *this;
}

void AdmissionTicket::Release() {
    if (!state_) return;
    std::function<void(const std::string&)> end;
    {
        std::lock_guard lock(state_->mutex);
        const auto found = state_->Find(place_);
        if (found != state_->places.end()) {
            end = std::move(found->end);  // destroyed outside the lock
            if (!found->claimed) state_->NoteEnding(found->address, state_->clock->Now());
            state_->places.erase(found);
        }
    }
    state_->released.notify_all();
    state_.reset();
}

void AdmissionTicket::SetEnd(std::function<void(const std::string& reason)> end) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    const auto found = state_->Find(place_);
    if (found != state_->places.end()) std::swap(found->end, end);
}

bool AdmissionTicket::SetHold(PlaceHold hold) {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    const auto found = state_->Find(place_);
    if (found == state_->places.end() || found->leaving) return false;
    found->hold = hold;
    return true;
}

void AdmissionTicket::SetClaimed() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    const auto found = state_->Find(place_);
    if (found != state_->places.end()) found->claimed = true;
}

ConnectionAdmission::ConnectionAdmission(AdmissionLimits limits, std::shared_ptr<NetworkClock> clock)
    : state_(std::make_shared<AdmissionTicket::State>()) {
    state_->limits = limits;
    state_->clock = clock ? std::move(clock) : MakeSteadyNetworkClock();
}

AdmissionTicket ConnectionAdmission::Admit(const std::string& address, std::uint16_t port) {
    AdmissionTicket::State& state = *state_;
    std::string line;
    std::string reason;
    std::function<void(const std::string&)> end;
    std::uint64_t leaving = 0;
    AdmissionTicket ticket;
    {
        std::lock_guard lock(state.mutex);
        const std::size_t fromAddress = state.CountFrom(address);
        const std::size_t served = state.places.size();
        const bool addressFull = fromAddress >= state.limits.perAddress;
        if (!addressFull && served < state.limits.total) {
            return state.Take(state_, address, port);
        }
        reason = addressFull ? "address limit " + std::to_string(state.limits.perAddress)
                             : "connection limit " + std::to_string(state.limits.total);
        const std::string endpoint = "endpoint=[" + address + "]:" + std::to_string(port);
        const auto given = state.PlaceToGive(address, addressFull);
        if (given == state.places.end()) {
            // A connection closed at accept ended unmatched too: a flood refused at the limits
            // counts against its addresses as one whose connections were ended.
            state.NoteEnding(address, state.clock->Now());
            if (!state.MayLog()) {
                ++state.refusedUnlogged;
                return {};
            }
            line = "tcp connection refused " + endpoint + " reason=\"" + reason + "\"" +
                   state.Counts(fromAddress, served);
        } else {
            const std::string ended = "[" + given->address + "]:" + std::to_string(given->port);
            end = std::move(given->end);
            given->leaving = true;
            leaving = given->id;
            ticket = state.Take(state_, address, port);
            if (state.MayLog()) {
                line = "tcp connection given the place of an older one " + endpoint + " reason=\"" + reason +
                       "\" ended=" + ended + state.Counts(fromAddress, served);
            } else {
                ++state.givenUnlogged;
            }
        }
    }
    if (!line.empty()) LogLine("Network", line);
    if (end) {
        end("place given to a newer connection: " + reason);
        std::unique_lock lock(state.mutex);
        state.released.wait_for(lock, kLeaveWait, [&] { return state.Find(leaving) == state.places.end(); });
    }
    return ticket;
}

std::size_t ConnectionAdmission::Served() const {
    std::lock_guard lock(state_->mutex);
    return state_->places.size();
}

std::size_t ConnectionAdmission::ServedFrom(const std::string& address) const {
    std::lock_guard lock(state_->mutex);
    return state_->CountFrom(address);
}

std::size_t ConnectionAdmission::EndedUnmatched(const std::string& address) const {
    std::lock_guard lock(state_->mutex);
    state_->ForgetEndings(state_->clock->Now());
    return state_->EndedUnmatched(address);
}

}  // namespace Network
