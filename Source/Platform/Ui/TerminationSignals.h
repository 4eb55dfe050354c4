#pragma once

#include <functional>
#include <memory>

class QSocketNotifier;

namespace Screen {

// SIGTERM, SIGINT and SIGHUP reach the UI thread: the handler only writes the signal
// number into a pipe, and a notifier on the UI thread calls `onSignal` with it. The
// previous handlers come back when the object goes. One object per process.
class TerminationSignals {
public:
    explicit TerminationSignals(std::function<void(int signal)> onSignal);
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    bool Installed() const { return installed_; }

private:
    std::function<void(int)> onSignal_;
    int pipe_[2] = {-1, -1};
    bool installed_ = false;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace Screen
