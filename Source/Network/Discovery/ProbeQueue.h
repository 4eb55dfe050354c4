#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Network {

// Which waiting probe a free thread takes first: devices that answered before discovery
// last restarted (after every share) and are back, then devices never probed, then devices
// whose last probe passed, then devices whose last probe failed. A device that never answers
// thus delays only other such devices, never the first probe of a new or returning one.
enum class ProbeRank { Returning = 0, New = 1, Passed = 2, Failed = 3 };
inline constexpr int kProbeRanks = 4;

// Lets a caller wait for the probes it queued.
class ProbeBatch {
public:
    void Add();
    void Done();
    void Wait();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t left_ = 0;
};

// Probes of different devices side by side, on at most `maxThreads` threads of its own,
// started as work comes and kept until the queue is destroyed. At most one probe of a
// device waits or runs at a time. Within a rank probes run in the order they were queued,
// except that new devices are taken alternately oldest and newest first: a burst of new
// devices holds back neither one that came before it nor one that came after it.
class ProbeQueue {
public:
    using ProbeFunction = std::function<void(const std::string& id)>;

    ProbeQueue(std::size_t maxThreads, ProbeFunction probe);
    ~ProbeQueue();
    ProbeQueue(const ProbeQueue&) = delete;
    ProbeQueue& operator=(const ProbeQueue&) = delete;

    // Queues a probe of the device unless one already waits or runs; `batch`, when given,
    // is told when that probe has ended (or was dropped).
    void Add(const std::string& id, ProbeRank rank, const std::shared_ptr<ProbeBatch>& batch = {});
    // Drops every waiting probe and waits until none runs, except one the calling thread runs.
    void Clear();
    // Waits until no probe waits or runs.
    void WaitIdle();
    // Threads started so far.
    std::size_t Threads() const;

private:
    struct Job {
        ProbeRank rank = ProbeRank::New;
        std::uint64_t order = 0;
        bool running = false;
        std::vector<std::shared_ptr<ProbeBatch>> batches;
    };
    using Waiting = std::set<std::pair<std::uint64_t, std::string>>;

    void Loop();
    // The id of the next probe to run; the queue is not empty. Under mutex_.
    std::string TakeNext();
    std::size_t WaitingCount() const;  // under mutex_
    static void Finish(std::vector<std::shared_ptr<ProbeBatch>>& batches);

    const std::size_t maxThreads_;
    const ProbeFunction probe_;
    mutable std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable idle_;
    bool stopping_ = false;
    std::uint64_t nextOrder_ = 0;
    bool takeNewest_ = false;
    std::size_t idleThreads_ = 0;
    std::size_t running_ = 0;
    std::map<std::string, Job> jobs_;
    Waiting waiting_[kProbeRanks];  // by rank
    std::vector<std::thread> threads_;
};

}  // namespace Network
