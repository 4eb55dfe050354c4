#pragma once

#include <cstddef>
#include <optional>
#include <string>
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

// `waitingHosts` are the hosts of the Opens waiting now, oldest first. A host at its limit is
// refused. A full list makes room by dropping the oldest entry of the host with the most
// entries (of two such, the one with the older entry), and only when that host has more
// entries than the newcomer's: no host displaces its own entries or those of a host that has
// no more than it has, so however many addresses a flood has, a requester whose host has no
// entry yet always finds a place.
EarlyOpenPlace FindEarlyOpenPlace(const std::vector<std::string>& waitingHosts, const std::string& host,
                                  EarlyOpenLimits limits);

}  // namespace Share
