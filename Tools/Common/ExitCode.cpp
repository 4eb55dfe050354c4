// The tools' exit codes and their last lines on stderr.
#include "Common/ExitCode.h"

#include <cinttypes>
#include <cstdio>

namespace Tools {
namespace {

struct FixedExitCode {
    std::uint32_t result;
    int exitCode;
};

// These results do not fit in 8 bits, yet callers need to tell them apart, so each gets a code
// just below the catch-all 255.
constexpr FixedExitCode kFixedExitCodes[] = {
    {1056, 250}, {1062, 251}, {1168, 252}, {1460, 253}, {3010, 254},
};

constexpr int kOtherFailure = 255;

}  // namespace

int ExitCodeFor(std::uint32_t result) {
    // 255 is the last result passed through. 256, which would be cut to 0 and look like success,
    // goes on to the table and ends as 255.
    if (result < 256) {
        return static_cast<int>(result);
    }
    for (const FixedExitCode& fixed : kFixedExitCodes) {
        if (fixed.result == result) {
            return fixed.exitCode;
        }
    }
    return kOtherFailure;
}

int ReportExit(std::uint32_t result, const std::string& meaning) {
    std::fprintf(stderr, "result=%" PRIu32 "\n", result);
    if (!meaning.empty()) {
        // One line, whatever went into the text.
        std::string line = meaning;
        for (char& c : line) {
            if (c == '\n' || c == '\r') c = ' ';
        }
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    std::fflush(stderr);
    return ExitCodeFor(result);
}

std::string Win32ErrorText(std::uint32_t result) {
    char text[48];
    // Codes with the top bit set are HRESULT-style values, easier to recognise in hex: 0x80070005
    // rather than 2147942405.
    if (result >= 0x80000000u) {
        std::snprintf(text, sizeof text, "Win32 error 0x%08" PRIX32, result);
    } else {
        std::snprintf(text, sizeof text, "Win32 error %" PRIu32, result);
    }
    return text;
}

}  // namespace Tools
