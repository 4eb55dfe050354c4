#pragma once

#include <cstdint>
#include <string>

namespace Tools {

// Process exit codes are 8 bits: a Win32 code used as one as it stands would exit 1168 as
// 144 and any multiple of 256 as 0, success. The one table of the three tools:
//
//   result            exit code
//   0 .. 255          unchanged
//   1056              250  ERROR_SERVICE_ALREADY_RUNNING
//   1062              251  ERROR_SERVICE_NOT_ACTIVE
//   1168              252  ERROR_NOT_FOUND
//   1460              253  ERROR_TIMEOUT
//   3010              254  ERROR_SUCCESS_REBOOT_REQUIRED
//   any other >= 256  255
//
// No tool returns 250..254 for anything else, so each of those names one result.
int ExitCodeFor(std::uint32_t result);

// Writes "result=<result>" (the full Win32 code) as a line to stderr, then `meaning` (what
// the code means here and, for a set-up step, what to do next) as one more line when it is
// not empty, and returns the result's exit code: what every tool does as it exits.
int ReportExit(std::uint32_t result, const std::string& meaning = {});

// The text that stands for a Win32 code no tool has a sentence for: "Win32 error <code>".
std::string Win32ErrorText(std::uint32_t result);

}  // namespace Tools
