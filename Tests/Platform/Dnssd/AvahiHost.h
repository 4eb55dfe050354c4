#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Support/ChildProcess.h"
#include "Support/Net/NetNamespace.h"

namespace TestSupport {

// Why the system mDNS daemon cannot be run beside our responder here (a program is
// missing, or mount/UTS namespaces are refused), or empty when it can.
std::string AvahiUnavailableReason();

// The system mDNS daemon of one simulated host: its own dbus-daemon (a system bus) and
// avahi-daemon, in a mount namespace where /run, /var/run/dbus and /etc/avahi are folders
// of a temporary directory, and a UTS namespace with the host's own name, inside the
// host's network namespace. Programs started with Spawn or Run share all three, so the
// avahi command line tools reach this host's daemon. Destroying it kills the daemons and
// removes the directory. Throws std::runtime_error when the bus cannot be started.
class AvahiHost {
public:
    AvahiHost(const NetNamespace& ns, std::string hostName);
    ~AvahiHost();
    AvahiHost(const AvahiHost&) = delete;
    AvahiHost& operator=(const AvahiHost&) = delete;

    const std::string& HostName() const { return hostName_; }

    // Waits for the daemon's start-up to complete; the host name it then holds, or an
    // empty optional when it exited or did not finish within the time-out.
    std::optional<std::string> WaitStarted(std::chrono::milliseconds timeout);
    // The daemon's log lines so far (those already written are read first).
    const std::vector<std::string>& DaemonLog();

    // A program in this host's namespaces (stdout piped, stderr merged into it).
    std::unique_ptr<ChildProcess> Spawn(const std::vector<std::string>& argv) const;

    struct Output {
        std::optional<int> exitCode;  // empty when it was killed at the time-out
        std::vector<std::string> lines;
    };
    // Runs a program there to its end, killing it when it outlives the time-out.
    Output Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) const;

private:
    void WriteConfiguration() const;
    void StartBus();

    std::string hostName_;
    std::filesystem::path directory_;
    std::unique_ptr<ChildProcess> bus_;
    std::unique_ptr<ChildProcess> daemon_;
    std::vector<std::string> daemonLog_;
};

}  // namespace TestSupport
