#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Support/LogCapture.h"

namespace Network {

// The discovery lines of a capture that begin with `start`, without their
// "[Pondrell Screen][Discovery] " prefix.
inline std::vector<std::string> DiscoveryLines(const TestSupport::LogCapture& capture,
                                               std::string_view start = {}) {
    constexpr std::string_view kPrefix = "[Pondrell Screen][Discovery] ";
    std::vector<std::string> lines;
    for (const std::string& line : capture.Lines()) {
        if (line.rfind(kPrefix, 0) == 0 && line.compare(kPrefix.size(), start.size(), start) == 0) {
            lines.push_back(line.substr(kPrefix.size()));
        }
    }
    return lines;
}

// An id never used before in this process: LogDiscoveryOnce remembers texts for the
// whole process, so a repeated test must not meet its own earlier lines.
inline std::string UniqueProbeId(const std::string& prefix) {
    static int counter = 0;
    return prefix + "-" + std::to_string(++counter);
}

}  // namespace Network
