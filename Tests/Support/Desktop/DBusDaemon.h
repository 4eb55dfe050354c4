#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "Support/ChildProcess.h"

namespace TestSupport {

// A private message bus: dbus-daemon with its own configuration in `folder` (a session
// bus on a Unix socket there, EXTERNAL authentication, anyone may own names, send and
// receive). Killed by pid when the object is destroyed. Throws std::runtime_error when
// the daemon does not start or print its address.
class DBusDaemon {
public:
    explicit DBusDaemon(const std::filesystem::path& folder);
    DBusDaemon(const DBusDaemon&) = delete;
    DBusDaemon& operator=(const DBusDaemon&) = delete;

    // The bus address to give clients, e.g. "unix:path=/tmp/x/bus,guid=...".
    const std::string& Address() const { return address_; }
    pid_t Pid() const { return process_->Pid(); }

private:
    std::unique_ptr<ChildProcess> process_;
    std::string address_;
};

}  // namespace TestSupport
