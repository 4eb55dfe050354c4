#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DnsSdResolution.h"
#include "Platform/Dnssd/DnsSd.h"

namespace Network {

// The announced names (and goodbyes) waiting to be handled, kept per sending host, so that
// no host's names wait behind another host's:
// - hosts take turns (round robin over the hosts with names waiting), and each host's names
//   go in the order they came;
// - each host has at most one name in hand at a time, all hosts together at most kRunning:
//   a name that never answers holds only its own host's next name, never another host's;
// - a name a host announces again keeps its place and takes the newer change;
// - at most kPerHost names wait per host (a further one from that host is dropped) and
//   kWaiting in all; when all places are taken, the host with the most names waiting gives
//   way (its newest name), so another host's first name is never the one dropped.
// Goodbyes take their turn like announcements. Names without a known sender count as one
// host. Not thread-safe: its owner locks.
class ResolveQueue {
public:
    using Source = std::optional<Platform::Dnssd::Ipv6Address>;

    // Names in hand at once: more than the hosts of a busy link, few enough that their
    // queries (one a second each) stay a trickle.
    static constexpr std::size_t kRunning = 32;
    // A host announces one name of ours; a few dozen is far beyond any honest one.
    static constexpr std::size_t kPerHost = 32;
    static constexpr std::size_t kWaiting = 512;

    enum class Drop {
        None,
        HostFull,   // the arriving name: its host had kPerHost waiting
        QueueFull,  // kWaiting were waiting: the newest name of the host with the most
    };
    struct Added {
        std::size_t queued = 0;   // names that wait now that did not before
        std::size_t updated = 0;  // names that waited and took the newer change
        std::size_t droppedHostFull = 0;
        std::size_t droppedQueueFull = 0;
        Source hostFull;  // the host of the last name dropped for its own bound
    };

    // Queues the changes in order.
    Added Add(const std::vector<PtrChange>& changes);
    // The next change to handle, its host's turn taken; nothing when none may start now.
    std::optional<PtrChange> Take();
    // The change in hand for `host` (from Take) is handled.
    void Done(const Source& host);
    // Drops every waiting name and forgets the names in hand.
    void Clear();

    std::size_t Waiting() const { return waiting_; }
    std::size_t Running() const { return running_; }

private:
    struct Host {
        std::deque<std::pair<std::wstring, PtrChange>> names;  // normalised name, change; oldest first
        bool running = false;
    };

    void AddOne(const PtrChange& change, Added& added);
    // The host with the most waiting names; ties go to `preferred` when it is one of them.
    std::map<Source, Host>::iterator Largest(const Source& preferred);
    void Forget(std::map<Source, Host>::iterator host);

    std::map<Source, Host> hosts_;
    std::list<Source> turns_;  // hosts with names waiting or in hand; the next turn first
    std::size_t waiting_ = 0;
    std::size_t running_ = 0;
};

}  // namespace Network
