/*
 * Publishes, browses, resolves and queries DNS-SD records over IPv6 multicast, with one thread
 * that works the socket, the timers and the request tables. Public methods check their input and
 * pass the rest to that thread through Call, which waits until it is done. Loop takes tasks, due
 * timers and datagrams in turn; Receive gives responses to HandleResponse, which feeds cache,
 * browses, queries and resolutions, and queries to HandleQuery, which answers from the
 * registrations. User callbacks are queued in due_ and run by RunDue, when no table is being
 * walked. Request timers carry a handle and do nothing once it is gone.
 */
#include "Platform/Dnssd/MdnsService.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <optional>
#include <stop_token>
#include <system_error>

#include "Platform/Dnssd/BrowsedInstances.h"
#include "Platform/Net/Socket.h"
#include "Platform/Text/Utf.h"

namespace Platform::Dnssd {
namespace {

constexpr std::uint16_t kMdnsPort = 5353;
constexpr std::uint32_t kHostTtl = 120;     // SRV and AAAA
constexpr std::uint32_t kServiceTtl = 4500;  // PTR and TXT
constexpr std::uint32_t kLegacyTtl = 10;
constexpr auto kRecordInterval = std::chrono::seconds(1);
constexpr auto kInterfaceScan = std::chrono::seconds(1);
constexpr auto kMaxBrowseInterval = std::chrono::seconds(3600);
// Refresh queries and expiries of browsed instances are handled together at most this often,
// so that a flood of short-lived records costs a few wake-ups a second, not one each.
constexpr auto kMaintenanceSpacing = std::chrono::milliseconds(100);
constexpr std::size_t kCacheLimit = 256;
// Receive drops a longer datagram whole instead of parsing a part of it.
constexpr std::size_t kMaxDatagram = 9000;

// Record kinds of a registration, as bits.
constexpr std::uint32_t kPtrBit = 1;
constexpr std::uint32_t kSrvBit = 2;
constexpr std::uint32_t kTxtBit = 4;
constexpr std::uint32_t kAaaaBit = 8;
constexpr std::uint32_t kAllBits = 15;

// The group is link-local, so each membership and each send has to name an interface index as
// well.
in6_addr MdnsGroup() {
    in6_addr group{};
    ::inet_pton(AF_INET6, "ff02::fb", &group);
    return group;
}

// For options the service cannot do without: a failure throws and ends the constructor. Group
// memberships are set directly instead, because they may fail and are tried again at the next
// scan.
void SetOption(int fd, int level, int name, int value) {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
        throw std::system_error(errno, std::generic_category(), "mDNS socket option");
    }
}

// Empty when the text is not a valid name, so callers have to test the result before they use it.
std::optional<DnsName> WideName(const std::wstring& text) {
    return NameFromText(Text::WideToUtf8(text));
}

// What a browse reports for an instance that is gone: a PTR record with TTL 0 from its
// sender, as that sender's goodbye would be.
DnsRecord GoneRecord(const DnsName& serviceType, const BrowsedInstances::Gone& gone) {
    return {Text::Utf8ToWide(NameToText(serviceType)),
            kRecordTypePtr,
            0,
            Text::Utf8ToWide(NameToText(gone.instance)),
            {},
            gone.source};
}

}  // namespace

// One published instance. Its records are multicast on `ifIndex` only, and the one-second limit is
// kept for each record by itself in `lastMulticast`.
struct MdnsService::Registration {
    std::uint32_t ifIndex = 0;
    ServiceInstance instance;
    RegisterCallback complete;
    DnsResource records[4];  // PTR, SRV, TXT, AAAA, in the order of the bits
    Clock::time_point lastMulticast[4] = {};
    std::uint32_t deferred = 0;  // bits waiting for the one-second limit
    // True while a FlushDeferred timer is pending, so that a registration has at most one of them.
    bool deferredTimer = false;
    // Set after the first multicast. Until then `lastMulticast` holds no real time and the
    // one-second limit is not applied.
    bool announced = false;
};

struct MdnsService::BrowseState {
    explicit BrowseState(const DnsName& type) : name(type), kept(type) {}
    std::uint32_t ifIndex = 0;
    DnsName name;
    BrowseCallback callback;
    // The wait before the next query; BrowseQuery doubles it after each use.
    Clock::duration interval = std::chrono::seconds(1);
    // Holds the instances heard for this browse and tells which of them need a refresh query or
    // have run out.
    BrowsedInstances kept;
};

// Lives until TryComplete finds the records or ResolveCancel removes it; it has no time limit of
// its own.
struct MdnsService::ResolveState {
    std::uint32_t ifIndex = 0;
    // Kept as the caller wrote it, so the result carries the same spelling and not one rebuilt
    // from the labels.
    std::wstring requestName;
    DnsName name;
    ResolveCallback complete;
};

// Shared by the query and its caller, who may have stopped waiting before the window ends.
struct MdnsService::QueryWaiter {
    std::mutex mutex;
    // The wait with a stop_token exists only in the _any form.
    std::condition_variable_any done;
    std::optional<QueryResult> result;

    void Finish(QueryResult value) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The first result stands. The empty one that ~QueryState offers after a normal finish
            // is dropped here.
            if (result) return;
            result = std::move(value);
        }
        // Notified after the lock is released, so the waiter does not wake up only to block on the
        // mutex.
        done.notify_all();
    }
};

struct MdnsService::QueryState {
    DnsName name;
    std::uint16_t type = 0;
    std::vector<DnsRecord> records;
    std::shared_ptr<QueryWaiter> waiter;

    // A query dropped with the service still answers its caller (with nothing).
    ~QueryState() {
        if (waiter) waiter->Finish({});
    }
};

// One SRV, TXT or AAAA record as one sender gave it on one interface. `record.ttl` stays as sent,
// so the time left has to be worked out from `expiry`.
struct MdnsService::CacheEntry {
    DnsResource record;
    std::uint32_t ifIndex = 0;
    Ipv6Address source{};
    Clock::time_point expiry;
    Clock::time_point firstSeen;  // kept while its sender keeps sending it
};

