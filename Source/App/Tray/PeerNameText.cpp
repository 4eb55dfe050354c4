// The one filter a peer's advertised name passes before a box or a menu shows it.
#include "PeerNameText.h"

#include <algorithm>
#include <iterator>

#include "Platform/Text/Utf.h"
#include "Unicode/Utf8.h"

namespace Screen {
namespace {

struct Range {
    char32_t first;
    char32_t last;
};

// General category Cf (Unicode 15.0). They draw nothing themselves but reorder, join or
// hide what is around them.
constexpr Range kFormatCharacters[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

bool IsFormatCharacter(char32_t c) {
    const auto* after = std::upper_bound(std::begin(kFormatCharacters), std::end(kFormatCharacters), c,
                                         [](char32_t value, const Range& range) { return value < range.first; });
    return after != std::begin(kFormatCharacters) && c <= std::prev(after)->last;
}

// Control characters (C0, DEL, C1), format characters and the line and paragraph
// separators.
bool ShowsAsSpace(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || IsFormatCharacter(c);
}

}  // namespace

std::string PeerNameText(std::string_view name) {
    std::wstring codePoints = Platform::Text::Utf8ToWide(name);
    if (codePoints.size() > kPeerNameShownLength) {
        codePoints.resize(kPeerNameShownLength - 1);
        codePoints.push_back(L'\u2026');
    }
    std::string text;
    text.reserve(codePoints.size());
    for (const wchar_t wide : codePoints) {
        char32_t c = static_cast<char32_t>(wide);
        if (ShowsAsSpace(c)) {
            c = U' ';
        } else if (c == U'"') {
            c = U'\'';
        }
        Unicode::AppendUtf8(text, c);
    }
    return text;
}

}  // namespace Screen
