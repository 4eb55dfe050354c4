#pragma once

#include <cstdlib>
#include <string>

namespace TestSupport {

// The sanitizer's options for the program, as an "ASAN_OPTIONS=..." entry of its environment:
// the test's own, except that libxkbcommon-x11 (loaded by Qt's xcb platform) strndup()s a
// keymap name from a buffer without a NUL, which is allowed but trips strict string checks.
inline std::string ProgramAsanOptions() {
    const char* own = std::getenv("ASAN_OPTIONS");
    return std::string("ASAN_OPTIONS=") + (own != nullptr ? own : "") + ":strict_string_checks=0";
}

}  // namespace TestSupport
