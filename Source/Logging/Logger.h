#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace Logging {

// The process logger. Every component formats its own line
// ("[Pondrell Screen][Component] text") and hands it to Logging::Log.
class ILogger {
public:
    virtual ~ILogger() = default;
    virtual void Log(const std::string& message) = 0;
    virtual bool Flush() = 0;
    virtual std::vector<std::filesystem::path> ListLogFiles() = 0;
};

struct LoggerOptions {
    std::wstring directory;
    std::size_t capacity = 0;
    std::chrono::milliseconds flushInterval{0};
    std::function<std::chrono::system_clock::time_point()> clock;
    bool debugOutput = false;
};

// The one process-wide logger; created on first use, never null on return.
ILogger* GetLogger();

// "<local state folder>/PondrellScreen/Logs", or empty when no folder is known.
std::wstring GetLogDirectory();

// Never throws; on failure the debug sink receives "Logger unavailable".
void Log(const std::string& message);

}  // namespace Logging
