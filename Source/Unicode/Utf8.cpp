// Strict UTF-8 validation and the encoding of one code point.
#include "Unicode/Utf8.h"

#include <cstddef>
#include <cstdint>

namespace Unicode {

namespace {

// What a lead byte says about its sequence: how many bytes follow, the payload bits it
// contributes, and the bound that exposes overlong forms.
struct LeadInfo {
    int continuationCount;  // -1: not a valid lead byte
    std::uint32_t initialBits;
    std::uint32_t minimum;  // smallest code point this length may encode
};

// Continuation bytes 80 to BF cannot lead, C0 and C1 could only start overlong forms, and F5 and
// above would exceed U+10FFFF; all fall through to -1.
LeadInfo ClassifyLead(unsigned char lead) {
    if (lead < 0x80) return {0, lead, 0};
    if (lead >= 0xC2 && lead <= 0xDF) return {1, lead & 0x1Fu, 0x80};
    if (lead >= 0xE0 && lead <= 0xEF) return {2, lead & 0x0Fu, 0x800};
    if (lead >= 0xF0 && lead <= 0xF4) return {3, lead & 0x07u, 0x10000};
    return {-1, 0, 0};
}

}  // namespace

bool IsValidUtf8(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const LeadInfo info = ClassifyLead(static_cast<unsigned char>(bytes[pos]));
        if (info.continuationCount < 0) return false;
        // pos is below size here, so the subtraction cannot wrap, and the loop below stays inside
        // the view.
        if (bytes.size() - pos - 1 < static_cast<std::size_t>(info.continuationCount)) return false;
        std::uint32_t codePoint = info.initialBits;
        for (int i = 1; i <= info.continuationCount; ++i) {
            const auto byte = static_cast<unsigned char>(bytes[pos + static_cast<std::size_t>(i)]);
            if (byte < 0x80 || byte > 0xBF) return false;
            codePoint = (codePoint << 6) | (byte & 0x3Fu);
        }
        // E0 80 AF decodes to 0x2F, below the 0x800 minimum for three bytes; F4 90 80 80 decodes
        // to 0x110000, above the limit.
        if (codePoint < info.minimum || codePoint > 0x10FFFF) return false;
        if (codePoint >= 0xD800 && codePoint <= 0xDFFF) return false;
        pos += 1 + static_cast<std::size_t>(info.continuationCount);
    }
    return true;
}

// Nothing is checked here. U+20AC takes the three-byte branch and becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace Unicode
