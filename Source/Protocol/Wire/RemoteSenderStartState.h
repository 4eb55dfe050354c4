#pragma once

#include <cstdint>

namespace ShareScreen {

// The state of a request that asks a peer to become the sender. In progress while Pending
// or Accepted, and only then.
enum class RemoteSenderStartState : std::uint32_t {
    Idle = 0,
    Pending = 1,
    Accepted = 2,
    Started = 3,
    Rejected = 4,
    StartFailed = 5,
    TimedOut = 6,
};

// "Idle" to "TimedOut"; "Unknown" for any other value.
const char* RemoteSenderStartStateName(RemoteSenderStartState state);

}  // namespace ShareScreen
