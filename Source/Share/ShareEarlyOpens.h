#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

// Where a media Open that came before its Offer may wait for it.
namespace Share {

// How many early Opens wait at once, from one host and in all.
struct EarlyOpenLimits {
    std::size_t perHost = 0;
    std::size_t total = 0;
};

// Where a newcomer's early Open waits: nowhere (refused), in a free place, or in the place of
// the waiting entry at index `displaced`.
struct EarlyOpenPlace {
    bool taken = false;
    std::optional<std::size_t> displaced;
};

// How many early Opens a host sent lately (none when not given).
using RecentOpenCount = std::function<std::size_t(const std::string& host)>;

// `waitingHosts` are the hosts of the Opens waiting now, oldest first. A host at its limit is
// refused. A full list makes room by dropping the oldest entry of the host with the most
// entries, and only when that host has more entries than the newcomer's: no host displaces its
// own entries or those of a host that has no more than it has, so however many addresses a
// flood has, a requester whose host has no entry yet always finds a place. Of hosts with as many
// entries, the one that sent the most early Opens lately gives way, then the one with the older
// entry: a flood that keeps sending from many addresses displaces its own entries, not the one
// Open of a requester whose Offer follows.
EarlyOpenPlace FindEarlyOpenPlace(const std::vector<std::string>& waitingHosts, const std::string& host,
                                  EarlyOpenLimits limits, const RecentOpenCount& recent = {});

// The early Opens of the last `window` by host that no Offer matched, the last `most` at most,
// oldest forgotten first: a requester's Opens, each followed by its Offer, do not count against
// it, while a flood's, never matched, do.
class RecentEarlyOpens {
public:
    using Clock = std::chrono::steady_clock;

    RecentEarlyOpens(Clock::duration window, std::size_t most) : window_(window), most_(most) {}

    void Note(const std::string& host, Clock::time_point now);
    // An Offer matched one of the host's early Opens: it counts no more.
    void Matched(const std::string& host);
    // As of the last Note.
    std::size_t Count(const std::string& host) const;

private:
    struct Sent {
        std::string host;
        Clock::time_point at;
    };
    void Forget();

    const Clock::duration window_;
    const std::size_t most_;
    std::deque<Sent> sent_;
    std::unordered_map<std::string, std::size_t> counts_;
    // Per host, how many of its Opens still in sent_ no longer count.
    std::unordered_map<std::string, std::size_t> matched_;
};

}  // namespace Share
