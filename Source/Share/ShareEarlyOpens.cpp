// The rule for where an early media Open waits: the limits per host and in all, and who gives way.
#include "Share/ShareEarlyOpens.h"

#include <map>

namespace Share {

EarlyOpenPlace FindEarlyOpenPlace(const std::vector<std::string>& waitingHosts, const std::string& host,
                                  EarlyOpenLimits limits) {
    struct Waiting {
        std::size_t entries = 0;
        std::size_t oldest = 0;
    };
    std::map<std::string, Waiting> hosts;
    for (std::size_t i = 0; i < waitingHosts.size(); ++i) {
        Waiting& waiting = hosts[waitingHosts[i]];
        if (waiting.entries++ == 0) waiting.oldest = i;
    }
    const auto own = hosts.find(host);
    const std::size_t ownEntries = own == hosts.end() ? 0 : own->second.entries;
    if (ownEntries >= limits.perHost) return {};
    if (waitingHosts.size() < limits.total) return {true, std::nullopt};
    const Waiting* most = nullptr;
    for (const auto& [waitingHost, waiting] : hosts) {
        if (!most || waiting.entries > most->entries ||
            (waiting.entries == most->entries && waiting.oldest < most->oldest)) {
            most = &waiting;
        }
    }
    if (!most || most->entries <= ownEntries) return {};
    return {true, most->oldest};
}

}  // namespace Share
