// Running a task on a detached thread of its own.
#include "Detached.h"

#include <system_error>
#include <thread>

namespace Screen {

bool RunDetached(std::function<void()> task) {
    try {
        std::thread([task = std::move(task)] {
            try {
                task();
            } catch (...) {
                // A send is never retried; its thread just ends.
            }
        }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace Screen
