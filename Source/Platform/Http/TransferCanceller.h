#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace Platform::Http {

// Ends every transfer that carries it, at once: each one asks it in libcurl's progress
// callback, and its event wakes the transfer's wait for the network, so a server that
// stalls cannot hold a transfer past Cancel. It also counts the transfers under way, so
// that whoever shuts down can wait for them to end.
class TransferCanceller {
public:
    TransferCanceller();
    ~TransferCanceller();
    TransferCanceller(const TransferCanceller&) = delete;
    TransferCanceller& operator=(const TransferCanceller&) = delete;

    // Once cancelled, every transfer under way ends and any later one ends before it
    // sends; there is no way back.
    void Cancel();
    bool IsCancelled() const;
    // Readable once cancelled (an eventfd that is never read); -1 when none could be made,
    // and then a transfer notices the cancel within its next second.
    int WakeFd() const { return wakeFd_; }

    // True once no transfer carrying this canceller is under way; false after `timeout`.
    bool WaitIdle(std::chrono::milliseconds timeout);

    // Counts one transfer for as long as it lives.
    class Transfer {
    public:
        explicit Transfer(TransferCanceller* canceller);
        ~Transfer();
        Transfer(const Transfer&) = delete;
        Transfer& operator=(const Transfer&) = delete;

    private:
        TransferCanceller* canceller_;
    };

private:
    int wakeFd_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::atomic<bool> cancelled_{false};
    std::size_t active_ = 0;
};

}  // namespace Platform::Http
