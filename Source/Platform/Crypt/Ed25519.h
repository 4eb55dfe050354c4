#pragma once

#include <cstdint>
#include <span>

namespace Platform::Crypt {

inline constexpr std::size_t kEd25519KeyBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;

// True only when `signature` is a valid Ed25519 signature of all of `message` under the
// raw public key. Any other key or signature length, or a library failure, is false.
bool VerifyEd25519(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> signature,
                   std::span<const std::uint8_t> message);

}  // namespace Platform::Crypt
