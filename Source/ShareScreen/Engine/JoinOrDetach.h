#pragma once

#include <thread>

namespace ShareScreen {

// Ends the wait for an engine thread: joined, or detached when the thread stops itself
// (a join from inside would never return).
inline void JoinOrDetach(std::thread& thread) {
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
}

}  // namespace ShareScreen
