#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace JsonUtf8 {

// Strict UTF-8: no overlong forms, no encoded surrogates, nothing above U+10FFFF, no
// truncated sequence.
bool IsValid(std::string_view bytes);

}  // namespace JsonUtf8
