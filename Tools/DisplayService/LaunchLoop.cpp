/*
 * Runs one helper at a time and starts the next until the service is asked to stop. Each round of
 * RunLaunchLoop makes two eventfds, launches the helper, waits on descriptors through WaitFirst,
 * and hands the helper to EndHelper, which stops, kills and reaps it. The eventfds are polled and
 * not read here, so a signalled one stays readable for later waits.
 */
#include "DisplayService/LaunchLoop.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "DisplayService/HelperLauncher.h"
#include "Platform/Errors/Win32Errors.h"

namespace DisplayService {
namespace {

using Milliseconds = std::chrono::milliseconds;

// The index of the first readable descriptor, or empty when the wait ended first (a
// negative wait waits without limit).
std::optional<std::size_t> WaitFirst(const std::vector<int>& fds, Milliseconds wait) {
    std::vector<pollfd> entries;
    for (const int fd : fds) {
        entries.push_back({fd, POLLIN, 0});
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        int timeoutMs = -1;
        if (wait.count() >= 0) {
            // ceil keeps a last 0.4 ms from becoming a zero timeout that ends the wait early; the
            // floor of 0 keeps a passed deadline, say after EINTR, from going negative, which poll
            // takes as no limit.
            const auto left = std::chrono::ceil<Milliseconds>(deadline - std::chrono::steady_clock::now());
            timeoutMs = static_cast<int>(std::max<Milliseconds::rep>(left.count(), 0));
        }
        const int ready = ::poll(entries.data(), entries.size(), timeoutMs);
        if (ready > 0) {
            for (std::size_t i = 0; i < entries.size(); ++i) {
                // The lowest index wins when several are ready, so RunLaunchLoop lists the service
                // stop first.
                if (entries[i].revents != 0) {
                    return i;
                }
            }
        }
        if (ready == 0 || (ready < 0 && errno != EINTR)) {
            return std::nullopt;
        }
    }
}

bool Signalled(int fd) { return WaitFirst({fd}, Milliseconds(0)).has_value(); }

void Signal(int eventFd) {
    const std::uint64_t one = 1;
    (void)!::write(eventFd, &one, sizeof one);
}

// killed is tested first, since the service's SIGKILL would otherwise read as 1067. An exit status
// is at most 255, so it cannot be mistaken for 1067 or 1460.
std::uint32_t ExitCodeOf(int status, bool killed) {
    if (killed) {
        return kKilledByService;
    }
    if (WIFSIGNALED(status)) {
        return kProcessAborted;
    }
    return static_cast<std::uint32_t>(WEXITSTATUS(status));
}

// Tells the helper to stop, kills its group when it does not end in time, and reads its
// exit code.
std::uint32_t EndHelper(const LaunchedHelper& helper, int helperStopFd, const LaunchWaits& waits,
                        const HelperProcessCalls& calls) {
    Signal(helperStopFd);
    bool killed = false;
    if (!WaitFirst({helper.pidfd.Get()}, waits.stop)) {
        calls.killGroup(helper.pid, SIGKILL);
        killed = true;
        WaitFirst({helper.pidfd.Get()}, waits.afterKill);
    }
    // Whatever the helper started in its group goes with it, as with a closed job. Until the
    // reap below, the ended helper keeps its id, so the group id cannot belong to anyone else.
    calls.killGroup(helper.pid, SIGKILL);
    int status = 0;
    while (calls.reap(helper.pid, &status) < 0 && errno == EINTR) {
    }
    return ExitCodeOf(status, killed);
}

}  // namespace

HelperProcessCalls SystemProcessCalls() {
    return {[](pid_t group, int signal) { return ::kill(-group, signal); },
            [](pid_t pid, int* status) { return ::waitpid(pid, status, 0); }};
}

std::uint32_t RunLaunchLoop(int serviceStopFd, const LaunchLoopSettings& settings, StatusReporter& reporter) {
    const LaunchWaits& waits = settings.waits;
    while (!Signalled(serviceStopFd)) {
        // New eventfds for each round: an old ready one would still be readable and make the next
        // helper look ready at once.
        Tools::UniqueFd helperStop(::eventfd(0, EFD_CLOEXEC));
        Tools::UniqueFd ready(::eventfd(0, EFD_CLOEXEC));
        if (!helperStop || !ready) {
            return static_cast<std::uint32_t>(Platform::Errors::Win32FromErrno(errno));
        }
        LaunchedHelper helper;
        if (const std::uint32_t error = LaunchHelper(settings.helperPath, helperStop.Get(), ready.Get(), helper);
            error != 0) {
            return error;
        }
        // Index 0 is a service stop, 1 ready, 2 an ended helper, and empty the timeout (15 s by
        // default); only 1 reports running, the rest go straight to EndHelper.
        const auto first = WaitFirst({serviceStopFd, ready.Get(), helper.pidfd.Get()}, waits.ready);
        const bool readyFirst = first == std::size_t{1};
        if (readyFirst) {
            reporter.ReportServiceStatus(ServiceState::Running);
            WaitFirst({serviceStopFd, helper.pidfd.Get()}, Milliseconds(-1));
        }
        const std::uint32_t exitCode = EndHelper(helper, helperStop.Get(), waits, settings.processCalls);
        if (settings.helperEnded) {
            settings.helperEnded(exitCode);
        }
        // A helper that exits with 0 before it was ready still counts as abnormal. EndHelper has
        // collected it by now, so the switch-off follows its end.
        if ((exitCode != 0 || !readyFirst) && settings.switchDeviceOff) {
            settings.switchDeviceOff();
        }
        if (Signalled(serviceStopFd)) {
            break;
        }
        reporter.ReportServiceStatus(ServiceState::StartPending);
        // A stop during the pause ends the loop at once; an empty result means the pause ran out.
        if (WaitFirst({serviceStopFd}, waits.restartPause)) {
            break;
        }
    }
    return 0;
}

}  // namespace DisplayService
