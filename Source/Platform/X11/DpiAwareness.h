#pragma once

#include <cstdint>

// X hands every client monitor sizes and positions in device pixels: a thread is always
// what the platform calls per-monitor aware. The seam keeps callers' set-and-restore steps.
namespace Platform::X11 {

using DpiAwarenessContext = std::intptr_t;
inline constexpr DpiAwarenessContext DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2 = -4;

// The calling thread's previous context (never 0: the call always succeeds here).
DpiAwarenessContext SetThreadDpiAwarenessContext(DpiAwarenessContext context);

}  // namespace Platform::X11
