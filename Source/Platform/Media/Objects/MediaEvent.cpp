// Events of asynchronous transforms and their thread-safe queue.
#include "MediaEvent.h"

namespace Platform::Media {

void EventQueue::Queue(std::uint32_t type, HRESULT status) {
    {
        std::lock_guard lock(mutex_);
        // Events queued after Shutdown are dropped silently, which keeps the cleared queue empty.
        if (shutdown_) {
            return;
        }
        events_.push_back(std::make_shared<MediaEvent>(type, status));
    }
    // Notifying after the mutex is released spares a woken thread from blocking on it at once.
    changed_.notify_all();
}

HRESULT EventQueue::Get(std::uint32_t flags, std::shared_ptr<MediaEvent>* event) {
    if (event == nullptr) {
        return E_POINTER;
    }
    std::unique_lock lock(mutex_);
    if ((flags & MF_EVENT_FLAG_NO_WAIT) == 0) {
        changed_.wait(lock, [this] { return shutdown_ || !events_.empty(); });
    }
    // Tested before emptiness, so a polling caller can tell a closed queue from an idle one.
    if (shutdown_) {
        return MF_E_SHUTDOWN;
    }
    // Reached with an empty queue just in the no-wait case, as the wait above ends on an event or
    // shutdown.
    if (events_.empty()) {
        return MF_E_NO_EVENTS_AVAILABLE;
    }
    *event = std::move(events_.front());
    events_.pop_front();
    return S_OK;
}

void EventQueue::Shutdown() {
    {
        std::lock_guard lock(mutex_);
        shutdown_ = true;
        events_.clear();
    }
    changed_.notify_all();
}

std::size_t EventQueue::Size() const {
    std::lock_guard lock(mutex_);
    return events_.size();
}

}  // namespace Platform::Media
