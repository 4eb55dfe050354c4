// Scripted mDNS hosts for tests: announcements, answers and goodbyes from chosen addresses.
#include "Support/Net/ScriptedMdnsHost.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace TestSupport {
namespace {

using Platform::Dnssd::DnsMessage;
using Platform::Dnssd::DnsName;
using Platform::Dnssd::DnsResource;

// Plays mDNS hosts on one link through a single UDP socket and one background thread. Public calls
// either send at once on the caller's thread or put a message into a queue ordered by due time,
// then wake the thread through an eventfd. The thread sends what is due, sleeps until the next due
// time, and turns incoming queries into answers built from the known instances. One mutex guards
// the instances, the queue, the query count and the random state; it is released before anything
// is sent or queued through the helpers, which may take it themselves.
constexpr std::uint16_t kMdnsPort = 5353;
const char* const kServiceType = "_pondrellscreen._tcp.local";

// Turns text into a DNS name and throws on text that is not one, so a typing error in a test fails
// loudly instead of sending a wrong record.
DnsName Name(const std::string& text) {
    const auto name = Platform::Dnssd::NameFromText(text);
    if (!name) throw std::runtime_error("not a DNS name: " + text);
    return *name;
}

DnsResource Record(const std::string& name, std::uint16_t type, std::uint32_t ttl) {
    DnsResource record;
    record.name = Name(name);
    record.type = type;
    record.ttl = ttl;
    return record;
}

void Option(int fd, int level, int name, int value) {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
        throw std::runtime_error("scripted mDNS host: socket option " + std::to_string(name));
    }
}

}  // namespace

ScriptedMdnsHost::ScriptedMdnsHost(const NetNamespace& ns, const std::string& link)
    : ifIndex_(ns.IndexOf(link)) {
    // A socket stays in the namespace of the thread that created it, so only its creation needs to
    // run inside; later sends and reads work from any thread.
    socket_ = ns.Run([this] {
        const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        try {
            Option(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1);
            // Both reuse options let several sockets in one namespace bind port 5353, such as a
            // second scripted host or the responder under test.
            Option(fd, SOL_SOCKET, SO_REUSEADDR, 1);
            Option(fd, SOL_SOCKET, SO_REUSEPORT, 1);
            // mDNS packets are sent with hop limit 255, and the default for multicast is 1.
            Option(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 255);
            Option(fd, SOL_SOCKET, SO_SNDBUF, 1 << 20);
            sockaddr_in6 local{};
            local.sin6_family = AF_INET6;
            local.sin6_port = htons(kMdnsPort);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                throw std::runtime_error("scripted mDNS host: bind");
            }
            ipv6_mreq group{};
            ::inet_pton(AF_INET6, "ff02::fb", &group.ipv6mr_multiaddr);
            // Joins the group on this link only; index 0 would leave the choice of interface to
            // the kernel.
            group.ipv6mr_interface = ifIndex_;
            if (::setsockopt(fd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
                throw std::runtime_error("scripted mDNS host: join");
            }
        } catch (...) {
            ::close(fd);
            throw;
        }
        return fd;
    });
    if (socket_ < 0) throw std::runtime_error("scripted mDNS host: socket");
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Started last, because the loop uses both descriptors from its first round.
    thread_ = std::thread([this] { Loop(); });
}

// Sets the flag under the lock, wakes the thread out of poll and joins it before closing the
// descriptors it uses. Messages still waiting for their time are not sent.
ScriptedMdnsHost::~ScriptedMdnsHost() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(socket_);
    ::close(wake_);
}

// Stores the instances and builds their announcements under one lock, then schedules them after
// releasing it, since SendLater locks the same mutex. Name and address together identify an
// instance, so one name at two addresses gives two entries, each answering from its own address.
void ScriptedMdnsHost::Add(const std::vector<Instance>& instances) {
    std::vector<std::pair<DnsMessage, std::string>> announcements;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Instance& instance : instances) {
            const auto same = std::find_if(instances_.begin(), instances_.end(), [&](const Instance& known) {
                return known.name == instance.name && known.address == instance.address;
            });
            if (same != instances_.end()) {
                *same = instance;
            } else {
                instances_.push_back(instance);
            }
            announcements.emplace_back(Response(instance), instance.address);
        }
    }
    for (auto& [message, source] : announcements) {
        SendLater(std::chrono::milliseconds(20), std::move(message), source);
    }
}

void ScriptedMdnsHost::Announce(const std::string& name, const std::string& address) {
    DnsMessage message;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto known = std::find_if(instances_.begin(), instances_.end(), [&](const Instance& instance) {
            return instance.name == name && instance.address == address;
        });
        // An unknown pair of name and address sends nothing.
        if (known == instances_.end()) return;
        message = Response(*known);
    }
    Send(message, address);
}

