// The display watcher: its process beside the program, and the guard that starts and ends it.
#include "DisplayWatcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>

#include "DisplayLeftovers.h"
#include "Logging/Logger.h"

namespace ShareScreen {

namespace {

constexpr char kWatcherArgument[] = "--pondrell-display-watcher";
// The watcher's end of the channel to its program.
constexpr int kChannelFd = 3;
// Sent by the guard's end: the program undid everything itself.
constexpr char kAllUndone = 'q';
// Bounds the watcher's work on a display that stopped answering.
constexpr unsigned kPutBackSeconds = 10;
// The watcher ends at once on the guard's word; this only bounds a stuck one.
constexpr int kWatcherEndWaitMs = 2000;
// What the child exits with when the watcher's program cannot be run.
constexpr int kExecFailed = 127;
// In the child until its exec: where it reports a failed exec to the guard.
constexpr int kExecStatusFd = 4;

void LogVirtualDisplay(const std::string& text) { Logging::Log("[Pondrell Screen][VirtualDisplay] " + text); }

std::string ErrnoText(int error) { return std::system_category().message(error); }

// In the forked child: only calls that are safe between fork and exec. A failed exec writes
// its errno to `execStatus`, which a successful one closes (close-on-exec).
[[noreturn]] void ExecWatcher(int channel, int execStatus, const char* program, char* const* argv) {
    // Out of the way of the two places below first, whatever numbers the descriptors had.
    const int status = ::fcntl(execStatus, F_DUPFD_CLOEXEC, kExecStatusFd + 1);
    if (status < 0) ::_exit(kExecFailed);
    if (channel == kChannelFd) {
        ::fcntl(channel, F_SETFD, 0);
    } else if (::dup2(channel, kChannelFd) < 0) {
        ::_exit(kExecFailed);
    }
    if (::dup2(status, kExecStatusFd) < 0 || ::fcntl(kExecStatusFd, F_SETFD, FD_CLOEXEC) < 0) ::_exit(kExecFailed);
    // Nothing of the program's input; its output stays, so the watcher's lines reach the same place.
    const int input = ::open("/dev/null", O_RDONLY);
    if (input > 0) ::dup2(input, 0);
    // No descriptor of the program (its single-instance lock, its sockets) outlives it here.
    ::close_range(kExecStatusFd + 1, ~0U, 0);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Its own process group: a terminal's Ctrl+C for the program does not end the watcher first.
    ::setpgid(0, 0);
    ::execv(program, argv);
    const int error = errno;
    [[maybe_unused]] const ssize_t written = ::write(kExecStatusFd, &error, sizeof error);
    ::_exit(kExecFailed);
}

// The child's word on its exec: 0 once it ran the program, else the exec's errno.
int ExecOutcome(int execStatus) {
    int error = 0;
    ssize_t got = 0;
    while ((got = ::read(execStatus, &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (got == 0) return 0;
    return got == sizeof error && error != 0 ? error : EIO;
}

}  // namespace

std::optional<int> RunIfDisplayWatcher(int argc, char** argv) {
    if (argc != 2 || std::string_view(argv[1]) != kWatcherArgument) return std::nullopt;
    struct stat channel {};
    if (::fstat(kChannelFd, &channel) != 0 || !S_ISSOCK(channel.st_mode)) {
        std::fprintf(stderr, "%s is started by the program itself\n", kWatcherArgument);
        return 2;
    }
    char word = 0;
    ssize_t got = 0;
    while ((got = ::recv(kChannelFd, &word, 1, 0)) < 0 && errno == EINTR) {
    }
    ::close(kChannelFd);
    if (got == 1 && word == kAllUndone) return 0;
    // The program ended without a word: what it left is undone here, within a bound.
    ::alarm(kPutBackSeconds);
    PutBackDisplayLeftovers("", LeftoverOwner::EndedProgram);
    try {
        Logging::GetLogger()->Flush();
    } catch (const std::exception&) {
        // Logging is off: nothing to write out.
    }
    return 0;
}

VirtualDisplayGuard::VirtualDisplayGuard() : VirtualDisplayGuard(DisplayWatcherOptions{}) {}

VirtualDisplayGuard::VirtualDisplayGuard(DisplayWatcherOptions options) : options_(std::move(options)) {
    PutBackDisplayLeftovers("", LeftoverOwner::EarlierRun);
    if (const std::string why = StartWatcher(); !why.empty()) {
        LogVirtualDisplay("display watcher not started: " + why + "; trying again every second");
    }
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (stopFd_ < 0) {
        LogVirtualDisplay("display watcher not kept: eventfd: " + ErrnoText(errno));
        return;
    }
    keeper_ = std::thread([this] { KeepWatcher(); });
}

pid_t VirtualDisplayGuard::WatcherPid() const {
    std::lock_guard lock(mutex_);
    return watcher_;
}

std::string VirtualDisplayGuard::StartWatcher() {
    std::string program = options_.program;
    if (program.empty()) {
        program = "/proc/self/exe";
    }
    // argv[0] names the program as a process list should show it.
    char path[4096] = {};
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    std::string name = !options_.program.empty() ? options_.program
                       : length > 0              ? std::string(path, static_cast<std::size_t>(length))
                                                 : "PondrellScreen";
    std::string argument = kWatcherArgument;
    char* const argv[] = {name.data(), argument.data(), nullptr};
    {
        // Every attempt counts for the interval, a failed one too.
        std::lock_guard lock(mutex_);
        lastStart_ = std::chrono::steady_clock::now();
    }
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return "socketpair: " + ErrnoText(errno);
    }
    int execStatus[2];
    if (::pipe2(execStatus, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(ends[0]);
        ::close(ends[1]);
        return "pipe: " + ErrnoText(error);
    }
    const pid_t pid = ::fork();
    if (pid == 0) ExecWatcher(ends[1], execStatus[1], program.c_str(), argv);
    const int forkError = errno;
    ::close(ends[1]);
    ::close(execStatus[1]);
    // A watcher counts as started only once its program runs: a missing or broken program is
    // told apart from a watcher that ended later.
    const int execError = pid < 0 ? 0 : ExecOutcome(execStatus[0]);
    ::close(execStatus[0]);
    if (execError != 0) {
        ::close(ends[0]);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return "cannot run " + program + ": " + ErrnoText(execError);
    }
    std::lock_guard lock(mutex_);
    if (pid < 0) {
        ::close(ends[0]);
        return "fork: " + ErrnoText(forkError);
    }
    channel_ = ends[0];
    watcher_ = pid;
    return "";
}

std::string VirtualDisplayGuard::ReapWatcher() {
    pid_t pid = -1;
    {
        std::lock_guard lock(mutex_);
        pid = watcher_;
        ::close(channel_);
        channel_ = -1;
        watcher_ = -1;
    }
    // Its end of the channel closed with its end: it has exited or is about to.
    int status = 0;
    pid_t reaped = 0;
    while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    std::string how = "pid=" + std::to_string(pid);
    if (reaped != pid) {
        return how;
    }
    if (WIFSIGNALED(status)) {
        return how + " signal=" + std::to_string(WTERMSIG(status));
    }
    return how + " exit=" + std::to_string(WEXITSTATUS(status));
}

// Waits for the watcher's end or the guard's; a watcher that ended is started again once
// the interval since its last start has passed.
void VirtualDisplayGuard::KeepWatcher() {
    // Starts in a row that did not give a running watcher: only the first is logged (the
    // constructor logged its own).
    int failures = WatcherPid() < 0 ? 1 : 0;
    for (;;) {
        int channel = -1;
        std::chrono::steady_clock::time_point lastStart;
        {
            std::lock_guard lock(mutex_);
            channel = channel_;
            lastStart = lastStart_;
        }
        int timeoutMs = -1;
        if (channel < 0) {
            const auto due = lastStart + options_.restartInterval - std::chrono::steady_clock::now();
            timeoutMs = static_cast<int>(
                std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(due).count()));
        }
        pollfd events[2] = {{stopFd_, POLLIN, 0}, {channel, POLLIN, 0}};
        if (::poll(events, 2, timeoutMs) < 0) {
            if (errno == EINTR) continue;
            LogVirtualDisplay("display watcher no longer kept: poll: " + ErrnoText(errno));
            return;
        }
        if (events[0].revents != 0) return;
        if (channel >= 0) {
            if (events[1].revents == 0) continue;
            const std::string how = ReapWatcher();
            if (how.ends_with(" exit=" + std::to_string(kExecFailed))) {
                if (failures++ == 0) {
                    LogVirtualDisplay("display watcher cannot be started: its program did not run " + how +
                                      "; trying again every second");
                }
            } else {
                failures = 0;
                LogVirtualDisplay("display watcher ended before the program " + how + "; starting it again");
            }
            continue;
        }
        if (const std::string why = StartWatcher(); !why.empty()) {
            if (failures++ == 0) {
                LogVirtualDisplay("display watcher cannot be started: " + why + "; trying again every second");
            }
            continue;
        }
        LogVirtualDisplay("display watcher started again pid=" + std::to_string(WatcherPid()));
    }
}

VirtualDisplayGuard::~VirtualDisplayGuard() {
    if (keeper_.joinable()) {
        const std::uint64_t one = 1;
        if (::write(stopFd_, &one, sizeof one) != sizeof one) {
            LogVirtualDisplay("display watcher's keeper not told of the end: " + ErrnoText(errno));
        }
        keeper_.join();
    }
    if (stopFd_ >= 0) ::close(stopFd_);
    if (channel_ >= 0) {
        // MSG_NOSIGNAL: a watcher that is gone must not end the program with SIGPIPE.
        const char word = kAllUndone;
        if (::send(channel_, &word, 1, MSG_NOSIGNAL) != 1) {
            LogVirtualDisplay("display watcher not told of the end: " + ErrnoText(errno));
        }
        ::close(channel_);
    }
    if (watcher_ <= 0) return;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, watcher_, 0));
    if (pidfd >= 0) {
        pollfd ended{pidfd, POLLIN, 0};
        while (::poll(&ended, 1, kWatcherEndWaitMs) < 0 && errno == EINTR) {
        }
        ::close(pidfd);
    }
    int status = 0;
    if (::waitpid(watcher_, &status, WNOHANG) != watcher_) {
        LogVirtualDisplay("display watcher still running at the end pid=" + std::to_string(watcher_));
    }
}

}  // namespace ShareScreen