MdnsService::MdnsService(MdnsOptions options)
    : options_(options), adapters_(options.adapters ? *options.adapters : Net::SystemAdapterSource()) {
    socket_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket_ < 0) {
        throw std::system_error(errno, std::generic_category(), "mDNS socket");
    }
    // No destructor runs for a constructor that throws, so the catch block has to close the socket
    // itself.
    try {
        // Leaves port 5353 on IPv4 to other sockets.
        SetOption(socket_, IPPROTO_IPV6, IPV6_V6ONLY, 1);
        // These two options let the socket share port 5353 with other mDNS responders on the host
        // that set them too.
        SetOption(socket_, SOL_SOCKET, SO_REUSEADDR, 1);
        SetOption(socket_, SOL_SOCKET, SO_REUSEPORT, 1);
        // Receive learns the arrival interface from this information and ignores a datagram that
        // lacks it.
        SetOption(socket_, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
        // Multicast DNS packets are sent with a hop limit of 255.
        SetOption(socket_, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 255);
        SetOption(socket_, IPPROTO_IPV6, IPV6_UNICAST_HOPS, 255);
        // Other programs on this host hear the multicasts, and so does this socket: a browse made
        // here can find a registration made here.
        SetOption(socket_, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1);
        sockaddr_in6 local{};
        local.sin6_family = AF_INET6;
        local.sin6_port = htons(kMdnsPort);
        local.sin6_addr = in6addr_any;
        if (::bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            throw std::system_error(errno, std::generic_category(), "mDNS bind [::]:5353");
        }
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_ < 0) {
            throw std::system_error(errno, std::generic_category(), "mDNS eventfd");
        }
    } catch (...) {
        ::close(socket_);
        throw;
    }
    // Started last, because the loop uses both descriptors from its first round on.
    thread_ = std::thread([this] { Loop(); });
}

MdnsService::~MdnsService() {
    {
        // The flag is set before the wake-up below, so the loop finds it when it comes out of
        // poll.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
    Net::ShutdownSocket(socket_);
    // The loop polls both descriptors, so they may be closed only after it has ended.
    thread_.join();
    Net::CloseSocket(socket_);
    ::close(wake_);
}

// Runs `fn` on the service thread and returns after it and the callbacks it queued have finished.
// This is how a cancel delivers its last callback before it returns. For the same reason a caller
// must not hold a lock that one of those callbacks takes: both sides would wait for each other.
void MdnsService::Call(const std::function<void()>& fn) {
    // A callback may use the service again. Queueing a task from the service thread and waiting
    // for it would make the thread wait for itself.
    if (std::this_thread::get_id() == thread_.get_id()) {
        fn();
        RunDue();
        return;
    }
    std::promise<void> done;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // `fn` can be captured by reference because the caller stays in wait() until the task has
        // run.
        tasks_.push_back([this, &fn, &done] {
            fn();
            RunDue();
            done.set_value();
        });
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
    done.get_future().wait();
}

void MdnsService::RunDue() {
    while (!due_.empty()) {
        // A callback may start or cancel requests and so add to due_. Moving the batch out keeps
        // the walk valid, and the outer loop goes on until nothing new has come in.
        auto batch = std::move(due_);
        due_.clear();
        for (auto& callback : batch) {
            callback();
        }
    }
}

// Called on the service thread only, as timers_ has no lock. A timer cannot be withdrawn, so `fn`
// has to find out by itself whether it is still wanted.
void MdnsService::At(Clock::time_point when, std::function<void()> fn) { timers_.emplace(when, std::move(fn)); }

void MdnsService::Loop() {
    RefreshInterfaces();
    At(Clock::now() + kInterfaceScan, [this] { RefreshInterfaces(); });
    for (;;) {
        std::deque<std::function<void()>> tasks;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) {
                break;
            }
            // Taken out under the lock but run without it, so other threads can queue more tasks
            // in the meantime.
            tasks.swap(tasks_);
        }
        for (auto& task : tasks) {
            task();
        }
        while (!timers_.empty() && timers_.begin()->first <= Clock::now()) {
            // Moved out and erased before it runs, because `fn` may add timers of its own.
            auto fn = std::move(timers_.begin()->second);
            timers_.erase(timers_.begin());
            fn();
            RunDue();
        }
        int timeout = -1;
        if (!timers_.empty()) {
            // Rounded up: with 0.4 ms left poll waits 1 ms, where 0 would make the loop spin until
            // the timer is due. The upper bound of 60 seconds keeps the value within an int; a
            // later timer just takes several rounds.
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first - Clock::now());
            timeout = static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, 60000));
        }
        pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
            break;
        }
        if (fds[1].revents & POLLIN) {
            // Reading sets the eventfd counter back to 0; otherwise poll would report it again at
            // once.
            std::uint64_t count = 0;
            [[maybe_unused]] const auto got = ::read(wake_, &count, sizeof count);
        }
        if (fds[0].revents & POLLIN) {
            Receive();
            RunDue();
        }
    }
}

// Brings the group memberships in line with the interfaces that are up, can multicast and are not
// loopback. The resulting joined_ decides where SendQuery sends and which datagrams Receive
// accepts.
void MdnsService::RefreshInterfaces() {
    std::set<std::uint32_t> wanted;
    for (const auto& info : adapters_.Interfaces()) {
        if (info.up && info.multicast && info.kind != Net::LinkKind::Loopback) {
            wanted.insert(info.index);
        }
    }
    ipv6_mreq request{};
    request.ipv6mr_multiaddr = MdnsGroup();
    for (const auto index : joined_) {
        if (!wanted.count(index)) {
            request.ipv6mr_interface = index;
            ::setsockopt(socket_, IPPROTO_IPV6, IPV6_DROP_MEMBERSHIP, &request, sizeof request);
        }
    }
    std::set<std::uint32_t> joined;
    for (const auto index : wanted) {
        request.ipv6mr_interface = index;
        // Interfaces already in joined_ are not joined again. EADDRINUSE means that the socket is
        // a member already, so it counts as joined; after any other error the interface stays out
        // and the next scan tries again.
        if (joined_.count(index) ||
            ::setsockopt(socket_, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &request, sizeof request) == 0 ||
            errno == EADDRINUSE) {
            joined.insert(index);
        }
    }
    joined_.swap(joined);
    At(Clock::now() + kInterfaceScan, [this] { RefreshInterfaces(); });
}

