#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "Platform/Dnssd/DnsMessage.h"
#include "Platform/Dnssd/DnsSd.h"
#include "Platform/Net/AdapterSource.h"

namespace Platform::Dnssd {

struct MdnsOptions {
    // Interfaces to join and addresses a registration may publish; null: the system's.
    const Net::AdapterSource* adapters = nullptr;
    // How long a multicast query collects answers.
    std::chrono::milliseconds queryWindow{500};
    // Resolutions report interface 0, as a resolver that does not know the scope would.
    bool reportNoInterface = false;
};

// A small mDNS responder and querier (IPv6 only, [ff02::fb]:5353) behind IDnsSd. One
// socket shared with any other responder on the host; every interface that is up and
// multicast-capable is joined as it appears. All state belongs to one thread; calls post
// work to it, and callbacks run on it with no lock held.
//
// Register publishes PTR, SRV, TXT and the given AAAA on its interface only, announces
// twice one second apart and then reports 0; DeRegister sends goodbyes. No record is
// multicast twice within a second on one interface. Browse repeats its PTR query at
// growing intervals and hands every PTR record of the type to the callback; it keeps each
// instance it heard of per sender while that sender's records of it live, asks for them again
// before they end, and reports an instance whose records ran out unanswered as a PTR record
// with TTL 0 from its sender, as that sender's goodbye would be (BrowsedInstances). Resolve
// queries SRV, TXT and AAAA at most once a second, served first from a small cache that
// honours TTLs; it completes only with records that one host sent, and when several hosts
// answer for one name, with those of the host that has answered longest (another host's
// records stand beside them, and only a host's own goodbye removes what it sent). Every
// record and resolved instance carries the address of the host that sent it; an instance
// also says how long the records it came from still live.
// QueryMulticast must not be called from a callback (it would wait on the
// thread that delivers the answers) and reports kStatusTimeout there.
class MdnsService final : public IDnsSd {
public:
    // Throws std::system_error when the socket cannot be set up.
    explicit MdnsService(MdnsOptions options = {});
    ~MdnsService() override;
    MdnsService(const MdnsService&) = delete;
    MdnsService& operator=(const MdnsService&) = delete;

    std::uint32_t Register(const RegisterRequest& request, RequestHandle& handle) override;
    std::uint32_t DeRegister(RequestHandle handle) override;
    std::uint32_t Browse(const BrowseRequest& request, RequestHandle& cancel) override;
    std::uint32_t BrowseCancel(RequestHandle cancel) override;
    std::uint32_t Resolve(const ResolveRequest& request, RequestHandle& cancel) override;
    std::uint32_t ResolveCancel(RequestHandle cancel) override;
    QueryResult QueryMulticast(const std::wstring& name, std::uint16_t type) override;
    QueryResult QueryMulticastUntil(const std::wstring& name, std::uint16_t type, std::stop_token stop) override;

private:
    using Clock = std::chrono::steady_clock;
    struct Registration;
    struct BrowseState;
    struct ResolveState;
    struct QueryState;
    struct QueryWaiter;
    struct CacheEntry;

    // Runs fn on the service thread (inline when already there), then the callbacks it
    // queued, and waits for both.
    void Call(const std::function<void()>& fn);
    void Loop();
    void RunDue();
    void At(Clock::time_point when, std::function<void()> fn);

    void RefreshInterfaces();
    void Receive();
    void HandleQuery(const DnsMessage& message, std::uint32_t ifIndex, const struct sockaddr_in6& from);
    void HandleResponse(const DnsMessage& message, std::uint32_t ifIndex, const Ipv6Address& source);
    void SendMulticast(std::uint32_t ifIndex, const DnsMessage& message);
    void SendTo(std::uint32_t ifIndex, const struct sockaddr_in6& to, const DnsMessage& message);
    void SendQuery(std::uint32_t ifIndex, const std::vector<DnsQuestion>& questions);

    void Announce(RequestHandle handle, int remaining);
    void MulticastRecords(Registration& registration, std::uint32_t mask, std::uint32_t additionalMask);
    void FlushDeferred(RequestHandle handle);
    void BrowseQuery(RequestHandle handle);
    // Plans the next refresh and expiry pass of the browses' instances, or none.
    void ScheduleMaintenance();
    // Sends the refresh queries that are due and reports the instances that ran out.
    void Maintain();
    void ResolveQuery(RequestHandle handle);
    bool TryComplete(RequestHandle handle, ResolveState& state);
    void FinishQuery(std::uint64_t id);
    void Remember(const DnsResource& record, std::uint32_t ifIndex, const Ipv6Address& source);
    void ExpireCache();
    // Drops what one sender said of an instance that it withdrew or that a browse saw end: a
    // resolution must not return it after the instance is gone.
    void ForgetInstance(const DnsName& instance, std::uint32_t ifIndex, const Ipv6Address& source);
    void KeepCachedRecords(BrowseState& browse, const DnsName& instance, std::uint32_t ifIndex,
                           const Ipv6Address& source, Clock::time_point now);

    MdnsOptions options_;
    const Net::AdapterSource& adapters_;
    int socket_ = -1;
    int wake_ = -1;
    std::thread thread_;

    std::mutex mutex_;  // guards tasks_ and stopping_ only
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::atomic<RequestHandle> nextHandle_{1};

    // Service thread only from here on.
    std::multimap<Clock::time_point, std::function<void()>> timers_;
    std::vector<std::function<void()>> due_;
    std::set<std::uint32_t> joined_;
    std::map<RequestHandle, std::unique_ptr<Registration>> registrations_;
    std::map<RequestHandle, std::unique_ptr<BrowseState>> browses_;
    std::map<RequestHandle, std::unique_ptr<ResolveState>> resolves_;
    std::map<std::uint64_t, std::unique_ptr<QueryState>> queries_;
    std::vector<CacheEntry> cache_;
    std::optional<Clock::time_point> maintenanceAt_;  // the pass planned, if any
    Clock::time_point lastMaintenance_{};
    std::uint64_t maintenanceGeneration_ = 0;  // a planned pass that a later plan replaced does nothing
};

}  // namespace Platform::Dnssd
