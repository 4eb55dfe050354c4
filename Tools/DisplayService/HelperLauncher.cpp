/*
 * Forks and execs the helper, and learns in the parent whether the exec worked. LaunchHelper opens
 * a close-on-exec pipe and forks; StartChild, in the child, arranges descriptors, signal mask,
 * folder and environment and then calls execve. A failed descriptor move, chdir or execve sends
 * its errno through Fail, while a successful exec closes the pipe, so the parent reads either an
 * int or end of file.
 */
#include "DisplayService/HelperLauncher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "Platform/Errors/Win32Errors.h"

namespace DisplayService {
namespace {

constexpr int kStopFd = 3;
constexpr int kReadyFd = 4;
constexpr int kErrorPipeFd = 5;
// Above every descriptor the child keeps, so moving one never overwrites another.
constexpr int kScratchFd = 10;
constexpr char kPath[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

std::uint32_t Win32FromErrno(int error) { return static_cast<std::uint32_t>(Platform::Errors::Win32FromErrno(error)); }

[[noreturn]] void Fail(int errorPipe) {
    const int error = errno;
    (void)!::write(errorPipe, &error, sizeof error);
    ::_exit(127);
}

// Runs in the forked child: system calls only.
[[noreturn]] void StartChild(const char* path, const char* folder, int stopFd, int readyFd, int errorPipe,
                             pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that ended before prctl took effect sends no death signal, so the child checks for
    // that itself.
    if (::getppid() != parent) {
        ::_exit(127);
    }
    // Signal masks survive fork and exec; the helper would otherwise start with the SIGTERM and
    // SIGINT that ServiceMain blocks.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setpgid(0, 0);
    // Copies at 10 or above come first: with stopFd 4 and readyFd 3, a direct dup2 to 3 would
    // destroy readyFd. dup2 leaves 3 and 4 open across exec, dup3 keeps 5 close-on-exec.
    const int stopCopy = ::fcntl(stopFd, F_DUPFD_CLOEXEC, kScratchFd);
    const int readyCopy = ::fcntl(readyFd, F_DUPFD_CLOEXEC, kScratchFd);
    const int errorCopy = ::fcntl(errorPipe, F_DUPFD_CLOEXEC, kScratchFd);
    if (stopCopy < 0 || readyCopy < 0 || errorCopy < 0 || ::dup2(stopCopy, kStopFd) < 0 ||
        ::dup2(readyCopy, kReadyFd) < 0 || ::dup3(errorCopy, kErrorPipeFd, O_CLOEXEC) < 0) {
        // Without errorCopy no dup2 has run, so errorPipe is still intact; after a dup2 its number
        // may have been taken over.
        Fail(errorCopy >= 0 ? errorCopy : errorPipe);
    }
    ::syscall(SYS_close_range, kErrorPipeFd + 1, ~0U, 0);
    if (::chdir(folder) != 0) {
        Fail(kErrorPipeFd);
    }
    char stopArg[] = "3";
    char readyArg[] = "4";
    char* const argv[] = {const_cast<char*>(path), stopArg, readyArg, nullptr};
    char pathVariable[sizeof kPath];
    __builtin_memcpy(pathVariable, kPath, sizeof kPath);
    char* const environment[] = {pathVariable, nullptr};
    ::execve(path, argv, environment);
    Fail(kErrorPipeFd);
}

}  // namespace

std::uint32_t LaunchHelper(const std::string& helperPath, int stopFd, int readyFd, LaunchedHelper& helper) {
    const std::string folder = helperPath.substr(0, helperPath.rfind('/') + 1);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return Win32FromErrno(errno);
    }
    Tools::UniqueFd errorRead(pipeFds[0]);
    Tools::UniqueFd errorWrite(pipeFds[1]);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        return Win32FromErrno(errno);
    }
    if (pid == 0) {
        StartChild(helperPath.c_str(), folder.c_str(), stopFd, readyFd, errorWrite.Get(), parent);
    }
    ::setpgid(pid, pid);  // also here, so a kill of the group right away cannot miss it
    Tools::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    // With this write end still open, the read below would never see end of file.
    errorWrite.Reset();
    int childError = 0;
    ssize_t got = 0;
    do {
        got = ::read(errorRead.Get(), &childError, sizeof childError);
    } while (got < 0 && errno == EINTR);
    if (got == sizeof childError || !pidfd) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return Win32FromErrno(got == sizeof childError ? childError : errno);
    }
    helper.pid = pid;
    helper.pidfd = std::move(pidfd);
    return 0;
}

}  // namespace DisplayService
