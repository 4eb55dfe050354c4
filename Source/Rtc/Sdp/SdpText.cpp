// Small text helpers shared by the SDP and candidate readers.
#include "SdpText.h"

namespace rtc::sdp {

namespace {
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Folds only ASCII letters and ignores the locale; other bytes come back unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

// The fields are views into the caller's text, so that text must outlive them. Empty or all-blank
// text gives an empty list.
std::vector<std::string_view> SplitFields(std::string_view text) {
    std::vector<std::string_view> fields;
    size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && IsBlank(text[pos])) ++pos;
        const size_t start = pos;
        while (pos < text.size() && !IsBlank(text[pos])) ++pos;
        // Trailing blanks lead to a last round that finds no field; this test drops it.
        if (pos > start) fields.push_back(text.substr(start, pos - start));
    }
    return fields;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i])) return false;
    }
    return true;
}

// Empty text passes; the length limits in the two ICE validators below are what refuse it.
bool IsIceChars(std::string_view text) {
    for (const char c : text) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '+' && c != '/') return false;
    }
    return true;
}

bool IsToken(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        // Without the cast, bytes from 0x80 up could be negative where char is signed and would be
        // refused as control characters.
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F) return false;
    }
    return true;
}

bool IsValidIceUfrag(std::string_view text) {
    return text.size() >= 4 && text.size() <= 256 && IsIceChars(text);
}

bool IsValidIcePwd(std::string_view text) { return text.size() >= 22 && text.size() <= 256 && IsIceChars(text); }

std::string NormalizeSha256Fingerprint(std::string_view text) {
    constexpr size_t kBytes = 32;
    // 32 pairs of digits and 31 colons make 32 * 3 - 1 = 95 characters.
    if (text.size() != kBytes * 3 - 1) return {};
    std::string out(text);
    for (size_t i = 0; i < out.size(); ++i) {
        char& c = out[i];
        // Each group of three is two digits and a colon, so indexes 2, 5, 8 and so on must hold
        // the colon.
        if (i % 3 == 2) {
            if (c != ':') return {};
        } else if (c >= 'a' && c <= 'f') {
            c = static_cast<char>(c - 'a' + 'A');
        } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return {};
        }
    }
    return out;
}

}  // namespace rtc::sdp
