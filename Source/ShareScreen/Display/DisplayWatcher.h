#pragma once

#include <sys/types.h>

#include <optional>

// What Extend and the virtual display driver's session half add to the display goes when the
// program ends in any way, SIGKILL included: a small watcher process, this program again in
// a mode of its own, outlives it and undoes what it left.
namespace ShareScreen {

// First thing in main(): when this process was started as a display watcher it watches, and
// the result is its exit code; otherwise nothing, and main goes on.
std::optional<int> RunIfDisplayWatcher(int argc, char** argv);

// Made before the driver's session half and kept until it and every virtual display are
// gone. It first undoes what an earlier run left (PutBackDisplayLeftovers), then starts the
// watcher, which waits for the end of this process: an end that comes without the guard's
// own end, which says all is undone, makes it undo what is left. A watcher that cannot be
// started costs only that cover and is logged.
class VirtualDisplayGuard {
public:
    VirtualDisplayGuard();
    // Tells the watcher that all is undone and waits briefly for its end.
    ~VirtualDisplayGuard();
    VirtualDisplayGuard(const VirtualDisplayGuard&) = delete;
    VirtualDisplayGuard& operator=(const VirtualDisplayGuard&) = delete;

    // The watcher's process id; -1 when none runs.
    pid_t WatcherPid() const { return watcher_; }

private:
    void StartWatcher();

    int channel_ = -1;
    pid_t watcher_ = -1;
};

}  // namespace ShareScreen
