// The process-wide logger and the free functions that reach it.
#include "Logging/Logger.h"

#include <atomic>
#include <cstdlib>

#include "Logging/LineScope.h"
#include "Logging/LocalTime.h"
#include "Platform/Debug/DebugOutput.h"
#include "Platform/Folders/KnownFolders.h"

namespace Logging {

namespace {

constexpr std::size_t kProcessCapacity = 0x100000;  // 1 MiB held in memory at most
// A line reaches its file within 2 s: a crash of the program loses no more than that.
constexpr std::chrono::milliseconds kProcessFlushInterval{2000};
// The five day files kept hold at most 320 MiB, however much another host makes the
// program log; the lines other hosts cause fill at most half of each, so the program's own
// lines of the day still have 32 MiB.
constexpr std::size_t kProcessDayFileLimit = 64u * 1024 * 1024;
constexpr char kUnavailableText[] = " [Pondrell Screen][Log] Logger unavailable\r\n";

// The day-file bound the process logger is made with (SetProcessDayFileLimit).
std::atomic<std::size_t>& DayFileLimit() {
    static std::atomic<std::size_t> limit{kProcessDayFileLimit};
    return limit;
}

ILogger* CreateProcessLogger();

// The instance lives in a function-local static that is a plain pointer: nothing is
// destroyed at exit, so a detached thread that logs while static destructors run finds the
// logger intact. Construction that throws leaves the static unset and is retried.
ILogger* ProcessLogger() {
    static ILogger* const instance = CreateProcessLogger();
    return instance;
}

void FlushAtExit() {
    try {
        ProcessLogger()->Flush();
    } catch (...) {
    }
}

ILogger* CreateProcessLogger() {
    LoggerOptions options;
    options.directory = GetLogDirectory();
    options.capacity = kProcessCapacity;
    options.flushInterval = kProcessFlushInterval;
    options.clock = [] { return std::chrono::system_clock::now(); };
    options.debugOutput = true;
    options.dayFileLimit = DayFileLimit().load();
    ILogger* logger = CreateFileLogger(std::move(options)).release();
    std::atexit(FlushAtExit);
    return logger;
}

}  // namespace

ILogger* GetLogger() { return ProcessLogger(); }

void SetProcessDayFileLimit(std::size_t bytes) { DayFileLimit().store(bytes); }

std::wstring GetLogDirectory() {
    const std::wstring base = Platform::Folders::LocalAppData();
    if (base.empty()) return {};
    return base + L"/PondrellScreen/Logs";
}

void Log(const std::string& message) {
    try {
        const std::optional<std::string> line = LineScope::Pass(message);
        if (!line) return;
        GetLogger()->Log(*line);
    } catch (...) {
        try {
            Platform::Debug::Output(TimeStampOf(std::chrono::system_clock::now()) + kUnavailableText);
        } catch (...) {
        }
    }
}

bool TakeLimitedRoom(std::size_t bytes) {
    try {
        return GetLogger()->TakeLimitedRoom(bytes);
    } catch (...) {
        return true;
    }
}

}  // namespace Logging
