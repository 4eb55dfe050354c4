#include <atomic>
#include <thread>

#include "Logging/Logger.h"

// Returns from main while a detached thread is in the middle of logging, as a connection's
// receive thread that closed itself may be when the program ends.
int main() {
    static std::atomic<int> logged{0};
    std::thread([] {
        for (;;) {
            Logging::Log("[Pondrell Screen][Test] detached thread still logging");
            logged.fetch_add(1, std::memory_order_relaxed);
        }
    }).detach();
    while (logged.load(std::memory_order_relaxed) < 1000) std::this_thread::yield();
    return 0;
}
