/*
 * Keeps one context value per thread and returns the previous one, so a caller can restore it.
 */
#include "Platform/X11/DpiAwareness.h"

namespace Platform::X11 {

DpiAwarenessContext SetThreadDpiAwarenessContext(DpiAwarenessContext context) {
    thread_local DpiAwarenessContext current = DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2;
    const DpiAwarenessContext previous = current;
    current = context;
    return previous;
}

}  // namespace Platform::X11
