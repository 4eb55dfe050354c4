/*
 * Checks an Ed25519 signature through OpenSSL's EVP interface. The raw key is wrapped in an
 * EVP_PKEY and verified in a single call, and smart pointers free the OpenSSL objects on each
 * return path.
 */
#include "Platform/Crypt/Ed25519.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

namespace Platform::Crypt {
namespace {

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

bool VerifyEd25519(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> signature,
                   std::span<const std::uint8_t> message) {
    // Wrong lengths are turned away before OpenSSL is called.
    if (publicKey.size() != kEd25519KeyBytes || signature.size() != kEd25519SignatureBytes) return false;
    const std::unique_ptr<EVP_PKEY, KeyDeleter> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
    const std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
    // Ed25519 takes no digest and only the one-shot verify (no streaming in OpenSSL 3.0).
    const bool valid = key && context &&
                       EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                       EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(),
                                        message.size()) == 1;
    // Failed OpenSSL calls leave entries in the thread's error queue, where later code could take
    // them for its own. This empties the whole queue, including entries from before this call.
    ERR_clear_error();
    return valid;
}

}  // namespace Platform::Crypt
