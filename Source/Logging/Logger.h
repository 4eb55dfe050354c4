#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Logging {

// The process logger. Every component formats its own line
// ("[Pondrell Screen][Component] text") and hands it to Logging::Log.
class ILogger {
public:
    virtual ~ILogger() = default;
    virtual void Log(const std::string& message) = 0;
    // Writes pending text out; true when all of it was written.
    virtual bool Flush() = 0;
    // The day files, oldest first; pending text is not written first.
    virtual std::vector<std::filesystem::path> ListLogFiles() = 0;
    // Asked for a line that another host can cause at will (one a LineLimit lets pass) before it
    // is logged: true when today's part for such lines has room for a line of `bytes` (its stamp,
    // line end and the component tag its caller adds are counted here too), which is then taken.
    // False: leave the line out.
    // Such lines together fill at most part of a bounded day file, so that a flood of them never
    // crowds out the lines no limit covers. A logger without a day-file bound always has room.
    virtual bool TakeLimitedRoom(std::size_t /*bytes*/) { return true; }
};

struct LoggerOptions {
    std::wstring directory;                         // folder of the day files
    std::size_t capacity = 0;                       // most bytes held in memory, at least 128
    // Longest time a line stays in memory only, > 0: the writer thread hands pending text to
    // the system this long after the first of it came. Such a timed write-out is not forced
    // to the storage device (a crash of the process keeps it); Flush and a full buffer are.
    std::chrono::milliseconds flushInterval{0};
    std::function<std::chrono::system_clock::time_point()> clock;
    bool debugOutput = false;                       // echo every record to the debug output
    // Most bytes one day file may hold, 0 for no bound. The record that would take the file
    // past it is left out, as is every later one for that day, and the file ends with one
    // line saying so; the next day's file starts afresh. Lines that other hosts cause
    // (ILogger::TakeLimitedRoom) get at most half of it; the rest stays for every other line.
    std::size_t dayFileLimit = 0;
};

// Makes a daily-file logger. Throws std::invalid_argument("Invalid log options") when the
// folder is empty, the capacity below 128, the interval not positive or the clock unset.
// The process uses GetLogger; this is for callers that need their own instance.
std::unique_ptr<ILogger> CreateFileLogger(LoggerOptions options);

// The one process-wide logger; created on first use, never null on return. It is never
// destroyed (threads may still log while the process exits); its pending text is written
// by an exit handler. A failed creation throws and is tried again by the next call.
ILogger* GetLogger();

// The day-file bound of the process logger (LoggerOptions::dayFileLimit; 64 MiB unless set);
// only before the first line is logged, which makes the logger. For test and measuring
// programs that must reach the bound in seconds.
void SetProcessDayFileLimit(std::size_t bytes);

// "<local state folder>/PondrellScreen/Logs", or empty when no folder is known.
std::wstring GetLogDirectory();

// Never throws; on failure the debug output receives "Logger unavailable". Within a LineScope
// the line passes its bounds first.
void Log(const std::string& message);

// ILogger::TakeLimitedRoom of the process logger. Never throws; true when the logger is
// unavailable (Log then writes nothing to a file anyway).
bool TakeLimitedRoom(std::size_t bytes);

}  // namespace Logging
