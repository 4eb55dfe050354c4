#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "Platform/Dnssd/DnsMessage.h"
#include "Platform/Dnssd/DnsSd.h"

namespace Platform::Dnssd {

// The instances of one service type that a browse has heard announced, each kept per sender
// and interface while the records that sender gave it live: its PTR record and, once heard
// from the same sender, its SRV and TXT records. A record is asked for again at 80, 85, 90
// and 95 % of its lifetime (each plus up to 2 %, RFC 6762 5.2), so a host that answers keeps
// its instance; an instance one of whose records runs out unanswered is gone, as is one whose
// sender withdraws its SRV or TXT record. What another host sends never renews or ends a
// sender's instance. An instance whose sender never gave its SRV or TXT record cannot have
// been resolved: when it ends it is forgotten without being reported, so that a flood of bare
// names costs its browser nothing more.
//
// At most `limit` instances are kept. For a new one, the instance that gives way is one of the
// sender with the most instances, the newest of them: a host that floods the browse with names
// loses its own, and one long known is kept. An instance given way is gone as one that ran out.
// Not thread-safe: the owner's thread only.
class BrowsedInstances {
public:
    using Clock = std::chrono::steady_clock;

    // Instances kept at most: far beyond the devices of any network, and few enough to scan.
    static constexpr std::size_t kLimit = 1024;
    // Questions in one refresh query per interface; the rest wait for the next one, the
    // instances known longest asked for first.
    static constexpr std::size_t kMaxQuestions = 32;

    struct Gone {
        DnsName instance;
        std::uint32_t ifIndex = 0;
        Ipv6Address source{};
    };
    struct Due {
        std::vector<Gone> gone;                                     // ran out
        std::map<std::uint32_t, std::vector<DnsQuestion>> refresh;  // by interface
    };

    explicit BrowsedInstances(DnsName serviceType, std::size_t limit = kLimit);

    // Takes in one record of a response from `source` on `ifIndex`: a PTR record of the
    // service type (a TTL of 0 forgets the instance: the goodbye itself tells the browse), or
    // the SRV or TXT record of a kept instance of that sender (a TTL of 0 ends it). Returns
    // the instances that are gone because of it: ended, or given way to a new one.
    std::vector<Gone> Heard(const DnsResource& record, std::uint32_t ifIndex, const Ipv6Address& source,
                            Clock::time_point now);
    // The instances whose records ran out by `now` (forgotten), and the refresh questions
    // due by then.
    Due TakeDue(Clock::time_point now);
    // Whether an instance of that sender on that interface is kept.
    bool Keeps(const DnsName& name, std::uint32_t ifIndex, const Ipv6Address& source) const;
    // When TakeDue next has something to do (at the latest: it may be earlier, once records
    // were renewed); nothing while no instance is kept.
    std::optional<Clock::time_point> NextDue() const;
    std::size_t Size() const { return instances_.size(); }

private:
    // One record's lifetime and the refresh queries sent for it since it was last heard.
    struct Lifetime {
        Clock::time_point heard;
        Clock::duration ttl{};
        int refreshes = 0;  // of 4
        Clock::time_point nextRefresh;
        Clock::time_point End() const { return heard + ttl; }
    };
    // Interface, sender and the name's labels, each after its length and in lower case (as
    // names compare).
    using Key = std::tuple<std::uint32_t, Ipv6Address, std::string>;
    struct Instance {
        Key key;
        DnsName name;
        std::uint32_t ifIndex = 0;
        Ipv6Address source{};
        Clock::time_point firstHeard;
        Lifetime ptr;
        std::optional<Lifetime> srv;
        std::optional<Lifetime> txt;
        bool Resolvable() const { return srv || txt; }
    };

    void Renew(Lifetime& lifetime, std::uint32_t ttl, Clock::time_point now);
    void PlanRefresh(Lifetime& lifetime);
    void Plan(const Lifetime& lifetime);  // brings nextDue_ forward to the lifetime's next event
    using Instances = std::list<Instance>;
    static Key KeyOf(const DnsName& name, std::uint32_t ifIndex, const Ipv6Address& source);
    Instances::iterator Find(const DnsName& name, std::uint32_t ifIndex, const Ipv6Address& source);
    Instances::iterator Erase(Instances::iterator instance);
    // Makes room for one instance from `source`; returns the one given way when it is reported.
    std::optional<Gone> GiveWay(const Ipv6Address& source);

    const DnsName serviceType_;
    const std::size_t limit_;
    Instances instances_;  // oldest first
    std::map<Key, Instances::iterator> index_;
    std::map<Ipv6Address, std::size_t> perSource_;  // instances kept per sender
    std::optional<Clock::time_point> nextDue_;
    std::minstd_rand random_;
};

}  // namespace Platform::Dnssd
