/*
 * Builds and recognises day-file names and works out the oldest one to keep. The fixed-width date
 * with the year first makes byte order equal date order, so names can be compared as plain
 * strings.
 */
#include "Logging/DayFiles.h"

#include "Logging/LocalTime.h"

namespace Logging {

namespace {

constexpr std::string_view kPrefix{kDayFilePrefix};
constexpr std::string_view kSuffix{".log"};
constexpr std::size_t kDateLength = 10;  // YYYY-MM-DD

}  // namespace

std::string DayFileName(const std::tm& localDate) {
    return std::string(kPrefix) + FormatTime(localDate, "%Y-%m-%d") + std::string(kSuffix);
}

bool IsLogFileName(std::string_view name) {
    // The exact length comes first, so the pieces cut out below lie within the name.
    if (name.size() != kPrefix.size() + kDateLength + kSuffix.size()) return false;
    if (name.substr(0, kPrefix.size()) != kPrefix) return false;
    if (name.substr(name.size() - kSuffix.size()) != kSuffix) return false;
    const std::string_view date = name.substr(kPrefix.size(), kDateLength);
    for (std::size_t i = 0; i < date.size(); ++i) {
        const bool isDash = date[i] == '-';
        const bool isDigit = date[i] >= '0' && date[i] <= '9';
        // Dashes belong at 4 and 7 and digits elsewhere: `2024-1-010` fails at index 6.
        if (i == 4 || i == 7 ? !isDash : !isDigit) return false;
    }
    return true;
}

std::optional<std::string> CutoffFileName(const std::tm& today) {
    std::tm cutoff = today;
    // May drop below 1; mktime normalises it. On 2 March of a common year it becomes -2, which is
    // 26 February.
    cutoff.tm_mday -= kKeptDaysBeforeToday;
    // Noon keeps the normalised date clear of daylight-saving jumps around midnight.
    cutoff.tm_hour = 12;
    cutoff.tm_min = 0;
    cutoff.tm_sec = 0;
    // Lets mktime decide on daylight saving for the new date instead of reusing today's flag.
    cutoff.tm_isdst = -1;
    if (std::mktime(&cutoff) == static_cast<std::time_t>(-1)) return std::nullopt;
    return DayFileName(cutoff);
}

}  // namespace Logging
