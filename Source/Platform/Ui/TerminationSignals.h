#pragma once

#include <chrono>
#include <functional>
#include <memory>

class QObject;

namespace Screen {

// SIGTERM, SIGINT and SIGHUP end the program, also when its UI thread does not answer. The
// handler only writes the signal's number into a pipe; a watch thread reads it and hands
// `onSignal` to the UI thread, the orderly way out. When the process still runs `grace`
// after the first signal, the watch thread calls `beforeForcedExit` (waiting for it at most
// `forcedExitWait`, so a hung log write cannot hold the end) and ends the process as the
// signal's default action would.
//
// Once a signal came, the watch outlives this object: the deadline also holds for the rest
// of the process's end. Without one, the object's end restores the previous handlers. One
// object per process; make and destroy it on the UI thread, after the QApplication.
//
// SIGINT and SIGHUP that the process inherited as ignored stay ignored (nohup); SIGTERM is
// always taken.
class TerminationSignals {
public:
    struct Options {
        std::function<void(int signal)> onSignal;          // UI thread
        std::function<void(int signal)> beforeForcedExit;  // watch thread
        std::chrono::milliseconds grace{3500};
        std::chrono::milliseconds forcedExitWait{1000};
    };

    explicit TerminationSignals(Options options);
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    bool Installed() const { return watch_ != nullptr; }

    // The orderly way out is over and the log written out: what the process still does
    // before it is gone (a sanitizer build's leak check) is not cut off by the deadline.
    static void WayOutFinished();

    struct Watch;

private:
    std::unique_ptr<QObject> context_;  // onSignal runs in its thread
    std::shared_ptr<Watch> watch_;
};

}  // namespace Screen
