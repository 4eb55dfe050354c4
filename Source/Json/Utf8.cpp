/*
 * Checks a byte string for strict UTF-8, one sequence at a time: the lead byte gives the length
 * and the first bits, then IsValid adds the continuation bits and tests the code point. An empty
 * string is valid.
 */
#include "Json/Utf8.h"

#include <cstddef>

namespace JsonUtf8 {

namespace {

struct LeadInfo {
    int continuationCount;  // -1: not a valid lead byte
    std::uint32_t initialBits;
    std::uint32_t minimum;  // smallest code point this length may encode
};

LeadInfo ClassifyLead(unsigned char lead) {
    if (lead < 0x80) return {0, lead, 0};
    if (lead >= 0xC2 && lead <= 0xDF) return {1, lead & 0x1Fu, 0x80};
    if (lead >= 0xE0 && lead <= 0xEF) return {2, lead & 0x0Fu, 0x800};
    if (lead >= 0xF0 && lead <= 0xF4) return {3, lead & 0x07u, 0x10000};
    // Lands here for continuation bytes, for 0xC0 and 0xC1, which could only start overlong forms,
    // and for 0xF5 and above, which would exceed 0x10FFFF.
    return {-1, 0, 0};
}

}  // namespace

bool IsValid(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const LeadInfo info = ClassifyLead(static_cast<unsigned char>(bytes[pos]));
        if (info.continuationCount < 0) return false;
        // Keeps the loop below within the string; pos is less than the size, so the subtraction
        // cannot wrap.
        if (bytes.size() - pos - 1 < static_cast<std::size_t>(info.continuationCount)) return false;
        std::uint32_t codePoint = info.initialBits;
        for (int i = 1; i <= info.continuationCount; ++i) {
            const auto byte = static_cast<unsigned char>(bytes[pos + static_cast<std::size_t>(i)]);
            if (byte < 0x80 || byte > 0xBF) return false;
            codePoint = (codePoint << 6) | (byte & 0x3Fu);
        }
        // Catches overlong forms: E0 80 AF decodes to 0x2F, below the minimum of 0x800.
        if (codePoint < info.minimum || codePoint > 0x10FFFF) return false;
        if (codePoint >= 0xD800 && codePoint <= 0xDFFF) return false;
        pos += 1 + static_cast<std::size_t>(info.continuationCount);
    }
    return true;
}

}  // namespace JsonUtf8
