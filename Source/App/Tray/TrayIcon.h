#pragma once

#include <cstdint>
#include <vector>

namespace Screen {

// What the tray icon shows: 0 no devices, 1 devices available, 2 connected.
enum TrayIconState : int { kNoDevices = 0, kDevicesAvailable = 1, kConnected = 2 };

// "no-devices", "devices-available", "connected"; any other value "no-devices".
const char* TrayIconStateName(int state);

// A square picture, rows top to bottom, each word A << 24 | R << 16 | G << 8 | B with the
// colour premultiplied by alpha.
struct TrayIconImage {
    int size = 0;
    std::vector<std::uint32_t> pixels;
};

// The drawn monitor: an outline, a bar and a stand in a 32 x 32 design square, 4 x 4
// samples a pixel, grey (state 0 and any unknown state), white (1) or green (2). At least
// 16 pixels square.
TrayIconImage CreateStateIcon(int state, int size);

// Distance from (px, py) to the segment (ax, ay)-(bx, by); a segment of squared length at
// most 0.0001 measures to its first point.
double SegmentDistance(double px, double py, double ax, double ay, double bx, double by);

}  // namespace Screen
