// A simulated host that floods an instance with TCP connections, and the figures of the instance's process.
#include "FloodHost.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace Share::Test {

using namespace std::chrono_literals;

namespace {

// The prefix of the flood's source addresses.
const std::string kSourcePrefix = "fd42:91::1:";

}  // namespace

const std::string& FloodHost::SourcePrefix() { return kSourcePrefix; }

// Reads the figures from /proc. A process that has gone leaves its figures at zero rather than
// raising an error, since neither the stream nor the directory walk throws.
ProcessUse ProcessUse::Of(pid_t pid) {
    ProcessUse use;
    const std::string folder = "/proc/" + std::to_string(pid);
    std::ifstream status(folder + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // Both patterns are tried on each line. sscanf stores a number only after the literal text
        // before it has matched, so other lines leave the fields as they were.
        std::sscanf(line.c_str(), "Threads: %zu", &use.threads);
        std::sscanf(line.c_str(), "VmRSS: %zu", &use.rssKiB);
    }
    std::error_code error;
    // The error_code forms of the constructor and increment keep a process that exits during the
    // walk from throwing; the count then stops where it was.
    for (std::filesystem::directory_iterator it(folder + "/fd", error), end; !error && it != end; it.increment(error)) {
        ++use.descriptors;
    }
    return use;
}

std::ostream& operator<<(std::ostream& out, const ProcessUse& use) {
    return out << use.threads << " threads, " << use.descriptors << " descriptors, " << use.rssKiB / 1024 << " MiB";
}

LogUse LogUse::Of(const std::vector<std::string>& output, const std::string& tag) {
    static const std::string kLogPrefix = "log ";
    LogUse use;
    for (const std::string& line : output) {
        // rfind from position 0 tests only the start of the line, so "log " further in does not
        // count.
        if (line.rfind(kLogPrefix, 0) != 0 || line.find(tag) == std::string::npos) continue;
        ++use.lines;
        // The prefix goes and CR LF is added: "log abc" has 7 characters and counts as 7 - 4 + 2 =
        // 5 bytes.
        use.bytes += line.size() - kLogPrefix.size() + 2;
    }
    return use;
}

std::ostream& operator<<(std::ostream& out, const LogUse& use) {
    return out << use.lines << " lines, " << use.bytes << " bytes";
}

// The thread starts in the initialiser list and uses the other members at once, so sampler_ must
// stay declared last.
PeakUse::PeakUse(pid_t pid) : pid_(pid), sampler_([this] { Sample(); }) {}

PeakUse::~PeakUse() {
    stop_ = true;
    sampler_.join();
}

ProcessUse PeakUse::Peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

// Each figure keeps its own maximum, so the peak may join values from different moments: samples
// of 5 threads with 90 descriptors and 8 with 40 give 8 and 90.
void PeakUse::Sample() {
    while (!stop_) {
        // Taken before the lock, so that Peak() does not wait for the walk through /proc.
        const ProcessUse now = ProcessUse::Of(pid_);
        {
            std::lock_guard lock(mutex_);
            peak_.threads = std::max(peak_.threads, now.threads);
            peak_.descriptors = std::max(peak_.descriptors, now.descriptors);
            peak_.rssKiB = std::max(peak_.rssKiB, now.rssKiB);
        }
        std::this_thread::sleep_for(20ms);
    }
}

const std::string& FloodHost::Address() {
    static const std::string address = "fd42:91::1";
    return address;
}

FloodHost::FloodHost(const TestSupport::NetNamespace& instanceHost, std::size_t sources) {
    // The veth pair has to exist before either end can be given addresses.
    TestSupport::ConnectVeth(instanceHost, "vc", ns_, "vd");
    instanceHost.AddAddress("vc", Address() + "/64");
    std::ofstream batch(folder_ / "addresses");
    for (std::size_t i = 0; i < sources; ++i) {
        // The decimal number is read as a hexadecimal group: the tenth source ends in ":10", which
        // is 0x10. The addresses stay distinct, and a group holds four digits, so up to 9999
        // sources fit.
        sources_.push_back(kSourcePrefix + std::to_string(i + 1));
        // nodad skips duplicate address detection, during which a bind to the new address would
        // fail.
        batch << "addr add " << sources_.back() << "/64 dev vd nodad\n";
    }
    // Closing flushes the file, so that the batch run below reads all of it.
    batch.close();
    ns_.Ip({"-batch", (folder_ / "addresses").string()});
    // Room for every connection of the flood in this process.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Raises the soft limit to 4096 or the hard limit, whichever is lower, and never reduces it:
    // soft 1024 with hard 2048 gives 2048, while soft 8192 stays.
    limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, 4096));
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

FloodHost::~FloodHost() {
    // Both threads are joined before the descriptors are closed, because the watcher polls them
    // and a closed number could be reused for another file.
    StopReopening();
    stop_ = true;
    if (watcher_.joinable()) watcher_.join();
    for (const Connection& connection : connections_) ::close(connection.fd);
}

