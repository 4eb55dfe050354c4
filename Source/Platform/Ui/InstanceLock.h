#pragma once

#include <chrono>
#include <string>

namespace Screen {

// One running tray per user: an exclusive flock on "instance.lock" in the user's runtime
// folder ($XDG_RUNTIME_DIR/PondrellScreen), held for the life of the object.
class InstanceLock {
public:
    enum class Outcome { Acquired, AlreadyRunning, Failed };

    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // `runtimeFolder` is the value of XDG_RUNTIME_DIR (null when unset). It must be an
    // absolute path to a folder of this user that no one else may enter; our folder in it
    // is made 0700 and must be ours and no link. `reason` tells why on Failed.
    Outcome Acquire(const char* runtimeFolder, std::string& reason);

    bool Held() const { return fd_ >= 0; }
    // Our folder in the runtime folder; known after Acquired or AlreadyRunning.
    const std::string& Folder() const { return folder_; }
    std::string SocketPath() const { return folder_ + "/activate.sock"; }

private:
    int fd_ = -1;
    std::string folder_;
};

// The second instance's part: connects to the first one's activation socket and writes
// "activate"; tries `tries` times, `interval` apart. True when it was written.
bool SendActivation(const std::string& socketPath, int tries = 20,
                    std::chrono::milliseconds interval = std::chrono::milliseconds(50));

}  // namespace Screen
