// The names of a remote sender start's states.
#include "RemoteSenderStartState.h"

namespace ShareScreen {

// Maps each start state to a fixed string literal, so the result needs no freeing; a number cast
// to the enum that matches no state falls past the switch to "Unknown".
const char* RemoteSenderStartStateName(RemoteSenderStartState state) {
    switch (state) {
        case RemoteSenderStartState::Idle: return "Idle";
        case RemoteSenderStartState::Pending: return "Pending";
        case RemoteSenderStartState::Accepted: return "Accepted";
        case RemoteSenderStartState::Started: return "Started";
        case RemoteSenderStartState::Rejected: return "Rejected";
        case RemoteSenderStartState::StartFailed: return "StartFailed";
        case RemoteSenderStartState::TimedOut: return "TimedOut";
    }
    return "Unknown";
}

}  // namespace ShareScreen
