// The display watcher: its process beside the program, and the guard that starts and ends it.
#include "DisplayWatcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

void LogVirtualDisplay(const std::string& text) { Logging::Log("[Pondrell Screen][VirtualDisplay] " + text); }

std::string ErrnoText(int error) { return std::system_category().message(error); }

// In the forked child: only calls that are safe between fork and exec.
[[noreturn]] void ExecWatcher(int channel, char* const* argv) {
    if (channel == kChannelFd) {
        ::fcntl(channel, F_SETFD, 0);
    } else if (::dup2(channel, kChannelFd) < 0) {
        ::_exit(127);
    }
    // Nothing of the program's input; its output stays, so the watcher's lines reach the same place.
    const int input = ::open("/dev/null", O_RDONLY);
    if (input > 0) ::dup2(input, 0);
    // No descriptor of the program (its single-instance lock, its sockets) outlives it here.
    ::close_range(kChannelFd + 1, ~0U, 0);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Its own process group: a terminal's Ctrl+C for the program does not end the watcher first.
    ::setpgid(0, 0);
    ::execv("/proc/self/exe", argv);
    ::_exit(127);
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

VirtualDisplayGuard::VirtualDisplayGuard() {
    PutBackDisplayLeftovers("", LeftoverOwner::EarlierRun);
    StartWatcher();
}

void VirtualDisplayGuard::StartWatcher() {
    char path[4096] = {};
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    std::string name = length > 0 ? std::string(path, static_cast<std::size_t>(length)) : "PondrellScreen";
    std::string argument = kWatcherArgument;
    char* const argv[] = {name.data(), argument.data(), nullptr};
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        LogVirtualDisplay("display watcher not started: socketpair: " + ErrnoText(errno));
        return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) ExecWatcher(ends[1], argv);
    const int error = errno;
    ::close(ends[1]);
    if (pid < 0) {
        ::close(ends[0]);
        LogVirtualDisplay("display watcher not started: fork: " + ErrnoText(error));
        return;
    }
    channel_ = ends[0];
    watcher_ = pid;
}

VirtualDisplayGuard::~VirtualDisplayGuard() {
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
