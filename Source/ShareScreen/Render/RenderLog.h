#pragma once

namespace ShareScreen {

// One "[Pondrell Screen][ShareScreen] " line of the render window, printf-style (cut at
// 2048 bytes), to the process logger.
void LogRender(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace ShareScreen
