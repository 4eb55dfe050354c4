#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Support/Net/NetNamespace.h"
#include "Support/TempFolder.h"

namespace Share::Test {

// A process's threads, open descriptors and resident memory.
struct ProcessUse {
    std::size_t threads = 0;
    std::size_t descriptors = 0;
    std::size_t rssKiB = 0;

    static ProcessUse Of(pid_t pid);
};

std::ostream& operator<<(std::ostream& out, const ProcessUse& use);

// What a test peer program's log lines of one tag (e.g. "[ShareManager]") among its output
// lines ("log <line>") come to in its day file, where each line ends with CR LF.
struct LogUse {
    std::size_t lines = 0;
    std::size_t bytes = 0;

    static LogUse Of(const std::vector<std::string>& output, const std::string& tag);
};

std::ostream& operator<<(std::ostream& out, const LogUse& use);

// The highest figures of a process, sampled every 20 ms on a thread of its own.
class PeakUse {
public:
    explicit PeakUse(pid_t pid);
    ~PeakUse();
    PeakUse(const PeakUse&) = delete;
    PeakUse& operator=(const PeakUse&) = delete;
    ProcessUse Peak() const;

private:
    void Sample();

    const pid_t pid_;
    mutable std::mutex mutex_;
    ProcessUse peak_;
    std::atomic<bool> stop_{false};
    std::thread sampler_;
};

// The host a flood of TCP connections comes from, joined to the instance's host by a veth
// pair whose far end has Address(); this end has `sources` addresses, Source(0) on.
class FloodHost {
public:
    using Clock = std::chrono::steady_clock;

    FloodHost(const TestSupport::NetNamespace& instanceHost, std::size_t sources);
    ~FloodHost();
    FloodHost(const FloodHost&) = delete;
    FloodHost& operator=(const FloodHost&) = delete;

    static const std::string& Address();
    // What every source address begins with.
    static const std::string& SourcePrefix();
    const std::string& Source(std::size_t index) const { return sources_.at(index); }

    // Opens `count` connections to the instance, the i-th from source i % sources, and sends
    // `first` on each; a thread watches them for the instance's end of each. False when one
    // does not connect.
    bool Open(std::size_t count, std::uint16_t port, const std::vector<std::uint8_t>& first = {});

    struct Connection {
        int fd = -1;
        Clock::time_point opened;
        std::optional<Clock::time_point> ended;  // when the instance's end of it was seen
    };
    std::vector<Connection> Connections() const;
    // Waits until the instance has ended every connection Open made; false at the deadline.
    bool WaitAllEnded(Clock::time_point deadline) const;

    // Keeps `count` connections to the instance, the i-th from source i % sources, each
    // sending `first` once it is connected; one the instance ends is opened again at once.
    // StopReopening (or the destructor) ends that and closes them; a flood may follow it.
    void KeepOpen(std::size_t count, std::uint16_t port, std::vector<std::uint8_t> first);
    // The same, where the i-th connection sends firsts[(i / sources) % firsts.size()]: with
    // {a, b}, each source's connections send a and b in turn.
    void KeepOpenInTurns(std::size_t count, std::uint16_t port, std::vector<std::vector<std::uint8_t>> firsts);
    // How ReopenEvery ends a connection: with a FIN, or a reset.
    enum class Ending { Close, Reset };
    // Instead: every `period`, ends the connections it opened last and opens `count` new
    // ones, the i-th from source i % sources, each sending `first`.
    void ReopenEvery(std::chrono::milliseconds period, std::size_t count, std::uint16_t port,
                     std::vector<std::uint8_t> first, Ending ending = Ending::Close);
    // Instead: one connection from Source(0) that sends `first` and then `repeated` over and
    // over, as fast as the instance takes it; one the instance ends is opened again at once.
    void Stream(std::uint16_t port, std::vector<std::uint8_t> first, std::vector<std::uint8_t> repeated);
    void StopReopening();
    struct Churn {
        std::size_t opened = 0;  // connects that succeeded
        std::size_t ended = 0;   // of those, ended by the instance
        std::size_t repeats = 0;  // Stream's `repeated` sent whole
    };
    Churn Totals() const;

private:
    int Connect(const std::string& source, std::uint16_t port);
    void Watch();
    void Reopen(std::size_t count, std::uint16_t port, const std::vector<std::vector<std::uint8_t>>& firsts);
    void Renew(std::chrono::milliseconds period, std::size_t count, std::uint16_t port,
               const std::vector<std::uint8_t>& first, Ending ending);
    void Send(std::uint16_t port, const std::vector<std::uint8_t>& first, const std::vector<std::uint8_t>& repeated);

    TestSupport::NetNamespace ns_;
    TestSupport::TempFolder folder_{"pondrell-flood"};
    std::vector<std::string> sources_;
    mutable std::mutex mutex_;
    std::vector<Connection> connections_;
    std::atomic<bool> stop_{false};
    std::thread watcher_;

    std::atomic<bool> stopReopening_{false};
    std::atomic<std::size_t> opened_{0};
    std::atomic<std::size_t> ended_{0};
    std::atomic<std::size_t> repeats_{0};
    std::thread reopener_;
};

}  // namespace Share::Test
