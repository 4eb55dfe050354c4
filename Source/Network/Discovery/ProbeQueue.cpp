// The queue of device probes and the few threads that run them side by side.
#include "ProbeQueue.h"

#include <iterator>

namespace Network {
namespace {

// The queue whose probe the current thread is running, so that a Clear from inside a probe
// (a listener that stops discovery) does not wait for itself.
thread_local const ProbeQueue* runningIn = nullptr;

}  // namespace

// Runs probes by device id on a limited set of threads that are started on demand. ProbeQueue::Add
// files a job, Loop picks one through TakeNext, runs it without the lock and lets Finish count
// down the attached batches. A ProbeBatch lets a caller wait for a group of jobs, each counted in
// by Add and out by Done. The queue's mutex_ guards its job tables and counters.
void ProbeBatch::Add() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++left_;
}

void ProbeBatch::Done() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --left_;
    }
    changed_.notify_all();
}

void ProbeBatch::Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return left_ == 0; });
}

ProbeQueue::ProbeQueue(std::size_t maxThreads, ProbeFunction probe)
    : maxThreads_(maxThreads == 0 ? 1 : maxThreads), probe_(std::move(probe)) {}

ProbeQueue::~ProbeQueue() {
    Clear();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    for (auto& thread : threads_) {
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
}

void ProbeQueue::Add(const std::string& id, ProbeRank rank, const std::shared_ptr<ProbeBatch>& batch) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            return;
        }
        // Counting in before the job can be seen by a thread keeps the batch from reaching zero
        // too early. A refused job is not counted.
        if (batch) {
            batch->Add();
        }
        const auto found = jobs_.find(id);
        // An id that is waiting or running is not queued twice: the batch joins the existing job,
        // which keeps its first rank.
        if (found != jobs_.end()) {
            if (batch) {
                found->second.batches.push_back(batch);
            }
            return;
        }
        Job& job = jobs_[id];
        job.rank = rank;
        job.order = nextOrder_++;
        if (batch) {
            job.batches.push_back(batch);
        }
        waiting_[static_cast<int>(rank)].emplace(job.order, id);
        // A thread is added only when the idle ones cannot cover the waiting jobs: two jobs and
        // one idle thread start another, up to the maximum.
        if (WaitingCount() > idleThreads_ && threads_.size() < maxThreads_) {
            threads_.emplace_back(&ProbeQueue::Loop, this);
        }
    }
    work_.notify_one();
}

void ProbeQueue::Clear() {
    std::vector<std::shared_ptr<ProbeBatch>> dropped;
    std::unique_lock<std::mutex> lock(mutex_);
    for (auto& waiting : waiting_) {
        // Running jobs have already left waiting_, so only unstarted ones are dropped here; their
        // batches are kept so that waiters can still be released.
        for (const auto& [order, id] : waiting) {
            auto& batches = jobs_[id].batches;
            dropped.insert(dropped.end(), batches.begin(), batches.end());
            jobs_.erase(id);
        }
        waiting.clear();
    }
    idle_.notify_all();
    const std::size_t own = runningIn == this ? 1 : 0;
    idle_.wait(lock, [&] { return running_ <= own; });
    lock.unlock();
    Finish(dropped);
}

void ProbeQueue::WaitIdle() {
    std::unique_lock<std::mutex> lock(mutex_);
    // A job stays in jobs_ until its probe has returned, so this covers waiting and running ones.
    idle_.wait(lock, [this] { return jobs_.empty(); });
}

std::size_t ProbeQueue::Threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_.size();
}

// The caller must hold mutex_.
std::size_t ProbeQueue::WaitingCount() const {
    std::size_t count = 0;
    for (const auto& waiting : waiting_) count += waiting.size();
    return count;
}

std::string ProbeQueue::TakeNext() {
    for (int rank = 0; rank < kProbeRanks; ++rank) {
        Waiting& waiting = waiting_[rank];
        if (waiting.empty()) {
            continue;
        }
        auto next = waiting.begin();
        // New devices are taken alternately from both ends, so neither the latest nor the oldest
        // starves the other. With orders 3, 5 and 9 and takeNewest_ set, the sequence is 9, 3, 5.
        if (rank == static_cast<int>(ProbeRank::New)) {
            if (takeNewest_) {
                next = std::prev(waiting.end());
            }
            takeNewest_ = !takeNewest_;
        }
        std::string id = next->second;
        waiting.erase(next);
        return id;
    }
    return {};
}

void ProbeQueue::Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        ++idleThreads_;
        work_.wait(lock, [this] { return stopping_ || WaitingCount() > 0; });
        --idleThreads_;
        if (stopping_) {
            return;
        }
        const std::string id = TakeNext();
        jobs_[id].running = true;
        ++running_;
        lock.unlock();
        runningIn = this;
        probe_(id);
        runningIn = nullptr;
        lock.lock();
        // The batches are taken after the probe and under the same lock as the erase, so those
        // that joined during the run are included and a later Add starts a fresh job.
        std::vector<std::shared_ptr<ProbeBatch>> batches = std::move(jobs_[id].batches);
        jobs_.erase(id);
        --running_;
        lock.unlock();
        idle_.notify_all();
        Finish(batches);
        lock.lock();
    }
}

void ProbeQueue::Finish(std::vector<std::shared_ptr<ProbeBatch>>& batches) {
    for (const auto& batch : batches) {
        batch->Done();
    }
}

}  // namespace Network
