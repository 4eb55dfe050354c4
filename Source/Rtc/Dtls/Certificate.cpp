// The self-signed certificate and key made at run time, and its SHA-256 fingerprint.
#include "Certificate.h"

#include <openssl/bn.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cctype>
#include <stdexcept>

namespace rtc {

namespace {

// Valid from a day ago (peers with a clock slightly behind still accept it) for 30 days.
constexpr long kNotBeforeSeconds = -24L * 60 * 60;
constexpr long kNotAfterSeconds = 30L * 24 * 60 * 60;
constexpr int kRsaBits = 2048;

PrivateKeyPtr MakeKey(Certificate::KeyType type)
{
    EVP_PKEY* key = type == Certificate::KeyType::Rsa2048
                        ? EVP_RSA_gen(kRsaBits)
                        : EVP_EC_gen("P-256");
    if (key == nullptr) {
        throw std::runtime_error(TakeOpenSslError("certificate key generation failed"));
    }
    return PrivateKeyPtr(key);
}

// The serial is 8 random bytes read as a big-endian number. BN_to_ASN1_INTEGER writes it straight
// into the certificate's own serial field, so nothing is left to attach or free except the BIGNUM.
void SetRandomSerial(X509* x509)
{
    unsigned char bytes[8] = {};
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
        throw std::runtime_error(TakeOpenSslError("certificate serial generation failed"));
    }
    // Clearing the top bit leaves 63 random bits: a first byte of 0xF3 becomes 0x73.
    bytes[0] &= 0x7F;  // a positive INTEGER
    std::unique_ptr<BIGNUM, decltype(&BN_free)> number(BN_bin2bn(bytes, sizeof(bytes), nullptr),
                                                       &BN_free);
    if (!number || BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(x509)) == nullptr) {
        throw std::runtime_error(TakeOpenSslError("certificate serial failed"));
    }
}

X509Ptr MakeSelfSigned(EVP_PKEY* key)
{
    X509Ptr x509(X509_new());
    if (!x509) {
        throw std::runtime_error(TakeOpenSslError("certificate allocation failed"));
    }
    X509* cert = x509.get();
    X509_NAME* name = X509_get_subject_name(cert);
    // X.509 numbers its versions from zero, so 2 means v3. The name belongs to the certificate and
    // is edited in place; the CN must be added before X509_set_issuer_name copies it, or subject
    // and issuer would differ. The chain stops at the first call that fails.
    const bool ok =
        X509_set_version(cert, 2) == 1 &&
        X509_gmtime_adj(X509_getm_notBefore(cert), kNotBeforeSeconds) != nullptr &&
        X509_gmtime_adj(X509_getm_notAfter(cert), kNotAfterSeconds) != nullptr &&
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("PondrellScreen"), -1,
                                   -1, 0) == 1 &&
        X509_set_issuer_name(cert, name) == 1 && X509_set_pubkey(cert, key) == 1;
    if (!ok) {
        throw std::runtime_error(TakeOpenSslError("certificate fields failed"));
    }
    SetRandomSerial(cert);
    // Signing comes last because the signature covers the serial, validity, names and public key.
    // A field changed after this would make it invalid.
    if (X509_sign(cert, key, EVP_sha256()) <= 0) {
        throw std::runtime_error(TakeOpenSslError("certificate signing failed"));
    }
    return x509;
}

}  // namespace

// The fingerprint is computed from mX509, not from the moved-from parameter, so mX509 must stay
// declared before mFingerprint in the class.
Certificate::Certificate(PrivateKeyPtr key, X509Ptr x509)
    : mKey(std::move(key)), mX509(std::move(x509)), mFingerprint(Sha256Fingerprint(mX509.get()))
{
    if (mFingerprint.empty()) {
        throw std::runtime_error("certificate fingerprint failed");
    }
}

std::shared_ptr<const Certificate> Certificate::Generate(KeyType type)
{
    InitOpenSsl();
    PrivateKeyPtr key = MakeKey(type);
    X509Ptr x509 = MakeSelfSigned(key.get());
    return std::make_shared<const Certificate>(std::move(key), std::move(x509));
}

std::shared_ptr<const Certificate> Certificate::ForProcess()
{
    // Initialisation of a local static is thread-safe, so concurrent first callers get the same
    // certificate. If Generate throws, the static stays uninitialised and the next call tries
    // again.
    static const std::shared_ptr<const Certificate> certificate = Generate(KeyType::EcdsaP256);
    return certificate;
}

std::string Sha256Fingerprint(X509* certificate)
{
    if (certificate == nullptr) {
        return {};
    }
    unsigned char digest[EVP_MAX_MD_SIZE] = {};
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1) {
        return {};
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    // Each byte takes two digits and, except for the first, a colon: 32 bytes give 95 characters
    // within the 96 reserved.
    text.reserve(length * 3);
    for (unsigned int i = 0; i < length; ++i) {
        if (i != 0) {
            text += ':';
        }
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0x0F];
    }
    return text;
}

bool SameFingerprint(const std::string& a, const std::string& b)
{
    // Two empty strings do not match, so a digest that failed or a fingerprint that was never set
    // cannot pass as equal.
    if (a.empty() || a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace rtc
