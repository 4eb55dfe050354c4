#pragma once

#include <string>

namespace ShareScreen {

// One "[Pondrell Screen][ShareScreen] " line of the H.264 encoder and decoder.
void LogH264(const std::string& text);

}  // namespace ShareScreen
