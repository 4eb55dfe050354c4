// The rule for where an early media Open waits: the limits per host and in all, and who gives way.
#include "Share/ShareEarlyOpens.h"

#include <map>

namespace Share {

// For example, with limits of 3 per host and 4 in all and A, B, A, C waiting, a newcomer D gets
// index 0, the older entry of A. With A, B, C, D waiting, another Open from A is refused, since no
// host has more than its one entry.
EarlyOpenPlace FindEarlyOpenPlace(const std::vector<std::string>& waitingHosts, const std::string& host,
                                  EarlyOpenLimits limits, const RecentOpenCount& recent) {
    struct Waiting {
        std::size_t entries = 0;
        std::size_t oldest = 0;
        std::size_t recent = 0;
    };
    std::map<std::string, Waiting> hosts;
    for (std::size_t i = 0; i < waitingHosts.size(); ++i) {
        Waiting& waiting = hosts[waitingHosts[i]];
        // True only for a host's first entry, which is its oldest as the list runs oldest first.
        // The recent count is thus asked for once per host.
        if (waiting.entries++ == 0) {
            waiting.oldest = i;
            waiting.recent = recent ? recent(waitingHosts[i]) : 0;
        }
    }
    const auto own = hosts.find(host);
    const std::size_t ownEntries = own == hosts.end() ? 0 : own->second.entries;
    if (ownEntries >= limits.perHost) return {};
    if (waitingHosts.size() < limits.total) return {true, std::nullopt};
    const Waiting* most = nullptr;
    for (const auto& [waitingHost, waiting] : hosts) {
        if (!most || waiting.entries > most->entries ||
            (waiting.entries == most->entries &&
             (waiting.recent > most->recent ||
              (waiting.recent == most->recent && waiting.oldest < most->oldest)))) {
            most = &waiting;
        }
    }
    // `most` stays null only for an empty list, which gets this far when the total limit is 0.
    if (!most || most->entries <= ownEntries) return {};
    return {true, most->oldest};
}

// Expiry stops at the first entry young enough, so the times given must not run backwards. An
// entry exactly `window_` old is kept.
void RecentEarlyOpens::Note(const std::string& host, Clock::time_point now) {
    sent_.push_back({host, now});
    ++counts_[host];
    while (!sent_.empty() && (sent_.size() > most_ || now - sent_.front().at > window_)) Forget();
}

std::size_t RecentEarlyOpens::Count(const std::string& host) const {
    const auto found = counts_.find(host);
    return found == counts_.end() ? 0 : found->second;
}

// Moves one Open from counts_ to matched_ and leaves its entry in sent_. A host without counted
// Opens is ignored, which keeps matched_ from exceeding its entries.
void RecentEarlyOpens::Matched(const std::string& host) {
    const auto count = counts_.find(host);
    if (count == counts_.end()) return;
    ++matched_[host];
    if (--count->second == 0) counts_.erase(count);
}

// For each host, counts_ plus matched_ equals its entries in sent_. Matched ones are used up
// first: with three sent and one matched, the first removal leaves the count at 2, the next lowers
// it to 1. The entry is popped last because `host` refers into it.
void RecentEarlyOpens::Forget() {
    const std::string& host = sent_.front().host;
    const auto matched = matched_.find(host);
    if (matched != matched_.end()) {
        // One of its matched Opens goes: it was no longer counted.
        if (--matched->second == 0) matched_.erase(matched);
    } else {
        const auto count = counts_.find(host);
        if (count != counts_.end() && --count->second == 0) counts_.erase(count);
    }
    sent_.pop_front();
}

}  // namespace Share
