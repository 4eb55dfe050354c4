// UTF-16 names of the media stand-in, to and from UTF-8.
#include "Utf16.h"

#include "Platform/Text/Utf.h"

namespace Platform::Media {

// Converts names between UTF-8 and UTF-16 through a wide string that holds one whole code point
// per element, so surrogate pairs are split on the way out and joined on the way back.
std::u16string Utf8ToUtf16(std::string_view utf8) {
    std::u16string out;
    for (const wchar_t wide : Platform::Text::Utf8ToWide(utf8)) {
        auto codePoint = static_cast<std::uint32_t>(wide);
        if (codePoint >= 0x10000) {
            // U+1F600 leaves 0xF600 here, which gives the pair 0xD83D 0xDE00.
            codePoint -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(codePoint));
        }
    }
    return out;
}

std::optional<std::string> Utf16ToUtf8(std::u16string_view utf16) {
    std::wstring wide;
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        const std::uint32_t unit = utf16[i];
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // The length is tested first, so a high surrogate at the end of the view reads nothing
            // past it.
            if (i + 1 >= utf16.size() || utf16[i + 1] < 0xDC00 || utf16[i + 1] > 0xDFFF) {
                return std::nullopt;
            }
            const std::uint32_t low = utf16[++i];
            wide.push_back(static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            // The increment above skips a low surrogate that has a partner, so one met here has
            // none.
            return std::nullopt;
        } else {
            wide.push_back(static_cast<wchar_t>(unit));
        }
    }
    return Platform::Text::WideToUtf8(wide);
}

}  // namespace Platform::Media