void ScriptedMdnsHost::AnnounceUnanswered(const Instance& instance, int times,
                                          std::chrono::milliseconds apart) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto now = Clock::now();
        for (int i = 0; i < times; ++i) {
            // All times count from one start, so they do not drift: 3 times 1000 ms apart gives
            // sends at 0, 1000 and 2000 ms. The instance is not stored, which is why queries for
            // it stay unanswered.
            later_.emplace(now + i * apart, std::make_pair(Response(instance), instance.address));
        }
    }
    // The thread may be asleep without a time limit or until a later message; waking it makes it
    // work out its timeout again.
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
}

void ScriptedMdnsHost::AnnouncePointerLast(const Instance& instance, std::chrono::milliseconds after) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        DnsMessage records = Response(instance);
        // Copied before the records are rearranged, so this one still holds the PTR as its answer.
        DnsMessage pointer = records;
        // Relies on the order Response gives its additionals: SRV, TXT, then AAAA.
        records.answers = {records.additionals[0], records.additionals[1]};
        records.additionals = {records.additionals[2]};
        pointer.additionals.clear();
        const auto now = Clock::now();
        later_.emplace(now, std::make_pair(std::move(records), instance.address));
        later_.emplace(now + after, std::make_pair(std::move(pointer), instance.address));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
}

void ScriptedMdnsHost::Silence() {
    std::lock_guard<std::mutex> lock(mutex_);
    instances_.clear();
    // Scheduled messages go too, including late answers and repeats from AnnounceUnanswered. Those
    // the thread has already taken out of the queue are still sent.
    later_.clear();
}

void ScriptedMdnsHost::Goodbye(const std::string& name, const std::string& source) {
    DnsMessage message;
    message.flags = 0x8400;
    DnsResource ptr = Record(kServiceType, Platform::Dnssd::kTypePtr, 0);
    ptr.ptr = Name(name);
    DnsResource srv = Record(name, Platform::Dnssd::kTypeSrv, 0);
    // SRV and TXT belong to one instance, so they may replace cached ones. The PTR name is shared
    // by all instances of the service, and flushing it would remove the others as well.
    srv.cacheFlush = true;
    srv.srv.target = Name("gone.local");
    DnsResource txt = Record(name, Platform::Dnssd::kTypeTxt, 0);
    txt.cacheFlush = true;
    txt.txt = {""};
    message.answers = {ptr, srv, txt};
    Send(message, source);
}

void ScriptedMdnsHost::AnnouncePointers(const std::vector<std::string>& names, const std::string& source) {
    DnsMessage message;
    message.flags = 0x8400;
    for (const std::string& name : names) {
        DnsResource ptr = Record(kServiceType, Platform::Dnssd::kTypePtr, 4500);
        ptr.ptr = Name(name);
        message.answers.push_back(std::move(ptr));
    }
    Send(message, source);
}

std::size_t ScriptedMdnsHost::Queries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queries_;
}

// Builds the chain a resolver follows: the PTR leads to the instance name, its SRV to the host
// name, and the AAAA of that host to the address. Other methods pick additionals by position, so
// the order SRV, TXT, AAAA must stay.
DnsMessage ScriptedMdnsHost::Response(const Instance& instance) const {
    DnsMessage message;
    message.flags = 0x8400;
    DnsResource ptr = Record(kServiceType, Platform::Dnssd::kTypePtr, instance.ttls.ptr);
    ptr.ptr = Name(instance.name);
    DnsResource srv = Record(instance.name, Platform::Dnssd::kTypeSrv, instance.ttls.srv);
    srv.cacheFlush = true;
    srv.srv.port = instance.port;
    srv.srv.target = Name(instance.hostName);
    DnsResource txt = Record(instance.name, Platform::Dnssd::kTypeTxt, instance.ttls.txt);
    txt.cacheFlush = true;
    for (const auto& [key, value] : instance.txt) txt.txt.push_back(key + "=" + value);
    DnsResource aaaa = Record(instance.hostName, Platform::Dnssd::kTypeAaaa, instance.ttls.aaaa);
    ::inet_pton(AF_INET6, instance.address.c_str(), aaaa.aaaa.data());
    message.answers = {ptr};
    message.additionals = {srv, txt, aaaa};
    return message;
}

