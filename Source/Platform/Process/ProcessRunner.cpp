/*
 * Starts a program with posix_spawnp and leaves the waiting to a detached thread. That thread
 * gives the process the grace time in EndsWithin, then collects its status with Reap and reports
 * it. When the time runs out first, it reports StillRunning and reaps afterwards.
 */
#include "Platform/Process/ProcessRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace Platform::Process {
namespace {

ProcessEnd Reap(pid_t pid) {
    int status = 0;
    // A signal can interrupt the wait, so EINTR repeats it; after another error there is no status
    // to read.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return {ProcessEnd::Kind::Killed, 0};
    }
    if (WIFEXITED(status)) return {ProcessEnd::Kind::Exited, WEXITSTATUS(status)};
    return {ProcessEnd::Kind::Killed, 0};
}

// True when the process ended within the time (or its end cannot be watched).
bool EndsWithin(pid_t pid, std::chrono::milliseconds grace) {
    // The descriptor turns readable when the process ends but does not reap it, so Reap still
    // finds the status.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return true;
    pollfd waiter{fd, POLLIN, 0};
    const auto end = std::chrono::steady_clock::now() + grace;
    int ready = 0;
    for (;;) {
        // Recomputed after each interruption so that signals do not lengthen the grace time;
        // clamped because poll takes a negative timeout as endless.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        ready = ::poll(&waiter, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready >= 0 || errno != EINTR) break;
    }
    ::close(fd);
    return ready != 0;
}

}  // namespace

SpawnProcessRunner::SpawnProcessRunner(std::chrono::milliseconds grace) : grace_(grace) {}

void SpawnProcessRunner::Run(const std::vector<std::string>& argv, Done done) {
    if (argv.empty()) {
        done({});
        return;
    }
    std::vector<char*> arguments;
    for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
    // posix_spawnp finds the end of the list by this null pointer.
    arguments.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    const int error = ::posix_spawnp(&pid, arguments[0], &actions, nullptr, arguments.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        done({});
        return;
    }
    try {
        std::thread([pid, grace = grace_, done = std::move(done)] {
            if (!EndsWithin(pid, grace)) {
                // Reported before Reap, which blocks until the program ends.
                done({ProcessEnd::Kind::StillRunning, 0});
                Reap(pid);
                return;
            }
            done(Reap(pid));
        }).detach();
    } catch (const std::system_error&) {
        // No thread to watch it: it was started, which is what counts.
        done({ProcessEnd::Kind::StillRunning, 0});
    }
}

}  // namespace Platform::Process
