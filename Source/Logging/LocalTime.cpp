/*
 * Turns system clock readings into local calendar time and text, reading the time zone before the
 * first conversion.
 */
#include "Logging/LocalTime.h"

namespace Logging {

namespace {

// Threads that arrive together wait until the static's initializer has run once.
void ReadTimeZoneOnce() {
    // localtime_r need not read TZ by itself; tzset makes the first conversion see it.
    static const bool done = [] {
        ::tzset();
        return true;
    }();
    (void)done;
}

}  // namespace

std::optional<std::tm> ToLocalTime(std::chrono::system_clock::time_point time) {
    ReadTimeZoneOnce();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    if (::localtime_r(&seconds, &local) == nullptr) return std::nullopt;
    return local;
}

std::string FormatTime(const std::tm& time, const char* format) {
    char buffer[64];
    const std::size_t length = std::strftime(buffer, sizeof buffer, format, &time);
    // A text that does not fit gives length 0, so an empty string.
    return std::string(buffer, length);
}

// 5 March, 14:07:09 gives "03 05 14 07 09".
std::string TimeStamp(const std::tm& time) { return FormatTime(time, "%m %d %H %M %S"); }

std::string TimeStampOf(std::chrono::system_clock::time_point time) {
    if (const auto local = ToLocalTime(time)) return TimeStamp(*local);
    return "00 00 00 00 00";
}

}  // namespace Logging
