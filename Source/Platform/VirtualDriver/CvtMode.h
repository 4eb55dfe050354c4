#pragma once

#include <cstdint>
#include <string>

// Mode timings of the VESA Coordinated Video Timings with reduced blanking (version 1), as
// monitors without a fixed panel accept them.
namespace Platform::VirtualDriver {

struct ModeTimings {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint32_t dotClock = 0;  // Hz
    std::uint16_t hSyncStart = 0;
    std::uint16_t hSyncEnd = 0;
    std::uint16_t hTotal = 0;
    std::uint16_t vSyncStart = 0;
    std::uint16_t vSyncEnd = 0;
    std::uint16_t vTotal = 0;
};

// The reduced-blanking timings for width x height at 60 Hz. The width is kept as asked even
// when it is no multiple of the standard's 8-pixel cell, since a share asks for exact sizes
// such as 1366x768. The dot clock is a multiple of 0.25 MHz, so the rate comes out just
// under 60 Hz and rounds to 60.
ModeTimings CvtReducedBlanking60(std::uint16_t width, std::uint16_t height);

// "1920x1080"
std::string SizeName(std::uint32_t width, std::uint32_t height);

}  // namespace Platform::VirtualDriver
