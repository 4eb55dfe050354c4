#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Share::Test {

// Stops, with ptrace, the threads of another process that wait in recv on its TCP connections
// to one peer address, and only them: the process no longer reads those connections while its
// kernel still takes their bytes, and every other thread of it runs on. The threads go on
// where they stopped when the object is destroyed. All calls on the thread that made it.
class ReceiveThreadFreeze {
public:
    // Stops the receive thread of each of the process's established connections to the
    // address (only the one to that port of it when `peerPort` is not 0), waiting up to
    // `timeout` until there is one and each waits in recv. Throws std::runtime_error when that
    // does not come.
    ReceiveThreadFreeze(pid_t pid, const std::string& peerAddress, std::uint16_t peerPort = 0,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20));
    ~ReceiveThreadFreeze();
    ReceiveThreadFreeze(const ReceiveThreadFreeze&) = delete;
    ReceiveThreadFreeze& operator=(const ReceiveThreadFreeze&) = delete;

    std::size_t Count() const { return stopped_.size(); }

private:
    // Stops the thread when it waits in recv on `fd`; false (and let go) when it does not.
    bool StopIfReceiving(pid_t tid, int fd);
    void LetGo();

    std::vector<pid_t> stopped_;
};

}  // namespace Share::Test
