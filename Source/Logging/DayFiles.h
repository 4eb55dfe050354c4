#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace Logging {

// Day files are named prefix + "%Y-%m-%d" + ".log", compared case-sensitively. The prefix is
// a plain array so that it needs no destructor: threads may log while the process exits.
inline constexpr char kDayFilePrefix[] = "PondrellScreenWin-";

// Number of days before today whose files are kept besides today's.
inline constexpr int kKeptDaysBeforeToday = 4;

std::string DayFileName(const std::tm& localDate);

// The name shape only (prefix, NNNN-NN-NN, ".log"); no calendar check.
bool IsLogFileName(std::string_view name);

// Name of the oldest day file to keep on `today`: day files that compare byte-wise below
// it are deleted. Empty when the date cannot be normalised.
std::optional<std::string> CutoffFileName(const std::tm& today);

}  // namespace Logging
