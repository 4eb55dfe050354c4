#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace TestSupport {

// Writes one line to stdout and flushes it, whole even when several threads of a test peer
// program print at once.
inline void SayLine(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// A log line without its line end.
inline std::string WithoutLineEnd(std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

}  // namespace TestSupport
