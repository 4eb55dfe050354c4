#pragma once

#include <cstdint>
#include <vector>

#include "Platform/X11/Connection.h"
#include "Platform/X11/CursorShapeFeed.h"
#include "PointerShape.h"

// Where the pointer is and what it looks like, as one capture step reads it: first from
// what the duplicated output reports with a frame, then from the system cursor, whose
// position wins whenever it can be read.
namespace ShareScreen {

// The pointer part of a capture step's result.
struct PointerFields {
    bool hasPosition = false;
    bool visible = false;
    float x = 0.0f;  // 0..1 of the output's width
    float y = 0.0f;  // 0..1 of its height
    bool hasShape = false;
    PointerShape shape;
};

// The output the pointer is measured against, in desktop pixels.
struct PointerArea {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
};

// Largest shape buffer taken from a duplicated output.
inline constexpr std::uint32_t kMaxPointerShapeBuffer = 0x200000;

void ReadDuplicationPointer(const Platform::X11::FramePointerInfo& info, Platform::X11::CursorShapeFeed& feed,
                            const PointerArea& area, std::vector<std::uint8_t>& shapeBuffer,
                            std::int64_t& lastMouseUpdateTime, PointerFields& tick);

// `lastCursorHandle` is the cursor serial whose shape was read last (0: none yet).
void TrackSystemCursor(Platform::X11::Connection& connection, const PointerArea& area,
                       unsigned long& lastCursorHandle, PointerFields& tick);

// The current cursor as a colour shape, within 512 x 1024 pixels; `serial` tells which
// cursor it was.
bool ReadSystemCursorShape(Platform::X11::Connection& connection, PointerShape& shape, unsigned long& serial);

}  // namespace ShareScreen
