#pragma once

#include <string>

namespace Screen {

// Escapes text for a JSON string body of the tray's requests: the quote, the backslash
// and bytes below 0x20 (short forms where JSON has them, else \u00xx); every other byte,
// UTF-8 sequences and 0x7F included, is copied unchanged.
std::string JsonEscape(const std::string& text);

}  // namespace Screen
