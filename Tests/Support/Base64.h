#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace TestSupport {

// Standard-alphabet Base64 with padding: the text form of built-in streams and of
// streams the tests feed to Base64 readers.
inline std::string ToBase64(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t left = bytes.size() - i;
        const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) |
                                    (left > 1 ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                                    (left > 2 ? bytes[i + 2] : 0);
        text += kLetters[(group >> 18) & 0x3F];
        text += kLetters[(group >> 12) & 0x3F];
        text += left > 1 ? kLetters[(group >> 6) & 0x3F] : '=';
        text += left > 2 ? kLetters[group & 0x3F] : '=';
    }
    return text;
}

}  // namespace TestSupport
