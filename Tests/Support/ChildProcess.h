#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace TestSupport {

struct ChildOptions {
    // A network namespace file (/run/netns/<name>) to run in; empty: the caller's.
    std::string netnsPath;
    // When set, the child gets its own UTS namespace with this host name.
    std::optional<std::string> hostName;
    // When not empty, the child gets a private mount namespace with each source folder
    // bind-mounted over its target folder (both must exist, else the constructor throws);
    // nothing of it reaches the machine's mount table.
    std::vector<std::pair<std::string, std::string>> bindMounts{};
};

// A child program with a pipe to its stdin and one from its stdout (stderr is
// inherited). Killed (SIGKILL) and reaped when the object is destroyed; it is also
// killed when the thread that started it ends, so no child outlives its test.
class ChildProcess {
public:
    // Throws std::runtime_error when the program cannot be started.
    ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return pid_; }

    // Writes text to the child's stdin; false when it no longer reads.
    bool Write(const std::string& text);
    // Closes the child's stdin (it reads end of file).
    void CloseInput();
    // The next line of the child's stdout without its LF; empty optional on end of
    // file or when nothing complete arrives within the time-out.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
    // Waits for the exit; the exit code, 128 + signal, or an empty optional on time-out.
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    // SIGKILL, then reap.
    void Kill();
    // SIGTERM; SIGKILL when the child has not ended within the grace time; then reap.
    void Terminate(std::chrono::milliseconds grace = std::chrono::seconds(5));

private:
    pid_t pid_ = -1;
    int stdinFd_ = -1;
    int stdoutFd_ = -1;
    std::string pending_;
    std::optional<int> exitCode_;
};

}  // namespace TestSupport
