// The render window's log line.
#include "RenderLog.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "Logging/Logger.h"

namespace ShareScreen {

// Formats into a fixed buffer and cuts longer text at 2047 characters plus the terminator; the
// prefix and line ending are added afterwards and survive the cut.
void LogRender(const char* format, ...) {
    char buffer[2048];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    Logging::Log(std::string("[Pondrell Screen][ShareScreen] ") + buffer + "\r\n");
}

}  // namespace ShareScreen
