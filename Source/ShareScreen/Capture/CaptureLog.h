#pragma once

#include <string>

#include "Logging/Logger.h"

namespace ShareScreen {

// One "[Pondrell Screen][ShareScreen] " line of the capture session.
inline void LogCaptureSession(const std::string& text) {
    Logging::Log("[Pondrell Screen][ShareScreen] " + text);
}

}  // namespace ShareScreen
