/*
 * Reads dotted version text into numbers and orders two versions part by part, so 1.10 ranks above
 * 1.9.
 */
#include "Platform/Update/Version.h"

#include <algorithm>

namespace Platform::Update {

std::optional<Version> ParseVersion(std::string_view text) {
    constexpr std::uint32_t kLargestPart = 999'999'999;
    Version version;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = std::min(text.find('.', start), text.size());
        // Catches empty text and a leading, doubled or trailing dot: "1." ends here with start and
        // dot both 2.
        if (dot == start) return std::nullopt;
        std::uint64_t number = 0;
        for (std::size_t i = start; i < dot; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            number = number * 10 + static_cast<std::uint64_t>(text[i] - '0');
            // Tested after every digit, so number stays below ten billion and cannot overflow, and
            // an accepted part fits 32 bits.
            if (number > kLargestPart) return std::nullopt;
        }
        version.push_back(static_cast<std::uint32_t>(number));
        if (dot == text.size()) return version;
        start = dot + 1;
    }
}

int CompareVersions(const Version& a, const Version& b) {
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const std::uint32_t left = i < a.size() ? a[i] : 0;
        const std::uint32_t right = i < b.size() ? b[i] : 0;
        if (left != right) return left < right ? -1 : 1;
    }
    return 0;
}

}  // namespace Platform::Update
