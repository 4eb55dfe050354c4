#pragma once

#include <optional>
#include <string>
#include <string_view>

// UTF-16 text as the media platform stores names, to and from UTF-8.
namespace Platform::Media {

std::u16string Utf8ToUtf16(std::string_view utf8);

// Empty for ill-formed UTF-16 (an unpaired surrogate).
std::optional<std::string> Utf16ToUtf8(std::u16string_view utf16);

}  // namespace Platform::Media
