#include "Support/Engine/EnginePipe.h"

#include <algorithm>

namespace TestSupport {

PipeLane::PipeLane(Target target) : target_(std::move(target)), thread_([this] { Run(); }) {}

PipeLane::~PipeLane() { Close(); }

bool PipeLane::Send(std::uint32_t type, const std::vector<std::uint8_t>& payload) {
    std::lock_guard lock(mutex_);
    if (refuse_ || cut_ || closed_) return false;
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
        lock.unlock();
        target_(packet.type, packet.payload);
        lock.lock();
        delivering_ = false;
        delivered_.push_back(std::move(packet));
        changed_.notify_all();
    }
}

EnginePipe::EnginePipe(ShareScreen::ShareScreenManager& a, ShareScreen::ShareScreenManager& b)
    : aToB(Join(a, b)), bToA(Join(b, a)) {}

EnginePipe::~EnginePipe() {
    for (Direction* direction : {&aToB, &bToA}) {
        direction->control->Close();
        direction->media->Close();
        direction->cursor->Close();
    }
}

bool EnginePipe::WaitIdle(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::shared_ptr<PipeLane> lanes[] = {aToB.control, aToB.media, aToB.cursor,
                                               bToA.control, bToA.media, bToA.cursor};
    const auto accepted = [&] {
        std::size_t total = 0;
        for (const auto& lane : lanes) total += lane->CountAccepted();
        return total;
    };
    // Idle once a sweep over every lane finds nothing new: a packet handled on one lane
    // may have sent another on a lane already looked at.
    while (true) {
        const std::size_t before = accepted();
        for (const auto& lane : lanes) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0 || !lane->WaitIdle(left)) return false;
        }
        if (accepted() == before) return true;
    }
}

EnginePipe::Direction EnginePipe::Join(ShareScreen::ShareScreenManager& from, ShareScreen::ShareScreenManager& to) {
    auto deliver = [&to](std::uint32_t type, const std::vector<std::uint8_t>& payload) {
        return to.HandlePacket(type, payload);
    };
    Direction direction{std::make_shared<PipeLane>(deliver), std::make_shared<PipeLane>(deliver),
                        std::make_shared<PipeLane>(deliver)};
    auto sender = [](std::shared_ptr<PipeLane> lane) {
        return [lane](std::uint32_t type, const std::vector<std::uint8_t>& payload) {
            return lane->Send(type, payload);
        };
    };
    from.SetControlSender(sender(direction.control));
    from.SetMediaSender(sender(direction.media));
    from.SetCursorSender(sender(direction.cursor));
    return direction;
}

}  // namespace TestSupport
