/*
 * Runs posted tasks one after another on a single worker thread, oldest first. Post, Close and Run
 * share the task list and the closed flag under one mutex, and a worker that sees the flag leaves
 * without starting another task.
 */
#include "App/ShareCommandQueue.h"

#include <utility>

namespace Screen {

ShareCommandQueue::ShareCommandQueue() : thread_([this] { Run(); }) {}

ShareCommandQueue::~ShareCommandQueue() { Close(); }

bool ShareCommandQueue::Post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
    return true;
}

void ShareCommandQueue::Close() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        // Swapped out so that the dropped tasks, and whatever they captured, are destroyed without
        // the lock held.
        dropped.swap(tasks_);
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void ShareCommandQueue::Run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return closed_ || !tasks_.empty(); });
            if (closed_) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Runs unlocked, so Post does not wait for a long task.
        task();
    }
}

}  // namespace Screen
