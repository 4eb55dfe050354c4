#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Display/DisplayTopology.h"

// Placing the virtual display driver's output on the screen and taking it off again,
// over the display topology. Results are Win32 codes, 0 on success.
namespace ShareScreen {

inline constexpr std::uint32_t kErrorNoFreeSource = 50;
inline constexpr std::uint32_t kErrorNotFound = 1168;

struct DisplayPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

// Drives the output whose PONDRELL_MONITOR names the driver's monitor, or the output
// named deviceName, with its width x height @ 60 mode at `position`, growing the screen to
// hold it, and on success gives deviceName that output's name. X has no negative
// coordinates: a position left of or above the screen moves every other active output
// right or down by as much and puts the virtual output at 0. With apply false it only
// checks that the output, its mode and a free CRTC exist (RandR has no validate-only
// request). 1168 no such output; 50 no free CRTC can drive it; 1610 it does not offer the
// mode; otherwise the topology's code.
std::uint32_t ActivateVirtualOutput(Platform::Display::IDisplayTopology& topology, std::wstring& deviceName,
                                    std::uint32_t width, std::uint32_t height, DisplayPoint position, bool apply);

// Switches the named output off, puts every CRTC that `saved` had on back where it was,
// restores its primary output, and shrinks the screen to the outputs left on (not below
// the saved size).
std::uint32_t RemoveVirtualOutput(Platform::Display::IDisplayTopology& topology, const std::wstring& deviceName,
                                  const std::optional<Platform::Display::ScreenLayout>& saved);

// A target screen: its size, CRTC settings (ones left out stay as they are) and, when set,
// the primary output.
struct LayoutPlan {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<Platform::Display::CrtcInfo> crtcs;
    std::optional<std::uint32_t> primaryOutput;
};

// Grows the screen to hold both the old and the new layout, sets each CRTC that differs,
// the primary, then the final size. When the configuration changed underneath (122) it
// reads it again and tries again, a bounded number of times.
std::uint32_t ApplyLayout(Platform::Display::IDisplayTopology& topology, const LayoutPlan& plan);

}  // namespace ShareScreen
