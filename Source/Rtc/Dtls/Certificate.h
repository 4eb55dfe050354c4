#pragma once

#include "OpenSslHandles.h"

#include <memory>
#include <string>

namespace rtc {

// A self-signed X.509 certificate with its private key, made at run time and kept in
// memory only. The SDP carries its SHA-256 fingerprint; the peer checks it against the
// certificate that DTLS presents (RFC 8122, 8842).
class Certificate {
public:
    enum class KeyType { EcdsaP256, Rsa2048 };

    // Throws std::runtime_error when OpenSSL cannot make the key or the certificate.
    static std::shared_ptr<const Certificate> Generate(KeyType type);

    // The process's certificate (ECDSA P-256), made on first use and kept for the life
    // of the process, as every peer connection may present the same identity.
    static std::shared_ptr<const Certificate> ForProcess();

    EVP_PKEY* key() const { return mKey.get(); }
    X509* x509() const { return mX509.get(); }

    // "AB:01:..." (upper-case hex with colons, 32 bytes), as in "a=fingerprint:sha-256".
    const std::string& fingerprint() const { return mFingerprint; }

    Certificate(PrivateKeyPtr key, X509Ptr x509);

private:
    PrivateKeyPtr mKey;
    X509Ptr mX509;
    std::string mFingerprint;
};

// SHA-256 fingerprint of a certificate in the SDP form; empty when it cannot be computed.
std::string Sha256Fingerprint(X509* certificate);

// Compares two fingerprints in the SDP form, ignoring the case of the hex digits.
bool SameFingerprint(const std::string& a, const std::string& b);

}  // namespace rtc
