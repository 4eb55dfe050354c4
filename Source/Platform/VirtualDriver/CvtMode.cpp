/*
 * Derives the sync positions, totals and dot clock of a 60 Hz mode from its pixel size, and writes
 * sizes as text. The sync width chosen from the aspect ratio feeds the vertical blanking, the
 * blanking feeds the totals, and the totals feed the clock, so the steps build on one another in
 * that order.
 */
#include "Platform/VirtualDriver/CvtMode.h"

#include <algorithm>
#include <cmath>

namespace Platform::VirtualDriver {

namespace {

constexpr double kFieldRate = 60.0;
constexpr double kMinVerticalBlankMicroseconds = 460.0;
constexpr int kHorizontalBlank = 160;
constexpr int kHorizontalSync = 32;
constexpr int kVerticalFrontPorch = 3;
constexpr int kMinVerticalBackPorch = 6;
constexpr double kClockStepMHz = 0.25;

// The vertical sync width tells the aspect ratio to a monitor.
int VerticalSync(int width, int height) {
    // Accepts the width rounded down or up: for 1366x768, 768 * 16 / 9 gives 1365 and the
    // rounded-up form 1366, so it counts as 16:9.
    const auto is = [&](int w, int h) { return height * w / h == width || (height * w + h - 1) / h == width; };
    if (is(4, 3)) return 4;
    if (is(16, 9)) return 5;
    if (is(16, 10)) return 6;
    if (is(5, 4) || is(15, 9)) return 7;
    return 10;
}

}  // namespace

ModeTimings CvtReducedBlanking60(std::uint16_t width, std::uint16_t height) {
    const int activeWidth = width;
    const int lines = height;
    const int vSync = VerticalSync(activeWidth, lines);
    const double lineMicroseconds = (1000000.0 / kFieldRate - kMinVerticalBlankMicroseconds) / lines;
    // For 1080 lines a line lasts about 15.006 microseconds, so 460 need 31 lines, well above the
    // minimum of 3 + 5 + 6 = 14.
    const int blankLines = std::max(static_cast<int>(std::floor(kMinVerticalBlankMicroseconds / lineMicroseconds)) + 1,
                                    kVerticalFrontPorch + vSync + kMinVerticalBackPorch);
    const int totalLines = lines + blankLines;
    const int totalPixels = activeWidth + kHorizontalBlank;
    // 1920x1080 has totals of 2080 by 1111: 138.65 MHz, floored to 138.5.
    const double clockMHz =
        kClockStepMHz * std::floor(kFieldRate * totalLines * totalPixels / 1000000.0 / kClockStepMHz);

    ModeTimings t;
    t.width = static_cast<std::uint16_t>(activeWidth);
    t.height = height;
    t.dotClock = static_cast<std::uint32_t>(std::llround(clockMHz * 1000000.0));
    t.hSyncStart = static_cast<std::uint16_t>(activeWidth + kHorizontalBlank / 2 - kHorizontalSync);
    t.hSyncEnd = static_cast<std::uint16_t>(t.hSyncStart + kHorizontalSync);
    t.hTotal = static_cast<std::uint16_t>(totalPixels);
    t.vSyncStart = static_cast<std::uint16_t>(lines + kVerticalFrontPorch);
    t.vSyncEnd = static_cast<std::uint16_t>(t.vSyncStart + vSync);
    t.vTotal = static_cast<std::uint16_t>(totalLines);
    return t;
}

std::string SizeName(std::uint32_t width, std::uint32_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

}  // namespace Platform::VirtualDriver
