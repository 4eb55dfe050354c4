#pragma once

#include <string>
#include <string_view>

// Wide text <-> UTF-8 without the C locale. std::wstring holds UTF-32 here, where the
// Windows code this stands in for used UTF-16; callers only see code points either way.
namespace Platform::Text {

// Each ill-formed UTF-8 sequence (overlong, surrogate, above U+10FFFF, truncated or stray
// continuation byte) becomes one U+FFFD per maximal subpart, as the Windows converter does.
std::wstring Utf8ToWide(std::string_view utf8);

// Surrogates and values above U+10FFFF become U+FFFD.
std::string WideToUtf8(std::wstring_view wide);

}  // namespace Platform::Text
