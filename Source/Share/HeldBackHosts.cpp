// Other hosts' lines that bounds left out, kept per host until a share of that host is consented to.
#include "Share/HeldBackHosts.h"

#include <algorithm>

namespace Share {

std::shared_ptr<Network::HeldBackLines> HeldBackHosts::Of(const std::string& host) {
    const auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.host == host; });
    Entry entry{host, nullptr};
    if (found != entries_.end()) {
        entry = std::move(*found);
        entries_.erase(found);
    } else {
        entry.lines = std::make_shared<Network::HeldBackLines>(kLinesPerHost);
        if (entries_.size() >= kHosts) entries_.erase(entries_.begin());
    }
    entries_.push_back(std::move(entry));
    return entries_.back().lines;
}

std::vector<std::string> HeldBackHosts::Take(const std::string& host) {
    const auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.host == host; });
    return found == entries_.end() ? std::vector<std::string>() : found->lines->Take();
}

}  // namespace Share
