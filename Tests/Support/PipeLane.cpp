// One direction of a joined connection: a queue and a delivery thread, with pause and cut.
#include "Support/PipeLane.h"

#include <algorithm>

namespace TestSupport {

// Carries packets one way, from the threads that call Send to a target called on the lane's own
// thread, in the order they were accepted. One mutex guards the queue, the flags and the record of
// deliveries, and one condition variable serves both the delivery thread and the waiting tests.
// Closing ends the thread without delivering what is still queued.
PipeLane::PipeLane(Target target) : target_(std::move(target)), thread_([this] { Run(); }) {}

PipeLane::~PipeLane() { Close(); }

bool PipeLane::Send(std::uint32_t type, const std::vector<std::uint8_t>& payload) {
    std::lock_guard lock(mutex_);
    if (refuse_ || cut_ || closed_) return false;
    // A dropped packet looks sent to the caller but is neither queued nor counted as accepted.
    if (drop_) return true;
    queue_.push_back({type, payload, {}});
    ++accepted_;
    changed_.notify_all();
    return true;
}

void PipeLane::Pause(bool paused) {
    std::lock_guard lock(mutex_);
    paused_ = paused;
    changed_.notify_all();
}

void PipeLane::Drop(bool drop) {
    std::lock_guard lock(mutex_);
    drop_ = drop;
}

void PipeLane::Refuse(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_ = refuse;
}

void PipeLane::Cut() {
    std::lock_guard lock(mutex_);
    cut_ = true;
    // Packets not yet started are lost; one already at the target still completes and is recorded.
    queue_.clear();
}

std::vector<PipePacket> PipeLane::Delivered() const {
    std::lock_guard lock(mutex_);
    return delivered_;
}

std::size_t PipeLane::CountDelivered(std::uint32_t type) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(delivered_.begin(), delivered_.end(), [&](const PipePacket& p) { return p.type == type; }));
}

bool PipeLane::WaitDelivered(std::uint32_t type, std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count_if(delivered_.begin(), delivered_.end(), [&](const PipePacket& p) {
                   return p.type == type;
               })) >= count;
    });
}

bool PipeLane::WaitIdle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        // A paused lane counts as idle even with packets queued, once the current delivery has
        // ended.
        return !delivering_ && (queue_.empty() || paused_ || cut_ || closed_);
    });
}

std::size_t PipeLane::CountAccepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

void PipeLane::Close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }
    // The lock is released first, as the thread needs it to finish. A target that closes the lane
    // runs on that thread, which cannot join itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void PipeLane::Run() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [&] { return closed_ || (!paused_ && !queue_.empty()); });
        if (closed_) return;
        PipePacket packet = std::move(queue_.front());
        queue_.pop_front();
        packet.deliveredOn = std::this_thread::get_id();
        delivering_ = true;
        // Unlocked during the call, so the target may use the lane itself and senders are not held
        // up.
        lock.unlock();
        target_(packet.type, packet.payload);
        lock.lock();
        delivering_ = false;
        // Recorded only after the target returns, so WaitDelivered implies its work is done.
        delivered_.push_back(std::move(packet));
        changed_.notify_all();
    }
}

}  // namespace TestSupport
