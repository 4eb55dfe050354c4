#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>

namespace Logging {

// Local broken-down time of a system clock reading; empty when the C library cannot
// represent it. Reads the time zone once per process before the first conversion.
std::optional<std::tm> ToLocalTime(std::chrono::system_clock::time_point time);

// strftime into a string; `format` must produce fewer than 64 characters.
std::string FormatTime(const std::tm& time, const char* format);

// "%m %d %H %M %S": month, day, hour, minute, second, no year.
std::string TimeStamp(const std::tm& time);

// The stamp of `time`, or of the zero date when it cannot be converted.
std::string TimeStampOf(std::chrono::system_clock::time_point time);

}  // namespace Logging