// Reads until the socket is empty. Callbacks that the datagrams give rise to are only queued here;
// Loop runs them after this returns.
void MdnsService::Receive() {
    std::uint8_t buffer[kMaxDatagram];
    for (;;) {
        sockaddr_in6 from{};
        iovec io{buffer, sizeof buffer};
        // Aligned because the CMSG macros lay cmsghdr structures over these bytes.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))];
        msghdr header{};
        header.msg_name = &from;
        header.msg_namelen = sizeof from;
        header.msg_iov = &io;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        // With MSG_TRUNC the call returns the datagram's real length, so one that did not fit
        // shows itself and is skipped.
        const ssize_t received = ::recvmsg(socket_, &header, MSG_TRUNC);
        if (received < 0) {
            return;  // EAGAIN: drained; anything else: the next poll tells
        }
        if (static_cast<std::size_t>(received) > sizeof buffer || (header.msg_flags & MSG_TRUNC)) {
            continue;
        }
        std::uint32_t ifIndex = 0;
        for (cmsghdr* item = CMSG_FIRSTHDR(&header); item; item = CMSG_NXTHDR(&header, item)) {
            if (item->cmsg_level == IPPROTO_IPV6 && item->cmsg_type == IPV6_PKTINFO) {
                in6_pktinfo info{};
                std::memcpy(&info, CMSG_DATA(item), sizeof info);
                ifIndex = info.ipi6_ifindex;
            }
        }
        // The interface is part of the cache key and tells where a reply goes, so a datagram
        // without one, or from an interface not joined, is ignored.
        if (ifIndex == 0 || !joined_.count(ifIndex)) {
            continue;
        }
        const auto message = ParseMessage(buffer, static_cast<std::size_t>(received));
        if (!message || (message->flags & 0x7800) != 0) {
            continue;  // malformed, or an opcode other than a standard query
        }
        if (message->IsResponse()) {
            // Multicast DNS responses come from port 5353; one from another port never reaches the
            // cache.
            if (ntohs(from.sin6_port) == kMdnsPort) {
                Ipv6Address source{};
                std::memcpy(source.data(), from.sin6_addr.s6_addr, source.size());
                HandleResponse(*message, ifIndex, source);
            }
        } else {
            // Queries are taken from every port, since HandleQuery treats those from other ports
            // in their own way.
            HandleQuery(*message, ifIndex, from);
        }
    }
}

