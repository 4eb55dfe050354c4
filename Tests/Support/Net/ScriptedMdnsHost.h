#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Dnssd/DnsMessage.h"
#include "Support/Net/NetNamespace.h"

namespace TestSupport {

// Other hosts on a simulated link as a test scripts them, speaking mDNS: they announce DNS-SD
// service instances, answer queries for them and send goodbyes, each packet from the source
// address the test gives (an address of the link). Nothing is checked or rate-limited: this
// is what a careless or hostile host may send. Answers to a query for the service type are
// spread over 20-120 ms, as many hosts answering one query would be.
class ScriptedMdnsHost {
public:
    // Seconds each record of an instance lives; the usual mDNS lifetimes unless a test says.
    struct Ttls {
        std::uint32_t ptr = 4500;
        std::uint32_t srv = 120;
        std::uint32_t txt = 4500;
        std::uint32_t aaaa = 120;
    };
    // Every record living `seconds`.
    static Ttls AllTtls(std::uint32_t seconds) { return {seconds, seconds, seconds, seconds}; }

    struct Instance {
        std::string name;      // full instance name, "X._pondrellscreen._tcp.local"
        std::string hostName;  // "x.local"
        std::string address;   // the published address and the source of the instance's packets
        std::uint16_t port = 0;
        std::vector<std::pair<std::string, std::string>> txt;
        Ttls ttls{};
    };

    // Speaks on `link` of `ns`; throws std::runtime_error when its socket cannot be set up.
    ScriptedMdnsHost(const NetNamespace& ns, const std::string& link);
    ~ScriptedMdnsHost();
    ScriptedMdnsHost(const ScriptedMdnsHost&) = delete;
    ScriptedMdnsHost& operator=(const ScriptedMdnsHost&) = delete;

    // Announces the instances (spread like answers) and answers queries for them from now on;
    // one with the name and address of a known one replaces it.
    void Add(const std::vector<Instance>& instances);
    // Announces a known instance again, at once.
    void Announce(const std::string& name, const std::string& address);
    // Announces an instance `times` times, `apart` from each other (the first at once), and
    // answers no query for it: a host that announces and falls silent.
    void AnnounceUnanswered(const Instance& instance, int times, std::chrono::milliseconds apart);
    // Sends an instance's service, text and address records at once and its pointer alone
    // `after` that, and answers no query for it: the pointer is heard last.
    void AnnouncePointerLast(const Instance& instance, std::chrono::milliseconds after);
    // Stops answering for every instance.
    void Silence();
    // A goodbye (TTL 0) for the instance name's PTR, SRV and TXT records, sent from `source`.
    void Goodbye(const std::string& name, const std::string& source);
    // One announcement, at once, from `source`, of PTR records naming these instances and
    // nothing else: names that never resolve (nobody answers for them).
    void AnnouncePointers(const std::vector<std::string>& names, const std::string& source);
    // Queries heard so far.
    std::size_t Queries() const;

private:
    void Loop();
    void HandleQuery(const Platform::Dnssd::DnsMessage& query);
    // Under mutex_: the full answer for an instance, its PTR first.
    Platform::Dnssd::DnsMessage Response(const Instance& instance) const;
    void Send(const Platform::Dnssd::DnsMessage& message, const std::string& source);
    void SendLater(std::chrono::milliseconds delay, Platform::Dnssd::DnsMessage message, std::string source);

    using Clock = std::chrono::steady_clock;
    std::uint32_t ifIndex_ = 0;
    int socket_ = -1;
    int wake_ = -1;
    mutable std::mutex mutex_;
    std::vector<Instance> instances_;
    std::multimap<Clock::time_point, std::pair<Platform::Dnssd::DnsMessage, std::string>> later_;
    std::size_t queries_ = 0;
    std::uint64_t random_ = 0x9E3779B97F4A7C15ull;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace TestSupport
