#pragma once

#include <string>

namespace Share {

// Writes "[Pondrell Screen][ShareManager] " + text + CR LF to the process log.
void Log(const std::string& text);
// The whole line Log writes for the text.
std::string FormatLine(const std::string& text);

inline const char* YesNo(bool value) { return value ? "YES" : "NO"; }

}  // namespace Share
