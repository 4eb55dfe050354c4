#pragma once

#include <cstdint>
#include <string_view>

// Text-to-bytes decoding in the shape of the system's crypto string call: one call asks
// for the length, a second fills a buffer of that length.
namespace Platform::Crypt {

inline constexpr std::uint32_t CRYPT_STRING_BASE64 = 0x1;

// Decodes standard-alphabet Base64 (padded to a multiple of four characters; CR, LF,
// space and tab between groups are skipped). `binary` null: `*binarySize` receives the
// decoded length. Otherwise `*binarySize` is the buffer's size on entry and the bytes
// written on return. False, with nothing written, for any other flag, a null size, a
// character outside the alphabet, misplaced or excess padding, a length that is not a
// multiple of four, or a buffer that is too small.
bool CryptStringToBinaryA(std::string_view text, std::uint32_t flags, std::uint8_t* binary,
                          std::uint32_t* binarySize);

}  // namespace Platform::Crypt
