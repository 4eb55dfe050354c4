// Started by the logger tests: a process that uses the process-wide logger as the program does.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "Logging/Logger.h"

namespace {

// Returns from main while a detached thread is in the middle of logging, as a connection's
// receive thread that closed itself may be when the program ends.
int ExitWhileLogging() {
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

// Logs one line, says so on stdout and waits to be killed: nothing but the logger's own
// writer can bring the line to its file.
int LogAndWait(const char* line) {
    Logging::Log(line);
    std::puts("logged");
    std::fflush(stdout);
    for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--log-and-wait") == 0) return LogAndWait(argv[2]);
    return ExitWhileLogging();
}
