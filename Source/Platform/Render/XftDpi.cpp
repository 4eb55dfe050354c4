/*
 * Scans the resource text line by line and lets the first line starting with the entry's name
 * decide the result, even when its value is unusable.
 */
#include "Platform/Render/XftDpi.h"

#include <cstdlib>
#include <string>

namespace Platform::Render {

std::optional<unsigned> XftDpiFromResources(std::string_view resources) {
    constexpr std::string_view kName = "Xft.dpi:";
    size_t start = 0;
    while (start < resources.size()) {
        size_t end = resources.find('\n', start);
        if (end == std::string_view::npos) end = resources.size();
        const std::string_view line = resources.substr(start, end - start);
        start = end + 1;
        if (!line.starts_with(kName)) continue;
        const std::string value(line.substr(kName.size()));
        char* parsedEnd = nullptr;
        const double dpi = std::strtod(value.c_str(), &parsedEnd);
        // Written as a negated range so that NaN, which strtod accepts, is refused too. Adding 0.5
        // then rounds: 95.6 gives 96.
        if (parsedEnd == value.c_str() || !(dpi >= 1.0 && dpi <= 10000.0)) return std::nullopt;
        return static_cast<unsigned>(dpi + 0.5);
    }
    return std::nullopt;
}

}  // namespace Platform::Render
