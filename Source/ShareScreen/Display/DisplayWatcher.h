#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

// What Extend and the virtual display driver's session half add to the display goes when the
// program ends in any way, SIGKILL included: a small watcher process, this program again in
// a mode of its own, outlives it and undoes what it left.
namespace ShareScreen {

// First thing in main(): when this process was started as a display watcher it watches, and
// the result is its exit code; otherwise nothing, and main goes on.
std::optional<int> RunIfDisplayWatcher(int argc, char** argv);

struct DisplayWatcherOptions {
    // The program started as the watcher, with the argument RunIfDisplayWatcher knows; this
    // program itself when empty.
    std::string program;
    // A watcher that ends is started again this long after its last start at the soonest,
    // so one that cannot run costs a start a second, not a busy loop.
    std::chrono::milliseconds restartInterval{1000};
};

// Made before the driver's session half and kept until it and every virtual display are
// gone. It first undoes what an earlier run left (PutBackDisplayLeftovers), then starts the
// watcher, which waits for the end of this process: an end that comes without the guard's
// own end, which says all is undone, makes it undo what is left. A watcher that ends before
// the guard (killed, say) is logged and started again by a thread of the guard; one that
// cannot be started is logged, and tried again at each interval.
class VirtualDisplayGuard {
public:
    VirtualDisplayGuard();
    explicit VirtualDisplayGuard(DisplayWatcherOptions options);
    // Tells the watcher that all is undone and waits briefly for its end.
    ~VirtualDisplayGuard();
    VirtualDisplayGuard(const VirtualDisplayGuard&) = delete;
    VirtualDisplayGuard& operator=(const VirtualDisplayGuard&) = delete;

    // The watcher's process id; -1 when none runs.
    pid_t WatcherPid() const;

private:
    // Empty when it started, else why not.
    std::string StartWatcher();
    void KeepWatcher();
    // Reaps the ended watcher and says how it ended.
    std::string ReapWatcher();

    DisplayWatcherOptions options_;
    mutable std::mutex mutex_;
    int channel_ = -1;
    pid_t watcher_ = -1;
    std::chrono::steady_clock::time_point lastStart_{};
    // Written by the destructor: the keeping thread ends.
    int stopFd_ = -1;
    std::thread keeper_;
};

}  // namespace ShareScreen