// Picks the outgoing interface with an IPV6_PKTINFO control message; the address in it stays zero,
// which leaves the source address to the kernel. A message that cannot be written or sent is
// dropped, and the caller is not told.
void MdnsService::SendTo(std::uint32_t ifIndex, const sockaddr_in6& to, const DnsMessage& message) {
    const auto bytes = WriteMessage(message);
    if (!bytes) {
        return;
    }
    iovec io{const_cast<std::uint8_t*>(bytes->data()), bytes->size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
    msghdr header{};
    header.msg_name = const_cast<sockaddr_in6*>(&to);
    header.msg_namelen = sizeof to;
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    cmsghdr* item = CMSG_FIRSTHDR(&header);
    item->cmsg_level = IPPROTO_IPV6;
    item->cmsg_type = IPV6_PKTINFO;
    item->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
    in6_pktinfo info{};
    info.ipi6_ifindex = ifIndex;
    std::memcpy(CMSG_DATA(item), &info, sizeof info);
    ::sendmsg(socket_, &header, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void MdnsService::SendMulticast(std::uint32_t ifIndex, const DnsMessage& message) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(kMdnsPort);
    to.sin6_addr = MdnsGroup();
    // ff02::fb exists on every link, so the address itself has to say which one is meant.
    to.sin6_scope_id = ifIndex;
    SendTo(ifIndex, to, message);
}

void MdnsService::SendQuery(std::uint32_t ifIndex, const std::vector<DnsQuestion>& questions) {
    DnsMessage query;
    query.questions = questions;
    const auto send = [&](std::uint32_t index) { SendMulticast(index, query); };
    // Index 0 asks on every joined interface. A named interface that is not joined is passed over
    // silently; repeated queries reach it once it has been joined.
    if (ifIndex != 0) {
        if (joined_.count(ifIndex)) send(ifIndex);
        return;
    }
    for (const auto index : joined_) send(index);
}

// ---- Registration ----

std::uint32_t MdnsService::Register(const RegisterRequest& request, RequestHandle& handle) {
    const ServiceInstance& instance = request.instance;
    const auto fullName = WideName(instance.instanceName);
    const auto host = WideName(instance.hostName);
    // The full name needs an instance label and at least two labels of service type. Index 0 is
    // refused, because a registration belongs to exactly one interface, unlike a browse.
    if (!fullName || fullName->size() < 3 || !host || !instance.ip6Address || request.interfaceIndex == 0 ||
        !request.complete) {
        return kStatusInvalidParameter;
    }
    std::vector<std::string> txt;
    for (const auto& property : instance.properties) {
        // A TXT string has a one-byte length, so the limit covers key, '=' and value together in
        // UTF-8: "a" and "1" become "a=1", 3 of 255 bytes.
        std::string text = Text::WideToUtf8(property.key) + "=" + Text::WideToUtf8(property.value);
        if (property.key.empty() || text.size() > 255) {
            return kStatusInvalidParameter;
        }
        txt.push_back(std::move(text));
    }
    auto registration = std::make_unique<Registration>();
    registration->ifIndex = request.interfaceIndex;
    registration->instance = instance;
    registration->complete = request.complete;
    // All labels after the instance: {"x", "_ipp", "_tcp", "local"} leaves {"_ipp", "_tcp",
    // "local"}.
    DnsName serviceType(fullName->begin() + 1, fullName->end());
    // The pointer stays without cache-flush: other hosts have pointers under the same service
    // type, and the flag would tell listeners to drop those.
    DnsResource& ptr = registration->records[0];
    ptr.name = serviceType;
    ptr.type = kTypePtr;
    ptr.ttl = kServiceTtl;
    ptr.ptr = *fullName;
    DnsResource& srv = registration->records[1];
    srv.name = *fullName;
    srv.type = kTypeSrv;
    srv.ttl = kHostTtl;
    srv.cacheFlush = true;
    srv.srv.port = instance.port;
    srv.srv.target = *host;
    DnsResource& text = registration->records[2];
    text.name = *fullName;
    text.type = kTypeTxt;
    text.ttl = kServiceTtl;
    text.cacheFlush = true;
    // A TXT record has at least one string, so an instance without properties gets a single empty
    // one.
    text.txt = txt.empty() ? std::vector<std::string>{""} : txt;
    // The host's address goes without cache-flush: it must not evict addresses that
    // another responder on this host publishes under the same name.
    DnsResource& aaaa = registration->records[3];
    aaaa.name = *host;
    aaaa.type = kTypeAaaa;
    aaaa.ttl = kHostTtl;
    std::copy(instance.ip6Address->begin(), instance.ip6Address->end(), aaaa.aaaa.begin());

    const RequestHandle id = nextHandle_++;
    bool held = false;
    // `registration` is moved into the table only when the address is held; otherwise it is still
    // owned by Register and ends with it. `held` can be written by reference, since Call waits.
    Call([this, id, &registration, &held] {
        // Publish only an address the interface holds: anything else would be a record
        // for somebody else's address. Read here, in the service's network namespace.
        for (const auto& address : adapters_.Addresses()) {
            held = held || (address.ifIndex == registration->ifIndex &&
                            std::memcmp(address.address.s6_addr, registration->records[3].aaaa.data(), 16) == 0);
        }
        if (!held) {
            return;
        }
        registrations_[id] = std::move(registration);
        // Two announcements in all. The first goes out before Register returns; the success
        // callback follows the second, about a second later.
        Announce(id, 2);
    });
    if (!held) {
        return kStatusInvalidParameter;
    }
    handle = id;
    return kStatusRequestPending;
}

// When DeRegister comes between the two announcements, the handle is no longer found and the chain
// ends here without a success callback.
void MdnsService::Announce(RequestHandle handle, int remaining) {
    const auto found = registrations_.find(handle);
    if (found == registrations_.end()) {
        return;
    }
    Registration& registration = *found->second;
    MulticastRecords(registration, kAllBits, 0);
    // Set only after the send, so the first announcement passes the one-second limit unchecked and
    // the second one is subject to it.
    registration.announced = true;
    if (remaining > 1) {
        At(Clock::now() + kRecordInterval, [this, handle, remaining] { Announce(handle, remaining - 1); });
        return;
    }
    // Copied, because the callback may deregister the instance and so destroy the registration
    // while it is still running.
    auto complete = registration.complete;
    due_.push_back([complete] { complete(kStatusSuccess); });
}

// Multicasts the records in `mask` as answers and `additionalMask` as additional records,
// holding back each one sent on this interface less than a second ago.
void MdnsService::MulticastRecords(Registration& registration, std::uint32_t mask, std::uint32_t additionalMask) {
    const auto now = Clock::now();
    DnsMessage response;
    // The highest bit marks a response, and 0x0400 says that the sender is the authority for the
    // records.
    response.flags = 0x8400;  // response, authoritative
    std::uint32_t held = 0;
    for (int i = 0; i < 4; ++i) {
        const std::uint32_t bit = 1u << i;
        if (!((mask | additionalMask) & bit)) continue;
        if (registration.announced && now - registration.lastMulticast[i] < kRecordInterval) {
            held |= bit;
            continue;
        }
        // Noted for additional records as well: they reach the whole group just as answers do, so
        // repeating them within a second is held back too.
        registration.lastMulticast[i] = now;
        (mask & bit ? response.answers : response.additionals).push_back(registration.records[i]);
    }
    if (!response.answers.empty() || !response.additionals.empty()) {
        SendMulticast(registration.ifIndex, response);
    }
    // Only answers are owed later; additional records are a courtesy.
    held &= mask;
    // One timer serves all held bits and is set for the earliest of them. With PTR sent at 10.0 s,
    // TXT at 10.4 s and both asked for at 10.6 s, it fires at 11.0 s, sends PTR, finds TXT still
    // too young and sets a new timer for 11.4 s.
    if (held) {
        registration.deferred |= held;
        if (!registration.deferredTimer) {
            registration.deferredTimer = true;
            Clock::time_point next = Clock::time_point::max();
            for (int i = 0; i < 4; ++i) {
                if (held & (1u << i)) next = std::min(next, registration.lastMulticast[i] + kRecordInterval);
            }
            // The timer must not keep a pointer to the registration, which may be gone when it
            // fires, so its handle is searched for here.
            const RequestHandle handle = [&] {
                for (const auto& [id, item] : registrations_) {
                    if (item.get() == &registration) return id;
                }
                return RequestHandle{0};
            }();
            At(next, [this, handle] { FlushDeferred(handle); });
        }
    }
}

void MdnsService::FlushDeferred(RequestHandle handle) {
    const auto found = registrations_.find(handle);
    if (found == registrations_.end()) {
        return;
    }
    Registration& registration = *found->second;
    // Mask and flag are cleared before the send, because MulticastRecords sets them again for
    // records it still has to hold back. Clearing them afterwards would lose those.
    const std::uint32_t mask = registration.deferred;
    registration.deferred = 0;
    registration.deferredTimer = false;
    MulticastRecords(registration, mask, 0);
}

std::uint32_t MdnsService::DeRegister(RequestHandle handle) {
    bool found = false;
    Call([this, handle, &found] {
        const auto item = registrations_.find(handle);
        if (item == registrations_.end()) {
            return;
        }
        found = true;
        Registration& registration = *item->second;
        // The goodbye is sent directly and so is not subject to the one-second limit.
        if (registration.announced) {
            DnsMessage goodbye;
            goodbye.flags = 0x8400;
            for (auto record : registration.records) {
                // A TTL of 0 tells listeners that the record is withdrawn.
                record.ttl = 0;
                goodbye.answers.push_back(std::move(record));
            }
            SendMulticast(registration.ifIndex, goodbye);
        }
        auto complete = registration.complete;
        // Timers for this handle stay in timers_ and do nothing when they fire. `complete` is
        // copied first, since the erase destroys the registration.
        registrations_.erase(item);
        due_.push_back([complete] { complete(kStatusSuccess); });
    });
    // Pending is the success value here, although Call has already run the callback by now.
    return found ? kStatusRequestPending : kStatusInvalidParameter;
}

void MdnsService::HandleQuery(const DnsMessage& message, std::uint32_t ifIndex, const sockaddr_in6& from) {
    // A query from a port other than 5353 comes from a plain DNS resolver that does not listen to
    // the group. It gets one unicast reply with its own id and questions, gathered over all
    // registrations. Other queries are answered by multicast, whether or not their
    // unicast-response bit is set.
    const bool legacy = ntohs(from.sin6_port) != kMdnsPort;
    DnsMessage unicast;
    unicast.id = message.id;
    unicast.flags = 0x8400;
    for (auto& [handle, item] : registrations_) {
        Registration& registration = *item;
        if (registration.ifIndex != ifIndex || !registration.announced) {
            continue;
        }
        std::uint32_t answers = 0;
        std::uint32_t additionals = 0;
        for (const auto& question : message.questions) {
            // The value 255 means "any" for the class as it does for the type.
            if (question.qclass != kClassIn && question.qclass != kTypeAny) continue;
            const bool any = question.type == kTypeAny;
            std::uint32_t matched = 0;
            if ((any || question.type == kTypePtr) && SameName(question.name, registration.records[0].name)) {
                matched |= kPtrBit;
                // Whoever asks for the pointer needs service, text and address next; sending them
                // along saves further queries.
                additionals |= kSrvBit | kTxtBit | kAaaaBit;
            }
            if ((any || question.type == kTypeSrv) && SameName(question.name, registration.records[1].name)) {
                matched |= kSrvBit;
                additionals |= kAaaaBit;
            }
            if ((any || question.type == kTypeTxt) && SameName(question.name, registration.records[2].name)) {
                matched |= kTxtBit;
            }
            if ((any || question.type == kTypeAaaa) && SameName(question.name, registration.records[3].name)) {
                matched |= kAaaaBit;
            }
            if (matched && legacy) {
                unicast.questions.push_back(question);
            }
            answers |= matched;
        }
        // Known answers with at least half their lifetime left need not be repeated.
        for (const auto& known : message.answers) {
            for (int i = 0; i < 4; ++i) {
                DnsResource mine = registration.records[i];
                DnsResource theirs = known;
                // TTL and cache-flush are made equal so that == compares name, type, class and
                // data. The TTL is judged separately: for the pointer's 4500 s a known answer
                // counts from 2250 s up, and for the 120 s of SRV from 60 s up.
                theirs.ttl = mine.ttl;
                theirs.cacheFlush = mine.cacheFlush;
                if (theirs == mine && known.ttl >= mine.ttl / 2) {
                    answers &= ~(1u << i);
                }
            }
        }
        // A record already among the answers is not added a second time.
        additionals &= ~answers;
        // Additional records go out only together with an answer.
        if (!answers) continue;
        if (legacy) {
            for (int i = 0; i < 4; ++i) {
                if (!((answers | additionals) & (1u << i))) continue;
                DnsResource record = registration.records[i];
                // A plain resolver hears no goodbyes or updates, so it may keep the record for 10
                // seconds at most. Cache-flush has a meaning only in multicast DNS and is cleared.
                record.ttl = std::min(record.ttl, kLegacyTtl);
                record.cacheFlush = false;
                (answers & (1u << i) ? unicast.answers : unicast.additionals).push_back(std::move(record));
            }
        } else {
            MulticastRecords(registration, answers, additionals);
        }
    }
    if (legacy && !unicast.answers.empty()) {
        SendTo(ifIndex, from, unicast);
    }
}

// ---- Querier ----

void MdnsService::Remember(const DnsResource& record, std::uint32_t ifIndex, const Ipv6Address& source) {
    // Pointers are not cached here; each browse keeps its own instances.
    if (record.type != kTypeSrv && record.type != kTypeTxt && record.type != kTypeAaaa) {
        return;
    }
    const auto now = Clock::now();
    // One value per name, type, interface and sender (a host may have several addresses):
    // another host's records for the same name stand beside them and neither replaces nor,
    // with a goodbye, removes them.
    const auto same = [&](const CacheEntry& entry) {
        return entry.ifIndex == ifIndex && entry.source == source && entry.record.type == record.type &&
               SameName(entry.record.name, record.name) &&
               (record.type != kTypeAaaa || entry.record.aaaa == record.aaaa);
    };
    const auto found = std::find_if(cache_.begin(), cache_.end(), same);
    // Read before the old entry is erased below. A goodbye leaves no entry behind, so a sender
    // that comes back after one counts as new.
    const Clock::time_point firstSeen = found != cache_.end() ? found->firstSeen : now;
    cache_.erase(std::remove_if(cache_.begin(), cache_.end(), same), cache_.end());
    if (record.ttl == 0) {
        return;
    }
    if (cache_.size() >= kCacheLimit) {
        // A renewed record is erased and appended again, so the front of the full cache is the
        // entry not heard for the longest time.
        cache_.erase(cache_.begin());
    }
    cache_.push_back({record, ifIndex, source, now + std::chrono::seconds(record.ttl), firstSeen});
}

// Drops this sender's SRV and TXT for the instance. Addresses stay, because other instances on the
// same host may need them.
void MdnsService::ForgetInstance(const DnsName& instance, std::uint32_t ifIndex, const Ipv6Address& source) {
    cache_.erase(std::remove_if(cache_.begin(), cache_.end(),
                                [&](const CacheEntry& entry) {
                                    return entry.ifIndex == ifIndex && entry.source == source &&
                                           (entry.record.type == kTypeSrv || entry.record.type == kTypeTxt) &&
                                           SameName(entry.record.name, instance);
                                }),
                 cache_.end());
}

// A sender may give an instance's service and text records before its pointer: what the
// cache holds of them counts for the instance from the start.
void MdnsService::KeepCachedRecords(BrowseState& browse, const DnsName& instance, std::uint32_t ifIndex,
                                    const Ipv6Address& source, Clock::time_point now) {
    for (const auto& entry : cache_) {
        if (entry.ifIndex != ifIndex || entry.source != source || entry.expiry <= now ||
            (entry.record.type != kTypeSrv && entry.record.type != kTypeTxt) ||
            !SameName(entry.record.name, instance)) {
            continue;
        }
        DnsResource left = entry.record;
        // Handed on with the time left, not with the TTL once sent: 3.2 s become 4. At least 1,
        // because 0 would mean a goodbye.
        left.ttl = static_cast<std::uint32_t>(
            std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(entry.expiry - now).count()));
        browse.kept.Heard(left, ifIndex, source, now);
    }
}

// Called by TryComplete only. Between its calls expired entries can still be in cache_, which is
// why KeepCachedRecords compares `expiry` itself.
void MdnsService::ExpireCache() {
    const auto now = Clock::now();
    cache_.erase(std::remove_if(cache_.begin(), cache_.end(), [&](const CacheEntry& entry) { return entry.expiry <= now; }),
                 cache_.end());
}

// Spreads the records of one datagram. The cache comes first, because a browse with a new instance
// and the resolutions at the end read from it.
void MdnsService::HandleResponse(const DnsMessage& message, std::uint32_t ifIndex, const Ipv6Address& source) {
    const auto now = Clock::now();
    std::vector<const DnsResource*> records;
    // Records of the authority section are not used. The pointers lead into `message`, which stays
    // unchanged during the call.
    for (const auto* section : {&message.answers, &message.additionals}) {
        for (const auto& record : *section) {
            if (record.rclass == kClassIn) records.push_back(&record);
        }
    }
    // A goodbye for an instance's pointer withdraws the instance: its sender's service and
    // text records for it resolve nothing any more.
    for (const auto* record : records) {
        if (record->type == kTypePtr && record->ttl == 0) ForgetInstance(record->ptr, ifIndex, source);
    }
    for (const auto* record : records) {
        Remember(*record, ifIndex, source);
    }
    for (auto& [handle, browse] : browses_) {
        if (browse->ifIndex != 0 && browse->ifIndex != ifIndex) continue;
        std::vector<DnsRecord> found;
        for (const auto* record : records) {
            const bool pointer = record->type == kTypePtr && SameName(record->name, browse->name);
            // Worked out before Heard is given the record, so that it tells whether this browse
            // kept the instance until now. Only a new one takes over SRV and TXT from the cache.
            const bool added = pointer && record->ttl != 0 && !browse->kept.Keeps(record->ptr, ifIndex, source);
            if (pointer) {
                // Each matching pointer is reported, renewals and goodbyes included; telling new
                // instances from known ones is left to the callback.
                found.push_back({Text::Utf8ToWide(NameToText(record->name)), kRecordTypePtr, record->ttl,
                                 Text::Utf8ToWide(NameToText(record->ptr)), {}, source});
            }
            for (const auto& gone : browse->kept.Heard(*record, ifIndex, source, now)) {
                found.push_back(GoneRecord(browse->name, gone));
                ForgetInstance(gone.instance, gone.ifIndex, gone.source);
            }
            if (added) KeepCachedRecords(*browse, record->ptr, ifIndex, source, now);
        }
        if (!found.empty()) {
            auto callback = browse->callback;
            // One callback for each browse and datagram. It works on copies, because the browse
            // may be cancelled before it runs.
            due_.push_back([callback, found] { callback(kStatusSuccess, found); });
        }
    }
    // What was just heard may fall due earlier than the timer now set.
    ScheduleMaintenance();
    for (auto& [id, query] : queries_) {
        for (const auto* record : records) {
            if (record->type != query->type || !SameName(record->name, query->name)) continue;
            DnsRecord item{Text::Utf8ToWide(NameToText(record->name)), record->type, record->ttl, {}, {}, source};
            if (record->type == kTypePtr) {
                item.ptrTarget = Text::Utf8ToWide(NameToText(record->ptr));
            } else {
                // QueryMulticastUntil admits only PTR and AAAA, so a record that is no pointer is
                // an address here.
                std::copy(record->aaaa.begin(), record->aaaa.end(), item.aaaa.begin());
            }
            query->records.push_back(std::move(item));
        }
    }
    for (auto it = resolves_.begin(); it != resolves_.end();) {
        const RequestHandle handle = it->first;
        ResolveState& state = *it->second;
        // Stepped on before TryComplete, which erases the entry when it succeeds and so destroys
        // `state` as well.
        ++it;
        TryComplete(handle, state);
    }
}

std::uint32_t MdnsService::Browse(const BrowseRequest& request, RequestHandle& cancel) {
    const auto name = WideName(request.queryName);
    if (!name || !request.callback) {
        return kStatusInvalidParameter;
    }
    auto state = std::make_unique<BrowseState>(*name);
    state->ifIndex = request.interfaceIndex;
    state->callback = request.callback;
    // Set before the browse reaches the service thread, so the caller's handle is in place when
    // the first callback comes.
    cancel = nextHandle_++;
    const RequestHandle id = cancel;
    Call([this, id, &state] {
        browses_[id] = std::move(state);
        BrowseQuery(id);
    });
    return kStatusRequestPending;
}

void MdnsService::BrowseQuery(RequestHandle handle) {
    const auto found = browses_.find(handle);
    if (found == browses_.end()) {
        return;
    }
    BrowseState& state = *found->second;
    SendQuery(state.ifIndex, {{state.name, kTypePtr, kClassIn, false}});
    // The interval is used first and doubled afterwards, so queries go out at 0, 1, 3, 7 and 15
    // seconds. After 2048 s the next step is capped at 3600 s.
    At(Clock::now() + state.interval, [this, handle] { BrowseQuery(handle); });
    state.interval = std::min<Clock::duration>(state.interval * 2, kMaxBrowseInterval);
}

// Sets a timer for the earliest due time among all browses, unless one that is early enough is
// already set.
void MdnsService::ScheduleMaintenance() {
    std::optional<Clock::time_point> next;
    for (const auto& [handle, browse] : browses_) {
        const auto due = browse->kept.NextDue();
        if (due && (!next || *due < *next)) next = due;
    }
    if (!next) {
        return;
    }
    // With the last maintenance at 10.00 s and a record due at 10.03 s, the timer is set for 10.10
    // s, and records due in between are handled with it. A timer already set for 10.10 s or
    // earlier serves as it is.
    const auto when = std::max(*next, lastMaintenance_ + kMaintenanceSpacing);
    if (maintenanceAt_ && *maintenanceAt_ <= when) {
        return;
    }
    maintenanceAt_ = when;
    // The timer being replaced stays in timers_. Its older generation number makes it do nothing
    // when it fires.
    const std::uint64_t generation = ++maintenanceGeneration_;
    At(when, [this, generation] {
        if (generation == maintenanceGeneration_) Maintain();
    });
}

void MdnsService::Maintain() {
    const auto now = Clock::now();
    lastMaintenance_ = now;
    // Reset before ScheduleMaintenance below, which would otherwise take the past time for a timer
    // still to come and set no new one.
    maintenanceAt_.reset();
    for (auto& [handle, browse] : browses_) {
        auto due = browse->kept.TakeDue(now);
        // The refresh questions are sent on the interface they belong to, not on all that the
        // browse covers.
        for (const auto& [index, questions] : due.refresh) {
            SendQuery(index, questions);
        }
        if (due.gone.empty()) continue;
        std::vector<DnsRecord> gone;
        for (const auto& instance : due.gone) {
            gone.push_back(GoneRecord(browse->name, instance));
            // An instance reported as gone must not be resolved from leftover records of the same
            // sender.
            ForgetInstance(instance.instance, instance.ifIndex, instance.source);
        }
        auto callback = browse->callback;
        due_.push_back([callback, gone] { callback(kStatusSuccess, gone); });
    }
    ScheduleMaintenance();
}

std::uint32_t MdnsService::BrowseCancel(RequestHandle cancel) {
    bool found = false;
    Call([this, cancel, &found] {
        const auto item = browses_.find(cancel);
        if (item == browses_.end()) {
            return;
        }
        found = true;
        auto callback = item->second->callback;
        // Erased before the last callback is queued, so no later datagram or timer can queue
        // another for this browse. RunDue inside Call delivers the cancellation before this method
        // returns.
        browses_.erase(item);
        due_.push_back([callback] { callback(kStatusCancelled, {}); });
    });
    return found ? kStatusSuccess : kStatusInvalidParameter;
}

std::uint32_t MdnsService::Resolve(const ResolveRequest& request, RequestHandle& cancel) {
    const auto name = WideName(request.queryName);
    if (!name || !request.complete) {
        return kStatusInvalidParameter;
    }
    auto state = std::make_unique<ResolveState>();
    state->ifIndex = request.interfaceIndex;
    state->requestName = request.queryName;
    state->name = *name;
    state->complete = request.complete;
    // Set before Call, because a resolution the cache can answer runs its callback before Resolve
    // returns.
    cancel = nextHandle_++;
    const RequestHandle id = cancel;
    Call([this, id, &state] {
        // Stays valid after the move below, which hands over the pointer and leaves the object
        // where it is.
        ResolveState& item = *state;
        resolves_[id] = std::move(state);
        // A query is sent only when the cache cannot answer.
        if (!TryComplete(id, item)) {
            ResolveQuery(id);
        }
    });
    return kStatusRequestPending;
}

// Completes the resolution from the cache when SRV, TXT and an address of the SRV's host,
// all from one sender and on one interface, are known. When several senders answer for the
// name, the one that has done so longest wins: a host that starts to claim another's name
// does not take its resolutions.
bool MdnsService::TryComplete(RequestHandle handle, ResolveState& state) {
    // Has to come before the pointers below are taken, since erasing moves the entries they would
    // point to.
    ExpireCache();
    const CacheEntry* srv = nullptr;
    const CacheEntry* txt = nullptr;
    const CacheEntry* aaaa = nullptr;
    const auto find = [this](auto&& wanted) -> const CacheEntry* {
        const auto found = std::find_if(cache_.begin(), cache_.end(), wanted);
        return found == cache_.end() ? nullptr : &*found;
    };
    for (const auto& candidate : cache_) {
        // An SRV is skipped when a complete candidate seen at least as early is already chosen.
        // With complete senders first seen at 5 s and 9 s, the one from 5 s wins in either cache
        // order.
        if (candidate.record.type != kTypeSrv || (state.ifIndex != 0 && candidate.ifIndex != state.ifIndex) ||
            !SameName(candidate.record.name, state.name) || (srv && srv->firstSeen <= candidate.firstSeen)) {
            continue;
        }
        const auto fromSender = [&](const CacheEntry& entry) {
            return entry.ifIndex == candidate.ifIndex && entry.source == candidate.source;
        };
        const CacheEntry* candidateTxt = find([&](const CacheEntry& entry) {
            return fromSender(entry) && entry.record.type == kTypeTxt && SameName(entry.record.name, state.name);
        });
        const CacheEntry* candidateAaaa = find([&](const CacheEntry& entry) {
            return fromSender(entry) && entry.record.type == kTypeAaaa &&
                   SameName(entry.record.name, candidate.record.srv.target);
        });
        // A sender without TXT or address is passed over however long it has been known, so it
        // cannot block a complete one.
        if (candidateTxt && candidateAaaa) {
            srv = &candidate;
            txt = candidateTxt;
            aaaa = candidateAaaa;
        }
    }
    if (!srv) {
        return false;
    }
    ServiceInstance instance;
    instance.instanceName = state.requestName;
    instance.hostName = Text::Utf8ToWide(NameToText(srv->record.srv.target));
    Ipv6Address address{};
    std::copy(aaaa->record.aaaa.begin(), aaaa->record.aaaa.end(), address.begin());
    instance.ip6Address = address;
    instance.port = srv->record.srv.port;
    for (const auto& text : txt->record.txt) {
        // Skips the empty string that stands for a TXT record without properties.
        if (text.empty()) continue;
        const auto equals = text.find('=');
        TxtProperty property;
        // The first '=' separates: "a=b=c" gives key "a" and value "b=c". Without one the whole
        // text is the key and the value stays empty.
        property.key = Text::Utf8ToWide(text.substr(0, equals));
        if (equals != std::string::npos) property.value = Text::Utf8ToWide(text.substr(equals + 1));
        instance.properties.push_back(std::move(property));
    }
    instance.interfaceIndex = options_.reportNoInterface ? 0 : srv->ifIndex;
    instance.source = srv->source;
    // The result lives no longer than its shortest-lived record: with 90.4 s left for SRV, 100 s
    // for the address and 4400 s for TXT, the TTL is 91.
    const auto expiry = std::min({srv->expiry, txt->expiry, aaaa->expiry});
    instance.ttl = static_cast<std::uint32_t>(
        std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(expiry - Clock::now()).count()));
    // The erase destroys `state`, so the callback is copied out first; `instance` already holds
    // its own copy of the name.
    auto complete = state.complete;
    resolves_.erase(handle);
    due_.push_back([complete, instance] { complete(kStatusSuccess, instance); });
    return true;
}

