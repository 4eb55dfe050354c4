#include "Platform/Text/Utf.h"

#include <cstdint>

#include "Unicode/Utf8.h"

namespace Platform::Text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Valid range of the second byte of a sequence led by `lead` (Unicode table 3-7); this is
// what rules out overlong forms, surrogates and values above U+10FFFF.
void SecondByteRange(unsigned char lead, unsigned char& low, unsigned char& high) {
    low = 0x80;
    high = 0xBF;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
}

int SequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Decodes one code point at `pos` and advances past it; an ill-formed prefix is consumed
// as one maximal subpart and yields U+FFFD.
char32_t DecodeOne(std::string_view text, std::size_t& pos) {
    const auto lead = static_cast<unsigned char>(text[pos++]);
    const int length = SequenceLength(lead);
    if (length == 1) return lead;
    if (length == 0) return kReplacement;

    char32_t value = lead & (0xFF >> (length + 1));
    for (int i = 1; i < length; ++i) {
        if (pos >= text.size()) return kReplacement;
        const auto byte = static_cast<unsigned char>(text[pos]);
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (i == 1) SecondByteRange(lead, low, high);
        if (byte < low || byte > high) return kReplacement;
        value = (value << 6) | (byte & 0x3F);
        ++pos;
    }
    return value;
}

}  // namespace

std::wstring Utf8ToWide(std::string_view utf8) {
    std::wstring out;
    out.reserve(utf8.size());
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        out.push_back(static_cast<wchar_t>(DecodeOne(utf8, pos)));
    }
    return out;
}

std::string WideToUtf8(std::wstring_view wide) {
    static_assert(sizeof(wchar_t) == 4, "wide strings are expected to hold UTF-32");
    std::string out;
    out.reserve(wide.size());
    for (const wchar_t unit : wide) {
        auto cp = static_cast<char32_t>(static_cast<std::uint32_t>(unit));
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
        Unicode::AppendUtf8(out, cp);
    }
    return out;
}

}  // namespace Platform::Text
