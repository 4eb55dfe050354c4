#pragma once

#include <string>

namespace ShareScreen {

// The encoder and decoder sessions' log lines, and the log function they hand to the
// video backend.
void LogVideo(const std::string& text);

}  // namespace ShareScreen
