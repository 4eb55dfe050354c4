#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace rtc {

// Owning handles for the OpenSSL objects of the DTLS layer.
struct OpenSslDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    void operator()(X509* certificate) const { X509_free(certificate); }
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
    void operator()(SSL* ssl) const { SSL_free(ssl); }
    void operator()(BIO_METHOD* method) const { BIO_meth_free(method); }
};

using PrivateKeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter>;
using X509Ptr = std::unique_ptr<X509, OpenSslDeleter>;
using SslContextPtr = std::unique_ptr<SSL_CTX, OpenSslDeleter>;
using SslPtr = std::unique_ptr<SSL, OpenSslDeleter>;
using BioMethodPtr = std::unique_ptr<BIO_METHOD, OpenSslDeleter>;

// Initialises OpenSSL for this process, once, without its exit-time clean-up: session
// threads (the loop of a connection released on its own thread, the SCTP timer thread) may
// still run while the process exits, and their per-thread state must stay valid until each
// thread ends. Call before any other OpenSSL use of the layer.
void InitOpenSsl();

// The text of the oldest error on this thread's OpenSSL error queue (the queue is
// cleared), or `fallback` when the queue is empty.
std::string TakeOpenSslError(const std::string& fallback);

}  // namespace rtc