// Multicasts one message to the link from the given source. The source travels as packet
// information with each send, which lets one socket speak for many hosts. A message that cannot be
// encoded is dropped silently.
void ScriptedMdnsHost::Send(const DnsMessage& message, const std::string& source) {
    const auto bytes = Platform::Dnssd::WriteMessage(message);
    if (!bytes) return;
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(kMdnsPort);
    ::inet_pton(AF_INET6, "ff02::fb", &to.sin6_addr);
    // A link-local group exists on every link, so the scope names the one to use.
    to.sin6_scope_id = ifIndex_;
    iovec io{const_cast<std::uint8_t*>(bytes->data()), bytes->size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
    msghdr header{};
    header.msg_name = &to;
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
    info.ipi6_ifindex = ifIndex_;
    ::inet_pton(AF_INET6, source.c_str(), &info.ipi6_addr);
    std::memcpy(CMSG_DATA(item), &info, sizeof info);
    ::sendmsg(socket_, &header, MSG_NOSIGNAL);
}

void ScriptedMdnsHost::SendLater(std::chrono::milliseconds delay, DnsMessage message, std::string source) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A linear generator with a fixed start, so each host object draws the same sequence of
        // delays. The upper bits are used because the low bits of such a generator repeat quickly.
        random_ = random_ * 6364136223846793005ull + 1442695040888963407ull;
        const auto spread = std::chrono::milliseconds((random_ >> 33) % 100);
        // With a delay of 20 ms and a remainder of 45 the message is due after 65 ms; the range is
        // 20 to 119 ms. The multimap keeps messages with equal times.
        later_.emplace(Clock::now() + delay + spread, std::make_pair(std::move(message), std::move(source)));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
}

// Counts the query, whether or not it matches, and picks at most one answer per instance however
// many questions name it. Asking for an instance or its host name wins over asking for the service
// type and is answered at once; type answers are spread.
void ScriptedMdnsHost::HandleQuery(const DnsMessage& query) {
    std::vector<std::pair<DnsMessage, std::string>> now;
    std::vector<std::pair<DnsMessage, std::string>> spread;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++queries_;
        const DnsName type = Name(kServiceType);
        for (const Instance& instance : instances_) {
            bool typeAsked = false;
            bool instanceAsked = false;
            for (const auto& question : query.questions) {
                typeAsked = typeAsked || (question.type == Platform::Dnssd::kTypePtr &&
                                          Platform::Dnssd::SameName(question.name, type));
                instanceAsked = instanceAsked ||
                                Platform::Dnssd::SameName(question.name, Name(instance.name)) ||
                                Platform::Dnssd::SameName(question.name, Name(instance.hostName));
            }
            if (instanceAsked) {
                // As a responder answers a resolution: the instance's records, no PTR.
                DnsMessage answer = Response(instance);
                answer.answers = {answer.additionals[0], answer.additionals[1]};
                answer.additionals = {answer.additionals[2]};
                now.emplace_back(std::move(answer), instance.address);
            } else if (typeAsked) {
                spread.emplace_back(Response(instance), instance.address);
            }
        }
    }
    // Sent only after the lock is released: SendLater locks the mutex again, which would deadlock
    // here.
    for (const auto& [message, source] : now) Send(message, source);
    for (auto& [message, source] : spread)
        SendLater(std::chrono::milliseconds(20), std::move(message), source);
}

void ScriptedMdnsHost::Loop() {
    std::uint8_t buffer[9000];
    for (;;) {
        std::vector<std::pair<DnsMessage, std::string>> due;
        // Without scheduled messages poll waits until a packet or a wake-up arrives.
        int timeout = -1;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
            const auto now = Clock::now();
            while (!later_.empty() && later_.begin()->first <= now) {
                due.push_back(std::move(later_.begin()->second));
                later_.erase(later_.begin());
            }
            if (!later_.empty()) {
                // Rounded up, because 0.4 ms left would otherwise become 0 and poll would spin
                // until the message is due.
                timeout = static_cast<int>(
                    std::chrono::ceil<std::chrono::milliseconds>(later_.begin()->first - now).count());
            }
        }
        for (const auto& [message, source] : due) Send(message, source);
        // Sending took time, so the timeout is stale; look at the queue again before sleeping.
        if (!due.empty()) continue;
        pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, timeout) < 0) continue;
        if (fds[1].revents & POLLIN) {
            // Reading resets the counter, however many wake-ups it holds; otherwise poll would
            // keep returning at once.
            std::uint64_t count = 0;
            [[maybe_unused]] const auto got = ::read(wake_, &count, sizeof count);
        }
        if (fds[0].revents & POLLIN) {
            sockaddr_in6 from{};
            socklen_t length = sizeof from;
            const ssize_t received = ::recvfrom(socket_, buffer, sizeof buffer, MSG_DONTWAIT,
                                                reinterpret_cast<sockaddr*>(&from), &length);
            if (received <= 0) continue;
            const auto message = Platform::Dnssd::ParseMessage(buffer, static_cast<std::size_t>(received));
            // Responses are ignored, among them this host's own packets, which multicast loopback
            // delivers back.
            if (message && !message->IsResponse()) HandleQuery(*message);
        }
    }
}

}  // namespace TestSupport
