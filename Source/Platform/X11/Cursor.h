#pragma once

#include <cstdint>
#include <vector>

#include "Platform/X11/Connection.h"

// The pointer as the X server knows it: where it is, and its current picture.
namespace Platform::X11 {

struct PointerPosition {
    bool onScreen = false;  // the pointer is on this connection's screen
    int rootX = 0;
    int rootY = 0;
};

// False when the server does not answer.
bool QueryPointer(Connection& connection, PointerPosition* position);

struct CursorImage {
    int width = 0;
    int height = 0;
    int hotspotX = 0;
    int hotspotY = 0;
    unsigned long serial = 0;
    // B, G, R, A rows (width x 4 bytes) with straight alpha; a pixel of alpha 0 is all 0.
    std::vector<std::uint8_t> bgra;
};

// The current cursor picture; false without XFixes or when the server does not answer.
bool ReadCursorImage(Connection& connection, CursorImage* image);

}  // namespace Platform::X11
