#pragma once

#include <string>
#include <string_view>

// UTF-8 checks and encoding shared by the JSON reader and writer and the platform's text
// conversions.
namespace Unicode {

// Strict UTF-8: no overlong forms, no encoded surrogates, nothing above U+10FFFF, no
// truncated sequence.
bool IsValidUtf8(std::string_view bytes);

// Appends one code point as 1 to 4 bytes; the caller passes a scalar value
// (at most U+10FFFF, not a surrogate).
void AppendUtf8(std::string& out, char32_t codePoint);

}  // namespace Unicode
