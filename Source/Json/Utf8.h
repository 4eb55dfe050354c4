#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace JsonUtf8 {

// Strict UTF-8: no overlong forms, no encoded surrogates, nothing above U+10FFFF, no
// truncated sequence.
bool IsValid(std::string_view bytes);

// Appends the code point (at most 0x10FFFF, not a surrogate) as 1 to 4 bytes.
void Append(std::string& out, std::uint32_t codePoint);

}  // namespace JsonUtf8
