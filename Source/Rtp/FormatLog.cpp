// printf-style log lines of the RTP V2 media path.
#include "Rtp/FormatLog.h"

#include <cstdarg>
#include <cstdio>

#include "Logging/Logger.h"

namespace Share {

namespace {
// Turns a printf-style format and its arguments into one finished text line. Both variadic entry
// points share one va_list formatter; one returns the line, the other logs it.
constexpr std::size_t kLineBytes = 2048;

std::string FormatV(const char* format, va_list arguments) {
    char buffer[kLineBytes] = {};
    std::vsnprintf(buffer, sizeof buffer, format, arguments);
    std::string line(buffer);
    // Added after the cut, so a text shortened to 2047 characters still ends its line.
    line += "\r\n";
    return line;
}
}  // namespace

std::string FormatLogLine(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::string line = FormatV(format, arguments);
    va_end(arguments);
    return line;
}

void FormatLog(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::string line = FormatV(format, arguments);
    va_end(arguments);
    Logging::Log(line);
}

}  // namespace Share