void MdnsService::ResolveQuery(RequestHandle handle) {
    const auto found = resolves_.find(handle);
    if (found == resolves_.end()) {
        return;
    }
    ResolveState& state = *found->second;
    std::vector<DnsQuestion> questions = {{state.name, kTypeSrv, kClassIn, false},
                                          {state.name, kTypeTxt, kClassIn, false}};
    // The host's name is known only from an SRV record. With nothing cached, the first round asks
    // for SRV and TXT, and a later one adds the address if it did not come along.
    for (const auto& entry : cache_) {
        if (entry.record.type == kTypeSrv && SameName(entry.record.name, state.name)) {
            questions.push_back({entry.record.srv.target, kTypeAaaa, kClassIn, false});
            break;
        }
    }
    SendQuery(state.ifIndex, questions);
    // Asks again each second until the resolution is completed or cancelled.
    At(Clock::now() + kRecordInterval, [this, handle] { ResolveQuery(handle); });
}

std::uint32_t MdnsService::ResolveCancel(RequestHandle cancel) {
    Call([this, cancel] {
        const auto item = resolves_.find(cancel);
        if (item == resolves_.end()) {
            return;  // completed already: no further callback
        }
        auto complete = item->second->complete;
        resolves_.erase(item);
        due_.push_back([complete] { complete(kStatusCancelled, std::nullopt); });
    });
    // Success also for a handle that is unknown or already completed.
    return kStatusSuccess;
}

