#pragma once

#include <cstdint>

namespace DisplayControl {

// The mode of a display session. The tray program checks it before calling the helper,
// and the helper checks it again, with this one rule, before it touches the device.
struct DisplayMode {
    std::int32_t width = 1920;
    std::int32_t height = 1080;
    std::int32_t refreshRate = 60;

    // Width and height even and within 2..16384, and exactly 60 Hz: the only rate the
    // driver is ever asked for.
    bool IsValid() const;

    friend bool operator==(const DisplayMode&, const DisplayMode&) = default;
};

}  // namespace DisplayControl
