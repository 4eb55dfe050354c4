/*
 * Decodes Base64 in two passes over the same text. The first pass checks the input and counts the
 * bytes, so the size is known and the buffer is compared with it before the second pass writes
 * anything. Both passes use one decoder and one lookup table built at compile time.
 */
#include "Platform/Crypt/StringToBinary.h"

#include <array>
#include <limits>
#include <string>

namespace Platform::Crypt {
namespace {

// These markers lie above 63, the largest 6-bit value, so they cannot collide with a decoded
// character.
constexpr std::uint8_t kInvalid = 0xFF;
constexpr std::uint8_t kPadding = 0xFE;
constexpr std::uint8_t kSkip = 0xFD;

constexpr std::array<std::uint8_t, 256> makeAlphabet() {
    std::array<std::uint8_t, 256> table{};
    for (auto& entry : table) {
        entry = kInvalid;
    }
    constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < letters.size(); ++i) {
        table[static_cast<unsigned char>(letters[i])] = static_cast<std::uint8_t>(i);
    }
    table['='] = kPadding;
    table['\r'] = kSkip;
    table['\n'] = kSkip;
    table[' '] = kSkip;
    table['\t'] = kSkip;
    return table;
}

constexpr std::array<std::uint8_t, 256> kAlphabet = makeAlphabet();

// Walks the text once; with `out` null it only counts. False on any malformed input.
bool decode(std::string_view text, std::uint8_t* out, std::uint64_t* length) {
    std::uint32_t group = 0;  // up to four 6-bit values
    int filled = 0;           // values in the group
    int padding = 0;          // '=' seen in the current group
    bool ended = false;       // a padded group closed the text
    std::uint64_t written = 0;
    for (const char c : text) {
        const std::uint8_t value = kAlphabet[static_cast<unsigned char>(c)];
        // Skipped characters are tested before `ended`, so a line break after the final padding is
        // still accepted.
        if (value == kSkip) {
            continue;
        }
        if (value == kInvalid || ended) {
            return false;
        }
        if (value == kPadding) {
            // Only the last one or two places of a group may be padding.
            if (filled < 2) {
                return false;
            }
            ++padding;
        } else if (padding > 0) {
            return false;
        }
        // Padding shifts in six zero bits, so a full group is 24 bits wide whether padded or not.
        // "TWE=" gives the values 19, 22, 4 and 0, which make 0x4D6100.
        group = (group << 6) | (value == kPadding ? 0 : value);
        if (++filled < 4) {
            continue;
        }
        // Each '=' costs one byte: "TWE=" has one, so two bytes come out, 0x4D from shift 16 and
        // 0x61 from shift 8.
        const int bytes = 3 - padding;
        for (int i = 0; i < bytes; ++i) {
            if (out != nullptr) {
                out[written] = static_cast<std::uint8_t>(group >> (16 - 8 * i));
            }
            ++written;
        }
        ended = padding > 0;
        group = 0;
        filled = 0;
        padding = 0;
    }
    // A group left open means the count of significant characters is not a multiple of four. Empty
    // text passes and has length 0.
    if (filled != 0) {
        return false;
    }
    *length = written;
    return true;
}

}  // namespace

bool CryptStringToBinaryA(std::string_view text, std::uint32_t flags, std::uint8_t* binary,
                          std::uint32_t* binarySize) {
    if (flags != CRYPT_STRING_BASE64 || binarySize == nullptr) {
        return false;
    }
    std::uint64_t length = 0;
    // The length is counted in 64 bits and must fit the caller's 32-bit size before it is
    // narrowed.
    if (!decode(text, nullptr, &length) || length > std::numeric_limits<std::uint32_t>::max()) {
        return false;
    }
    if (binary == nullptr) {
        *binarySize = static_cast<std::uint32_t>(length);
        return true;
    }
    if (*binarySize < length) {
        return false;
    }
    decode(text, binary, &length);
    *binarySize = static_cast<std::uint32_t>(length);
    return true;
}

}  // namespace Platform::Crypt
