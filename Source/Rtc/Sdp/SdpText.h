#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Small text helpers shared by the SDP and candidate readers. Numbers from a peer are read
// with std::from_chars: no sign, no leading blanks, the whole field, within range.
namespace rtc::sdp {

template <typename T>
bool ParseNumber(std::string_view text, T& out, T min, T max) {
    if (text.empty() || text.front() == '-' || text.front() == '+') return false;
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return false;
    if (value < min || value > max) return false;
    out = value;
    return true;
}

// Splits at runs of blanks (space or tab); no empty fields.
std::vector<std::string_view> SplitFields(std::string_view text);

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// ice-char of RFC 8839: ALPHA / DIGIT / "+" / "/".
bool IsIceChars(std::string_view text);

// A token without blanks or control characters.
bool IsToken(std::string_view text);

// RFC 8839: ice-ufrag is 4..256 ice-chars, ice-pwd 22..256 ice-chars.
bool IsValidIceUfrag(std::string_view text);
bool IsValidIcePwd(std::string_view text);

// A sha-256 fingerprint value (RFC 8122): 32 hex bytes separated by colons, either case.
// Returns it in upper case, or an empty text when it is malformed.
std::string NormalizeSha256Fingerprint(std::string_view text);

}  // namespace rtc::sdp