bool FloodHost::Open(std::size_t count, std::uint16_t port, const std::vector<std::uint8_t>& first) {
    // A socket belongs to the network namespace of the thread that creates it, so the connects run
    // inside ns_. After a failure the connections already made are kept, watched and sent `first`
    // like the rest.
    const bool opened = ns_.Run([&] {
        for (std::size_t i = 0; i < count; ++i) {
            const int fd = Connect(sources_[i % sources_.size()], port);
            if (fd < 0) return false;
            std::lock_guard lock(mutex_);
            connections_.push_back({fd, Clock::now(), std::nullopt});
        }
        return true;
    });
    // Started only once the list is filled, as Watch returns when it finds nothing left to wait
    // for. Call Open once per object: assigning over a joinable thread terminates the program.
    watcher_ = std::thread([this] { Watch(); });
    for (const Connection& connection : Connections()) {
        // A connection refused at accept fails here: the send is only the peer's attempt.
        if (!first.empty()) ::send(connection.fd, first.data(), first.size(), MSG_NOSIGNAL);
    }
    return opened;
}

std::vector<FloodHost::Connection> FloodHost::Connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

bool FloodHost::WaitAllEnded(Clock::time_point deadline) const {
    while (Clock::now() < deadline) {
        const auto connections = Connections();
        // With no connections at all this is true, so the wait succeeds at once.
        if (std::all_of(connections.begin(), connections.end(), [](const auto& c) { return c.ended; })) {
            return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

void FloodHost::KeepOpen(std::size_t count, std::uint16_t port, std::vector<std::uint8_t> first) {
    KeepOpenInTurns(count, port, {std::move(first)});
}

void FloodHost::KeepOpenInTurns(std::size_t count, std::uint16_t port,
                                std::vector<std::vector<std::uint8_t>> firsts) {
    // `firsts` needs at least one entry, which may itself be empty, because Reopen takes an index
    // modulo its size. A running flood must be stopped before another starts, since reopener_
    // holds one thread.
    reopener_ = ns_.StartThread([this, count, port, firsts = std::move(firsts)] { Reopen(count, port, firsts); });
}

void FloodHost::ReopenEvery(std::chrono::milliseconds period, std::size_t count, std::uint16_t port,
                            std::vector<std::uint8_t> first, Ending ending) {
    reopener_ = ns_.StartThread([this, period, count, port, first = std::move(first), ending] {
        Renew(period, count, port, first, ending);
    });
}

void FloodHost::Stream(std::uint16_t port, std::vector<std::uint8_t> first, std::vector<std::uint8_t> repeated) {
    reopener_ = ns_.StartThread([this, port, first = std::move(first), repeated = std::move(repeated)] {
        Send(port, first, repeated);
    });
}

void FloodHost::StopReopening() {
    // The flag is cleared only after the join; cleared sooner, the loop could miss it and the join
    // would not return.
    stopReopening_ = true;
    if (reopener_.joinable()) reopener_.join();
    stopReopening_ = false;  // a later flood may begin
}

// The counters run on across successive floods and do not include connections made by Open. They
// are loaded one by one, so during a flood they may be slightly out of step.
FloodHost::Churn FloodHost::Totals() const { return {opened_.load(), ended_.load(), repeats_.load()}; }

void FloodHost::Reopen(std::size_t count, std::uint16_t port, const std::vector<std::vector<std::uint8_t>>& firsts) {
    // -1 marks a free slot, and each pass connects only the free ones.
    std::vector<int> slots(count, -1);
    while (!stopReopening_) {
        for (std::size_t i = 0; i < count && !stopReopening_; ++i) {
            if (slots[i] >= 0) continue;
            slots[i] = Connect(sources_[i % sources_.size()], port);
            if (slots[i] < 0) continue;
            ++opened_;
            // With 2 sources and {a, b}, slots 0 and 1 send a, slots 2 and 3 send b, and slots 4
            // and 5 send a again.
            const std::vector<std::uint8_t>& first = firsts[(i / sources_.size()) % firsts.size()];
            if (!first.empty()) ::send(slots[i], first.data(), first.size(), MSG_NOSIGNAL);
        }
        std::vector<pollfd> waiting;
        std::vector<std::size_t> index;
        for (std::size_t i = 0; i < count; ++i) {
            if (slots[i] < 0) continue;
            // Data from the instance does not wake the poll, as POLLIN is not asked for; a reset
            // does, because poll reports errors and hang-ups unasked.
            waiting.push_back({slots[i], POLLRDHUP, 0});
            // Maps poll entries back to slots, as free ones are skipped: slots {5, -1, 7} give
            // index {0, 2}.
            index.push_back(i);
        }
        // A slot that could not connect is tried again after this wait.
        if (::poll(waiting.data(), waiting.size(), 50) <= 0) continue;
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            if (waiting[i].revents == 0) continue;
            ::close(slots[index[i]]);
            slots[index[i]] = -1;
            ++ended_;
        }
    }
    // Connections still open at the stop are closed from this side and so are not added to ended_.
    for (const int fd : slots) {
        if (fd >= 0) ::close(fd);
    }
}

void FloodHost::Renew(std::chrono::milliseconds period, std::size_t count, std::uint16_t port,
                      const std::vector<std::uint8_t>& first, Ending ending) {
    std::vector<int> last;
    while (!stopReopening_) {
        for (const int fd : last) {
            if (ending == Ending::Reset) {
                // Lingering for zero seconds makes close drop unsent data and send a reset instead
                // of a FIN.
                const linger now{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
            }
            ::close(fd);
        }
        last.clear();
        for (std::size_t i = 0; i < count; ++i) {
            const int fd = Connect(sources_[i % sources_.size()], port);
            if (fd < 0) continue;
            ++opened_;
            ::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
            last.push_back(fd);
        }
        // The flood's own pace, not a wait for the instance.
        const auto next = Clock::now() + period;
        while (!stopReopening_ && Clock::now() < next) std::this_thread::sleep_for(20ms);
    }
    for (const int fd : last) ::close(fd);
}

// Writes as fast as the instance reads, until it ends the connection: its end (a FIN, which
// leaves the kernel taking bytes until its buffers are full, or a reset) is seen while waiting to
// write too.
void FloodHost::Send(std::uint16_t port, const std::vector<std::uint8_t>& first,
                     const std::vector<std::uint8_t>& repeated) {
    // False means the connection is over. A stop also leaves the loop but returns true with bytes
    // possibly unsent, so callers check stopReopening_ before counting.
    const auto sendAll = [this](int fd, const std::vector<std::uint8_t>& bytes) {
        for (std::size_t done = 0; done < bytes.size() && !stopReopening_;) {
            pollfd ready{fd, POLLOUT | POLLRDHUP, 0};
            // The timeout lets a stop be noticed while the instance is not reading.
            if (::poll(&ready, 1, 100) <= 0) continue;
            if ((ready.revents & (POLLRDHUP | POLLERR | POLLHUP)) != 0) return false;
            // The socket is a blocking one; MSG_DONTWAIT makes send take what fits and return, and
            // the next pass goes on from there.
            const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (sent <= 0) return false;
            done += static_cast<std::size_t>(sent);
        }
        return true;
    };
    while (!stopReopening_) {
        const int fd = Connect(sources_.front(), port);
        if (fd < 0) {
            // Keeps refused connects from spinning.
            std::this_thread::sleep_for(10ms);
            continue;
        }
        ++opened_;
        bool open = sendAll(fd, first);
        while (open && !stopReopening_) {
            // `repeated` needs at least one byte: for an empty one sendAll returns true without
            // polling, so the connection's end would go unseen.
            open = sendAll(fd, repeated);
            if (open && !stopReopening_) ++repeats_;
        }
        ::close(fd);
        // After a stop `open` is still true, so only ends seen from the instance are counted.
        if (!open) ++ended_;
    }
}

// Returns a connected socket that the caller must close, or -1 with nothing left open.
int FloodHost::Connect(const std::string& source, std::uint16_t port) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, source.c_str(), &local.sin6_addr);
    sockaddr_in6 remote{};
    remote.sin6_family = AF_INET6;
    remote.sin6_port = htons(port);
    ::inet_pton(AF_INET6, Address().c_str(), &remote.sin6_addr);
    // On Linux the send timeout also bounds a blocking connect, so an unanswered one gives up
    // after 5 seconds.
    const timeval sendTimeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
    // The bind picks the source address; the local port stays 0, so the kernel chooses one.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The instance's FIN (or reset) marks each connection's end.
void FloodHost::Watch() {
    while (!stop_) {
        std::vector<pollfd> waiting;
        std::vector<std::size_t> index;
        {
            std::lock_guard lock(mutex_);
            for (std::size_t i = 0; i < connections_.size(); ++i) {
                // An ended connection would keep reporting its hang-up and make every poll return
                // at once.
                if (connections_[i].ended) continue;
                waiting.push_back({connections_[i].fd, POLLRDHUP, 0});
                index.push_back(i);
            }
        }
        if (waiting.empty()) return;
        // The lock is not held while polling, so Connections() stays responsive, and the timeout
        // bounds how long stop_ goes unread.
        if (::poll(waiting.data(), waiting.size(), 50) <= 0) continue;
        const auto now = Clock::now();
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            // The indexes are still valid under the new lock, since connections_ does not change
            // size once the watcher runs.
            if (waiting[i].revents != 0) connections_[index[i]].ended = now;
        }
    }
}

}  // namespace Share::Test
