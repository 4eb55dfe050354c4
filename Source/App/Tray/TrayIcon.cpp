// The tray icon's state names and the picture drawn for each state.
#include "TrayIcon.h"

#include <algorithm>
#include <cmath>

namespace Screen {
namespace {

// Draws the tray icon by sampling a fixed 32 x 32 design instead of loading a picture.
// CreateStateIcon picks the state's two colours, takes 16 samples in every pixel through Sample,
// averages them and packs the result. Sample tests its point against each shape by distance and
// layers the hits with BlendOver. Colours go into BlendOver straight and come out premultiplied,
// and they stay premultiplied up to the packed word.
struct IconColor {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 0;
};

IconColor MakeIconColor(int red, int green, int blue, double alpha) {
    return {red / 255.0, green / 255.0, blue / 255.0, std::clamp(alpha, 0.0, 1.0)};
}

// `previous` must already be premultiplied and `color` must not be. White at alpha 0.76 over
// nothing gives 0.76 in each channel and in alpha.
IconColor BlendOver(const IconColor& previous, const IconColor& color) {
    const double alpha = std::clamp(color.alpha, 0.0, 1.0);
    return {color.red * alpha + previous.red * (1 - alpha), color.green * alpha + previous.green * (1 - alpha),
            color.blue * alpha + previous.blue * (1 - alpha), alpha + previous.alpha * (1 - alpha)};
}

struct StateColors {
    IconColor primary;
    IconColor secondary;
};

StateColors ColorsOf(int state) {
    switch (state) {
    case kDevicesAvailable: return {MakeIconColor(248, 250, 252, 0.98), MakeIconColor(248, 250, 252, 0.76)};
    case kConnected: return {MakeIconColor(34, 197, 94, 0.98), MakeIconColor(34, 197, 94, 0.76)};
    default: return {MakeIconColor(122, 128, 138, 0.96), MakeIconColor(122, 128, 138, 0.72)};
    }
}

// Signed distance to the screen's rounded rectangle (2.2, 4.2)-(29.8, 22.9), radius 3.4.
double ScreenDistance(double x, double y) {
    // The constants are the centre and the half extents less the corner radius: (29.8 - 2.2) / 2 -
    // 3.4 = 10.4 across, and 18.7 / 2 - 3.4 = 5.95 down.
    const double qx = std::abs(x - 16.0) - 10.4;
    const double qy = std::abs(y - 13.55) - 5.95;
    const double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
    // Outside the inner box the first term counts, inside it the negative second one. At the
    // centre this gives 0 - 5.95 - 3.4 = -9.35.
    return outside + std::min(std::max(qx, qy), 0.0) - 3.4;
}

IconColor Sample(double x, double y, const StateColors& colors) {
    IconColor result;
    // The absolute distance makes a band 2.7 units wide along the edge and leaves the middle
    // transparent.
    if (std::abs(ScreenDistance(x, y)) <= 1.35) result = BlendOver(result, colors.primary);
    if (SegmentDistance(x, y, 7.2, 8.3, 24.8, 8.3) <= 0.45) result = BlendOver(result, colors.secondary);
    // Stem and foot overlap, so one test covers both: blending them one after the other would make
    // the overlap more opaque.
    if (SegmentDistance(x, y, 16.0, 22.6, 16.0, 26.1) <= 1.05 || SegmentDistance(x, y, 10.5, 27.4, 21.5, 27.4) <= 1.05) {
        result = BlendOver(result, colors.primary);
    }
    return result;
}

// The clamp keeps the result within 0 to 255, so a shifted channel cannot spill into its
// neighbour.
std::uint32_t ToByte(double value) {
    return static_cast<std::uint32_t>(std::lround(std::clamp(value, 0.0, 1.0) * 255.0));
}

}  // namespace

const char* TrayIconStateName(int state) {
    switch (state) {
    case kDevicesAvailable: return "devices-available";
    case kConnected: return "connected";
    default: return "no-devices";
    }
}

double SegmentDistance(double px, double py, double ax, double ay, double bx, double by) {
    const double dx = bx - ax;
    const double dy = by - ay;
    const double lengthSquared = dx * dx + dy * dy;
    if (lengthSquared <= 0.0001) return std::hypot(px - ax, py - ay);
    const double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / lengthSquared, 0.0, 1.0);
    return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

TrayIconImage CreateStateIcon(int state, int size) {
    const int n = std::max(16, size);
    const StateColors colors = ColorsOf(state);
    TrayIconImage image;
    image.size = n;
    image.pixels.resize(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
    // Design units per pixel: 2 at size 16, 0.5 at size 64.
    const double scale = 32.0 / n;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            IconColor sum;
            for (int k = 0; k < 4; ++k) {
                for (int l = 0; l < 4; ++l) {
                    // Samples sit at 0.125, 0.375, 0.625 and 0.875 of the pixel in each direction;
                    // columns give x and rows give y.
                    const IconColor sample = Sample((j + (l + 0.5) / 4) * scale, (i + (k + 0.5) / 4) * scale, colors);
                    sum.red += sample.red;
                    sum.green += sample.green;
                    sum.blue += sample.blue;
                    sum.alpha += sample.alpha;
                }
            }
            // Averaging premultiplied samples keeps edges free of dark fringes. With 8 of 16
            // samples hit at alpha 0.98, alpha is 0.49 and is stored as 125.
            image.pixels[static_cast<std::size_t>(i) * static_cast<std::size_t>(n) + static_cast<std::size_t>(j)] =
                ToByte(sum.alpha / 16) << 24 | ToByte(sum.red / 16) << 16 | ToByte(sum.green / 16) << 8 |
                ToByte(sum.blue / 16);
        }
    }
    return image;
}

}  // namespace Screen
