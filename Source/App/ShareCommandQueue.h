#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace Screen {

// Runs the tray's share starts and stops one at a time, in the order given, on a thread
// of its own: a start may wait for a connection and the encoder probes, and the tray's
// menu, tooltip and Quit must keep answering meanwhile.
class ShareCommandQueue {
public:
    ShareCommandQueue();
    // Close().
    ~ShareCommandQueue();
    ShareCommandQueue(const ShareCommandQueue&) = delete;
    ShareCommandQueue& operator=(const ShareCommandQueue&) = delete;

    // Queues the task; false, dropping it, once closed.
    bool Post(std::function<void()> task);
    // Drops the tasks that have not begun and waits for the running one. Idempotent; not
    // from a task.
    void Close();

private:
    void Run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool closed_ = false;
    std::thread thread_;  // last: starts after the members it reads
};

}  // namespace Screen
