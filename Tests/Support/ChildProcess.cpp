// A child program with pipes to its stdin and from its stdout, optionally in a network namespace.
#include "Support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

namespace TestSupport {

namespace {

// Runs in the forked child: only system calls, nothing that allocates or locks.
[[noreturn]] void StartChild(char* const* argv, int netnsFd, const char* hostName,
                             const std::vector<const char*>& mounts, int stdinFd, int stdoutFd, pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal only covers a parent that dies after prctl. If it died earlier, this
    // process already has another parent and no signal would come, so it leaves by itself.
    if (::getppid() != parent) {
        ::_exit(127);
    }
    // Each setup step has its own exit code: 126 for the network namespace, 125 for the host name,
    // 124 for the mounts. That code is the only report the parent gets.
    if (netnsFd >= 0 && ::setns(netnsFd, CLONE_NEWNET) != 0) {
        ::_exit(126);
    }
    if (hostName != nullptr &&
        (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(hostName, __builtin_strlen(hostName)) != 0)) {
        ::_exit(125);
    }
    if (!mounts.empty()) {
        // The new namespace starts with the parent's mount propagation; making the whole tree
        // private keeps the bind mounts below from appearing outside the child.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            ::_exit(124);
        }
        // The list is flat, a source followed by its target, hence the step of two.
        for (std::size_t i = 0; i + 1 < mounts.size(); i += 2) {
            if (::mount(mounts[i], mounts[i + 1], nullptr, MS_BIND | MS_REC, nullptr) != 0) {
                ::_exit(124);
            }
        }
    }
    ::dup2(stdinFd, 0);
    ::dup2(stdoutFd, 1);
    ::execvp(argv[0], argv);
    ::_exit(127);
}

// A child ended by a signal gives 128 plus its number, so SIGKILL (9) reads as 137.
int ExitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

// Everything that allocates, such as the argument and mount lists, is prepared before the fork,
// because the child may only make system calls. Each failure closes the descriptors opened so far
// before it throws, as no destructor runs for a half-built object.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options) {
    if (argv.empty()) {
        throw std::runtime_error("ChildProcess: no program");
    }
    // A child that died before reading must fail Write, not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    // execvp finds the end of the arguments by this null pointer.
    args.push_back(nullptr);
    // Checked here: in the child a missing one is only an exit code.
    for (const auto& [source, target] : options.bindMounts) {
        for (const std::string* end : {&source, &target}) {
            struct stat status {};
            if (::stat(end->c_str(), &status) != 0) {
                throw std::runtime_error("ChildProcess: cannot bind-mount " + source + " over " + target + ": " +
                                         *end + " does not exist");
            }
        }
    }

    int netnsFd = -1;
    if (!options.netnsPath.empty()) {
        netnsFd = ::open(options.netnsPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (netnsFd < 0) {
            throw std::runtime_error("ChildProcess: cannot open " + options.netnsPath);
        }
    }
    int toChild[2];
    int fromChild[2];
    // Close-on-exec keeps the spare pipe ends out of the program; otherwise it would hold the
    // write end of its own stdin and never see end of input. The copies dup2 makes on 0 and 1 do
    // not carry the flag.
    if (::pipe2(toChild, O_CLOEXEC) != 0) {
        if (netnsFd >= 0) ::close(netnsFd);
        throw std::runtime_error("ChildProcess: pipe failed");
    }
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
        ::close(toChild[0]);
        ::close(toChild[1]);
        if (netnsFd >= 0) ::close(netnsFd);
        throw std::runtime_error("ChildProcess: pipe failed");
    }
    const char* hostName = options.hostName ? options.hostName->c_str() : nullptr;
    std::vector<const char*> mounts;
    for (const auto& [source, target] : options.bindMounts) {
        mounts.push_back(source.c_str());
        mounts.push_back(target.c_str());
    }
    // Taken before the fork so that the child can compare it with getppid.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        StartChild(args.data(), netnsFd, hostName, mounts, toChild[0], fromChild[1], parent);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    if (netnsFd >= 0) {
        ::close(netnsFd);
    }
    if (pid_ < 0) {
        ::close(toChild[1]);
        ::close(fromChild[0]);
        throw std::runtime_error("ChildProcess: fork failed");
    }
    stdinFd_ = toChild[1];
    stdoutFd_ = fromChild[0];
}

// Kill also waits for the child, so no zombie remains.
ChildProcess::~ChildProcess() {
    Kill();
    CloseInput();
    if (stdoutFd_ >= 0) {
        ::close(stdoutFd_);
    }
}

// A pipe may take only part of the text, so the rest is sent in further rounds. Returns false once
// the input is closed or the child no longer reads.
bool ChildProcess::Write(const std::string& text) {
    std::size_t done = 0;
    while (stdinFd_ >= 0 && done < text.size()) {
        const ssize_t sent = ::write(stdinFd_, text.data() + done, text.size() - done);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(sent);
    }
    return stdinFd_ >= 0;
}

void ChildProcess::CloseInput() {
    if (stdinFd_ >= 0) {
        ::close(stdinFd_);
        stdinFd_ = -1;
    }
}

// Bytes read past the first line feed stay in pending_ for the next call. A line already there is
// returned even with a zero timeout; time running out, end of output and a read error all give
// nullopt.
std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto newline = pending_.find('\n');
        if (newline != std::string::npos) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return line;
        }
        // Recomputed each round, so that partial lines and interrupted calls do not extend the
        // total wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || stdoutFd_ < 0) {
            return std::nullopt;
        }
        pollfd waiter{stdoutFd_, POLLIN, 0};
        // poll also wakes when the child closes its stdout; read then returns 0 and the call ends
        // without waiting out the timeout.
        const int ready = ::poll(&waiter, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return std::nullopt;
        }
        char buffer[4096];
        const ssize_t got = ::read(stdoutFd_, buffer, sizeof buffer);
        if (got <= 0) {
            if (got < 0 && errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        pending_.append(buffer, static_cast<std::size_t>(got));
    }
}

// A child can be reaped only once, so its code is kept in exitCode_ and later calls return that.
// The check comes before the deadline test, so a zero timeout still looks once.
std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
    if (exitCode_ || pid_ <= 0) {
        return exitCode_;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            exitCode_ = ExitCodeOf(status);
            return exitCode_;
        }
        if (done < 0 && errno != EINTR) {
            return std::nullopt;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void ChildProcess::Terminate(std::chrono::milliseconds grace) {
    if (pid_ <= 0 || exitCode_) {
        return;
    }
    ::kill(pid_, SIGTERM);
    // An empty result means the child outlived the grace period.
    if (!Wait(grace)) {
        Kill();
    }
}

void ChildProcess::Kill() {
    // After reaping, the system may give the pid to another process, so no signal may be sent to
    // it any more.
    if (pid_ <= 0 || exitCode_) {
        return;
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exitCode_ = ExitCodeOf(status);
}

}  // namespace TestSupport
