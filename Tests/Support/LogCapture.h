#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace TestSupport {

// Records every log line the process writes (through the logger's debug output), each
// as its text after the time stamp, without CR LF. One recorder serves the whole
// process and is never removed, so threads still logging after a test cannot reach a
// destroyed sink; a LogCapture starts its own view by forgetting earlier lines. The
// first capture also points the log folder at a temporary one, so tests write no logs
// into the user's folders.
class LogCapture {
public:
    LogCapture();

    std::vector<std::string> Lines() const;
    // Lines that contain the text, in order.
    std::vector<std::string> Matching(const std::string& text) const;
    std::size_t Count(const std::string& text) const;
    // Waits until `count` lines contain the text; false on time-out.
    bool WaitFor(const std::string& text, std::size_t count = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    void Clear();
};

}  // namespace TestSupport
