// Runs a command to its end and collects its output and exit code.
#include "Support/Command.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

// POSIX leaves the declaration of environ to the program. RunCommand passes it on, so the child
// inherits the test's environment.
extern char** environ;

namespace TestSupport {

namespace {

void CloseBoth(int fds[2]) {
    ::close(fds[0]);
    ::close(fds[1]);
}

// Reads both pipes until each reaches end of file.
void Drain(int outFd, int errFd, CommandResult& result) {
    // Both pipes are polled together because a child blocks once a pipe it writes to is full.
    // Reading stdout to its end first would hang if the child was meanwhile stuck on stderr.
    pollfd waiters[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* targets[2] = {&result.output, &result.errors};
    int open = 2;
    while (open > 0) {
        if (::poll(waiters, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // poll ignores a negative descriptor and leaves its revents 0, so a pipe that reached
            // its end is skipped here while the other goes on.
            if (waiters[i].fd < 0 || waiters[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t got = ::read(waiters[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                targets[i]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                waiters[i].fd = -1;
                --open;
            }
        }
    }
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv) {
    CommandResult result;
    if (argv.empty()) {
        return result;
    }
    int outPipe[2];
    int errPipe[2];
    // With O_CLOEXEC the child keeps just the copies that dup2 makes at 1 and 2.
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        return result;
    }
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        CloseBoth(outPipe);
        return result;
    }
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A command that reads stdin gets end of file at once instead of waiting for input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    // The parent's write ends must be closed before Drain, which would otherwise never see end of
    // file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // posix_spawnp returns its error number; exitCode is still -1 here.
    if (spawned != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        result.errors = "cannot run " + argv[0];
        return result;
    }
    Drain(outPipe[0], errPipe[0], result);
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // An exit with 3 gives 3; an end by SIGKILL gives -1.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string RunCommandOrThrow(const std::vector<std::string>& argv) {
    CommandResult result = RunCommand(argv);
    if (result.exitCode != 0) {
        std::string line;
        for (const auto& arg : argv) {
            line += (line.empty() ? "" : " ") + arg;
        }
        // For {"ip", "link"} exiting 1 the text starts "command failed (1): ip link: ", then
        // stderr, then stdout.
        throw std::runtime_error("command failed (" + std::to_string(result.exitCode) + "): " + line + ": " +
                                 result.errors + result.output);
    }
    return result.output;
}

}  // namespace TestSupport
