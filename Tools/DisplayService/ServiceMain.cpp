/*
 * Runs the service around the launch loop and turns SIGTERM and SIGINT into an eventfd.
 * ServiceMain blocks both signals, starts a thread in HandleControls that reads them from a
 * signalfd, and runs RunLaunchLoop itself. The serviceStop eventfd links the two threads:
 * HandleControls sets it, the loop and the StatusReporter poll it.
 */
#include "DisplayService/ServiceMain.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "Common/UniqueFd.h"
#include "Platform/Errors/Win32Errors.h"

namespace DisplayService {
namespace {

// One set serves both the mask and the signalfd: a signal missing from the mask would still take
// its default action and end the process.
sigset_t StopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    return signals;
}

void Signal(int eventFd) {
    const std::uint64_t one = 1;
    (void)!::write(eventFd, &one, sizeof one);
}

// ServiceControlHandler's thread: a stop signal sets the service stop eventfd and reports
// stop-pending; `quit` ends the thread.
void HandleControls(int signals, int quit, int serviceStop, StatusReporter& reporter) {
    pollfd entries[2] = {{signals, POLLIN, 0}, {quit, POLLIN, 0}};
    for (;;) {
        if (::poll(entries, 2, -1) < 0 && errno != EINTR) {
            return;
        }
        if (entries[1].revents != 0) {
            return;
        }
        if (entries[0].revents != 0) {
            signalfd_siginfo info{};
            if (::read(signals, &info, sizeof info) == sizeof info) {
                // Set before the report, so a running report that the other thread makes after
                // this turns into stop-pending.
                Signal(serviceStop);
                reporter.ReportServiceStatus(ServiceState::StopPending);
            }
        }
    }
}

}  // namespace

void BlockStopSignals() {
    const sigset_t signals = StopSignals();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

std::uint32_t ServiceMain(const LaunchLoopSettings& settings, IStatusNotifier& notifier) {
    BlockStopSignals();
    const sigset_t stopSignals = StopSignals();
    Tools::UniqueFd serviceStop(::eventfd(0, EFD_CLOEXEC));
    StatusReporter reporter(notifier, serviceStop.Get());
    reporter.ReportServiceStatus(ServiceState::StartPending);
    Tools::UniqueFd signals(::signalfd(-1, &stopSignals, SFD_CLOEXEC));
    Tools::UniqueFd quit(::eventfd(0, EFD_CLOEXEC));
    if (!serviceStop || !signals || !quit) {
        const auto error = static_cast<std::uint32_t>(Platform::Errors::Win32FromErrno(errno));
        reporter.ReportServiceStatus(ServiceState::Stopped, error);
        return error;
    }
    std::thread controls(HandleControls, signals.Get(), quit.Get(), serviceStop.Get(), std::ref(reporter));
    const std::uint32_t result = RunLaunchLoop(serviceStop.Get(), settings, reporter);
    // The thread is joined before the last report and before its descriptors close, so no
    // stop-pending can follow stopped.
    Signal(quit.Get());
    controls.join();
    reporter.ReportServiceStatus(ServiceState::Stopped, result);
    return result;
}

}  // namespace DisplayService
