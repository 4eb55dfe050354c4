#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What the driver's settings file offers.
namespace Platform::VirtualDriver {

struct OfferedSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const OfferedSize&) const = default;
};

// The resolutions of a vdd_settings.xml document that run at 60 Hz: those with a
// "refresh_rate" child of 60, or every one when "global" holds a "g_refresh_rate" of 60. In
// file order, each size once, sizes outside 2..16384 left out. A document that does not parse,
// carries a DOCTYPE or has another root offers nothing, and `problem` says why.
std::vector<OfferedSize> SizesAt60Hz(const std::string& xml, std::string& problem);

// The same for a file of at most 1 MiB; a missing or unreadable file offers nothing.
std::vector<OfferedSize> ReadSizesAt60Hz(const std::string& path, std::string& problem);

}  // namespace Platform::VirtualDriver
