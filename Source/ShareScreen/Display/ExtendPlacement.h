#pragma once

#include <cstdint>
#include <vector>

#include "DesktopShift.h"

// Where an Extend puts the virtual display among the screen's outputs, and which outputs move
// to make room for it. X lets outputs overlap (one put where another is shows the same
// pixels), so the plan keeps them apart itself.
namespace ShareScreen {

struct DisplayPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const DisplayPoint&) const = default;
};

enum class ExtendSide { Left, Right };

// An output that is on: its CRTC and the area of the screen it shows.
struct ScreenOutput {
    std::uint32_t crtc = 0;
    ScreenArea area;
};

// One output moved from one place to another (its top-left corner).
struct OutputMove {
    std::uint32_t crtc = 0;
    DisplayPoint from;
    DisplayPoint to;
    bool operator==(const OutputMove&) const = default;
};

struct ExtendPlacement {
    // The virtual display's top-left corner.
    DisplayPoint display;
    // The outputs that make room, in the order given; the others stay.
    std::vector<OutputMove> moves;
    // The screen that holds them all: never smaller than before.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The virtual display of width x height stands beside the primary output (top edges level)
// on `side`. Where that place is free (and, on the left, not left of x = 0, since X has no
// negative coordinates) nothing moves. Otherwise the outputs on that side move over by the
// width: on the left the primary and every output at or right of its left edge, on the right
// every output at or right of its right edge. An output that would still overlap the virtual
// display or a moved output (one above or below the primary that reaches into the virtual
// display's column when that is taller than the primary) moves right until it is clear, and
// so on for what it then meets; outputs that overlapped before (clones) may still. Without the
// primary among `outputs` it counts as an empty area at (0,0).
ExtendPlacement PlanExtendPlacement(const std::vector<ScreenOutput>& outputs, std::uint32_t primaryCrtc,
                                    std::uint32_t width, std::uint32_t height, ExtendSide side,
                                    std::uint32_t screenWidth, std::uint32_t screenHeight);

// Whether two areas share a pixel.
bool Overlap(const ScreenArea& a, const ScreenArea& b);

}  // namespace ShareScreen
