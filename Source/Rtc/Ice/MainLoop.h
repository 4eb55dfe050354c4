#pragma once

#include <functional>
#include <thread>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace rtc {

// One GLib main context with its own loop thread; a peer connection runs its ICE agent,
// timers and callbacks on it, so sessions do not share a thread.
//
// Destruction quits the loop and joins the thread; from the loop thread itself (a
// callback dropping the last reference) it detaches instead, and the thread ends once the
// running callback returns.
class MainLoop {
public:
    MainLoop();
    ~MainLoop();
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    GMainContext* context() const { return mContext; }
    bool isLoopThread() const;

    // Runs the task later on the loop thread; tasks run in the order posted. A task still
    // queued when the loop ends is dropped without running.
    void post(std::function<void()> task);
    // Runs the task on the loop thread and returns once it ran (at once when called
    // there); an exception from the task is rethrown here.
    void invokeAndWait(const std::function<void()>& task);

private:
    GMainContext* mContext;
    GMainLoop* mLoop;
    std::thread mThread;
};

}  // namespace rtc
