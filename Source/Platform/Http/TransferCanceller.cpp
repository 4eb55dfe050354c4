/*
 * Holds a one-way cancel flag, an eventfd that wakes waiting transfers, and a count of live
 * Transfer objects guarded by the mutex. For a shutdown, Cancel comes first and WaitIdle after it.
 */
#include "Platform/Http/TransferCanceller.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace Platform::Http {

TransferCanceller::TransferCanceller() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TransferCanceller::~TransferCanceller() {
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void TransferCanceller::Cancel() {
    // The flag is set before the event is written, so a woken transfer already sees the cancel;
    // repeated calls write nothing.
    if (cancelled_.exchange(true)) return;
    if (wakeFd_ >= 0) {
        const std::uint64_t one = 1;
        // A full counter is readable too, so a failed write changes nothing.
        [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
    }
}

bool TransferCanceller::IsCancelled() const { return cancelled_.load(); }

bool TransferCanceller::WaitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Returns at once when nothing is counted.
    return idle_.wait_for(lock, timeout, [this] { return active_ == 0; });
}

TransferCanceller::Transfer::Transfer(TransferCanceller* canceller) : canceller_(canceller) {
    // A request without a canceller is not counted.
    if (canceller_ == nullptr) return;
    std::lock_guard lock(canceller_->mutex_);
    ++canceller_->active_;
}

TransferCanceller::Transfer::~Transfer() {
    if (canceller_ == nullptr) return;
    std::lock_guard lock(canceller_->mutex_);
    if (--canceller_->active_ == 0) canceller_->idle_.notify_all();
}

}  // namespace Platform::Http
