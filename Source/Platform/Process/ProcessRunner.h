#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace Platform::Process {

struct ProcessEnd {
    enum class Kind {
        NotStarted,    // the program could not be started (not found, not executable)
        Exited,        // exitCode holds its exit status
        Killed,        // ended by a signal
        StillRunning,  // still running when the grace time ran out; it is left running
    };
    Kind kind = Kind::NotStarted;
    int exitCode = 0;
};

// Starts programs from an argument list (looked up in PATH, never through a shell) and
// reports how each ended, without blocking the caller.
class IProcessRunner {
public:
    using Done = std::function<void(ProcessEnd end)>;
    virtual ~IProcessRunner() = default;
    // `done` runs once: on the caller's thread when the program cannot start, else on a
    // thread of the runner. It must own what it uses.
    virtual void Run(const std::vector<std::string>& argv, Done done) = 0;
};

// posix_spawnp with stdin from /dev/null. A program still running after the grace time is
// reported as StillRunning and reaped later; it is never killed.
class SpawnProcessRunner final : public IProcessRunner {
public:
    explicit SpawnProcessRunner(std::chrono::milliseconds grace = std::chrono::seconds(10));
    void Run(const std::vector<std::string>& argv, Done done) override;

private:
    std::chrono::milliseconds grace_;
};

}  // namespace Platform::Process