QueryResult MdnsService::QueryMulticast(const std::wstring& name, std::uint16_t type) {
    // An empty stop_token never requests a stop, so this waits out the whole window.
    return QueryMulticastUntil(name, type, {});
}

QueryResult MdnsService::QueryMulticastUntil(const std::wstring& name, std::uint16_t type, std::stop_token stop) {
    const auto wire = WideName(name);
    // On the service thread the wait below would block the very loop that has to end it. A refused
    // call returns the default result: status timeout and no records.
    if (!wire || (type != kRecordTypePtr && type != kRecordTypeAaaa) ||
        std::this_thread::get_id() == thread_.get_id()) {
        return {};
    }
    // Queries have their own table and so their own ids. The counter is atomic because several
    // threads may ask at once.
    static std::atomic<std::uint64_t> nextQuery{1};
    const std::uint64_t id = nextQuery++;
    auto waiter = std::make_shared<QueryWaiter>();
    // `waiter` is captured by value: the query keeps its share of it after a stopped caller has
    // left.
    Call([this, id, &wire, type, waiter] {
        auto state = std::make_unique<QueryState>();
        state->name = *wire;
        state->type = type;
        state->waiter = waiter;
        queries_[id] = std::move(state);
        // Index 0 asks on every joined interface.
        SendQuery(0, {{*wire, type, kClassIn, false}});
        // The query does not end with the first answer; it collects until the window is over,
        // because several hosts may reply.
        At(Clock::now() + options_.queryWindow, [this, id] { FinishQuery(id); });
    });
    std::unique_lock<std::mutex> lock(waiter->mutex);
    // Stopped: the query itself runs out its window with no one waiting.
    if (!waiter->done.wait(lock, stop, [&waiter] { return waiter->result.has_value(); })) return {};
    return std::move(*waiter->result);
}

void MdnsService::FinishQuery(std::uint64_t id) {
    const auto found = queries_.find(id);
    if (found == queries_.end()) {
        return;
    }
    QueryResult result;
    result.records = std::move(found->second->records);
    // A query that heard nothing reports a timeout, so success means at least one record.
    result.status = result.records.empty() ? kStatusTimeout : kStatusSuccess;
    // Given before the erase, whose destructor would otherwise finish the waiter with an empty
    // result.
    found->second->waiter->Finish(std::move(result));
    queries_.erase(found);
}

}  // namespace Platform::Dnssd
