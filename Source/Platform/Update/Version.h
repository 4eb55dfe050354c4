#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace Platform::Update {

// A release version: dotted decimal numbers ("1", "2.0.13"), nothing else.
using Version = std::vector<std::uint32_t>;

// Nothing for an empty part, a character other than a digit or a dot, or a number above
// 999,999,999.
std::optional<Version> ParseVersion(std::string_view text);

// Negative, zero or positive; missing trailing parts count as 0 (1.2 == 1.2.0).
int CompareVersions(const Version& a, const Version& b);

}  // namespace Platform::Update
