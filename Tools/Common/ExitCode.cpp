#include "Common/ExitCode.h"

#include <cinttypes>
#include <cstdio>

namespace Tools {
namespace {

struct FixedExitCode {
    std::uint32_t result;
    int exitCode;
};

constexpr FixedExitCode kFixedExitCodes[] = {
    {1056, 250}, {1062, 251}, {1168, 252}, {1460, 253}, {3010, 254},
};

constexpr int kOtherFailure = 255;

}  // namespace

int ExitCodeFor(std::uint32_t result) {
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

int ReportExit(std::uint32_t result) {
    std::fprintf(stderr, "result=%" PRIu32 "\n", result);
    std::fflush(stderr);
    return ExitCodeFor(result);
}

}  // namespace Tools
