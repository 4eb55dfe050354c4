#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Support/TempFolder.h"

namespace TestSupport {

// A fresh Ed25519 key pair made with the openssl command for one test; the private key
// lives only in a temporary folder.
class Ed25519TestKey {
public:
    Ed25519TestKey();

    // The raw 32-byte public key.
    const std::vector<std::uint8_t>& PublicKey() const { return publicKey_; }
    // The 64-byte signature of the bytes.
    std::vector<std::uint8_t> Sign(const std::string& bytes) const;

private:
    TempFolder folder_{"pondrell-ed25519"};
    std::vector<std::uint8_t> publicKey_;
};

}  // namespace TestSupport
