#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DnsSdResolution.h"
#include "Logging/LineLimit.h"
#include "Platform/Dnssd/DnsSd.h"
#include "ResolveQueue.h"

namespace Network {

// Resolves announced names side by side, in the order ResolveQueue gives them, on a few
// threads of its own (started as work comes, kept until it is destroyed). No thread waits
// for a resolution: a thread submits it to the DNS-SD backend and goes on, and when its
// answer comes or its time runs out, a free thread ends it (cancelling it at the backend
// when it timed out) and hands the instance to the owner. A name that never answers thus
// costs its own host's turn, never another host's. Goodbyes are handed to the owner when
// their turn comes.
class ResolveRunner {
public:
    struct Handlers {
        // An instance a resolution brought (on a runner thread).
        std::function<void(const Platform::Dnssd::ServiceInstance& instance, const std::wstring& serviceName)>
            resolved;
        // A goodbye (on a runner thread).
        std::function<void(const PtrChange& change)> removed;
    };

    // `lines` bounds the lines other hosts cause; it outlives the runner.
    ResolveRunner(std::size_t maxThreads, Handlers handlers, Logging::LineLimits& lines);
    ~ResolveRunner();
    ResolveRunner(const ResolveRunner&) = delete;
    ResolveRunner& operator=(const ResolveRunner&) = delete;

    // Takes names from now on, resolved through `dnsSd`, each given `timeout` for its answer.
    void Begin(std::shared_ptr<Platform::Dnssd::IDnsSd> dnsSd, std::chrono::milliseconds timeout);
    // Queues changes; outside a run nothing is queued.
    ResolveQueue::Added Add(const std::vector<PtrChange>& changes);
    // Ends the run: drops the waiting names, cancels the resolutions in hand and waits until
    // no thread handles one, except one the calling thread runs.
    void End();

    // Waits until no name waits or is in hand.
    void WaitIdleForTesting();
    std::size_t ThreadsForTesting() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Flight {
        PtrChange change;
        std::uint64_t run = 0;
        Clock::time_point deadline;
        Platform::Dnssd::RequestHandle cancel = 0;
        bool submitted = false;  // the backend has the request (`cancel` is known)
        bool answered = false;   // its callback came, or the backend refused it at once
        bool handling = false;   // a thread is ending it
        std::uint32_t status = 0;
        std::optional<Platform::Dnssd::ServiceInstance> instance;
    };

    void Loop();
    // Each of these runs with the lock released and takes it again before it returns.
    void Submit(std::unique_lock<std::mutex>& lock, PtrChange change);
    void Remove(std::unique_lock<std::mutex>& lock, PtrChange change);
    void Finish(std::unique_lock<std::mutex>& lock, std::uint64_t id);
    void OnAnswer(std::uint64_t id, std::uint32_t status,
                  const std::optional<Platform::Dnssd::ServiceInstance>& instance);
    // Under mutex_: the next flight to end, or flights_.end().
    std::map<std::uint64_t, Flight>::iterator Ended(Clock::time_point now);
    std::optional<Clock::time_point> NextDeadline() const;  // under mutex_
    void StartThreadIfNeeded();                              // under mutex_
    bool Idle() const;                                        // under mutex_

    const std::size_t maxThreads_;
    const Handlers handlers_;
    Logging::LineLimits& lines_;
    mutable std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable idle_;
    bool stopping_ = false;
    bool active_ = false;
    std::uint64_t run_ = 0;
    std::uint64_t nextId_ = 1;
    std::shared_ptr<Platform::Dnssd::IDnsSd> dnsSd_;
    std::chrono::milliseconds timeout_{5000};
    ResolveQueue queue_;
    std::map<std::uint64_t, Flight> flights_;
    std::size_t busy_ = 0;          // threads working with the lock released
    std::size_t idleThreads_ = 0;
    std::vector<std::thread> threads_;
};

}  // namespace Network
