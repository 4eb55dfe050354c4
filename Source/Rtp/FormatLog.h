#pragma once

#include <string>

namespace Share {

// printf-style line into a 2048-byte buffer (longer text is cut), followed by CRLF.
std::string FormatLogLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// FormatLogLine, handed to the process logger.
void FormatLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace Share
