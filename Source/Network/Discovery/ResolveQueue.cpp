// The names waiting to be resolved, per sending host, taken in turns.
#include "ResolveQueue.h"

#include <algorithm>

#include "DnsSdNames.h"

namespace Network {

// Keeps one FIFO of names per sending host and serves hosts in rotation. Add fills the FIFOs, Take
// hands out one name and marks its host as running, and Done must follow before that host's next
// name can go. A host stays in both hosts_ and turns_ exactly as long as it has a name waiting or
// in hand; waiting_ and running_ must change along with them.
ResolveQueue::Added ResolveQueue::Add(const std::vector<PtrChange>& changes) {
    Added added;
    for (const PtrChange& change : changes) {
        AddOne(change, added);
    }
    return added;
}

void ResolveQueue::AddOne(const PtrChange& change, Added& added) {
    std::wstring key = NormalizeDnsName(change.name);
    const auto [host, created] = hosts_.try_emplace(change.source);
    auto& names = host->second.names;
    // Only waiting names are searched. A name already in hand that is announced again is queued
    // anew, so its newer change is not lost.
    const auto same = std::find_if(names.begin(), names.end(), [&](const auto& item) { return item.first == key; });
    if (same != names.end()) {
        same->second = change;
        ++added.updated;
        return;
    }
    if (names.size() >= kPerHost) {
        ++added.droppedHostFull;
        added.hostFull = change.source;
        return;
    }
    if (waiting_ >= kWaiting) {
        const auto largest = Largest(change.source);
        ++added.droppedQueueFull;
        if (largest == host) {  // its host has the most waiting (or as many as any): it gives way
            if (created) {
                hosts_.erase(host);
            }
            return;
        }
        // Takes the place of the longest queue's newest name. With 16 hosts of 32 names each
        // (512), a seventeenth host's first name pushes out one of these and leaves 31 there.
        largest->second.names.pop_back();
        --waiting_;
        if (largest->second.names.empty() && !largest->second.running) {
            Forget(largest);
        }
    }
    // A running host without waiting names is still listed in turns_, so adding it again would
    // give it two turns.
    if (names.empty() && !host->second.running) {
        turns_.push_back(change.source);
    }
    names.emplace_back(std::move(key), change);
    ++waiting_;
    ++added.queued;
}

std::map<ResolveQueue::Source, ResolveQueue::Host>::iterator ResolveQueue::Largest(const Source& preferred) {
    // Starting from `preferred` and replacing only on a strictly larger count is what gives it the
    // ties.
    auto largest = hosts_.find(preferred);
    for (auto host = hosts_.begin(); host != hosts_.end(); ++host) {
        if (largest == hosts_.end() || host->second.names.size() > largest->second.names.size()) {
            largest = host;
        }
    }
    return largest;
}

std::optional<PtrChange> ResolveQueue::Take() {
    if (running_ >= kRunning) {
        return std::nullopt;
    }
    for (auto turn = turns_.begin(); turn != turns_.end(); ++turn) {
        Host& host = hosts_.at(*turn);
        if (host.running || host.names.empty()) {
            continue;
        }
        PtrChange change = std::move(host.names.front().second);
        host.names.pop_front();
        host.running = true;
        --waiting_;
        ++running_;
        turns_.splice(turns_.end(), turns_, turn);  // its next name waits for every other host's turn
        return change;
    }
    return std::nullopt;
}

// Ignores a host with nothing in hand, as after Clear, so running_ cannot drop below zero.
void ResolveQueue::Done(const Source& host) {
    const auto found = hosts_.find(host);
    if (found == hosts_.end() || !found->second.running) {
        return;
    }
    found->second.running = false;
    --running_;
    if (found->second.names.empty()) {
        Forget(found);
    }
}

void ResolveQueue::Forget(std::map<Source, Host>::iterator host) {
    turns_.remove(host->first);
    hosts_.erase(host);
}

void ResolveQueue::Clear() {
    hosts_.clear();
    turns_.clear();
    waiting_ = 0;
    running_ = 0;
}

}  // namespace Network
