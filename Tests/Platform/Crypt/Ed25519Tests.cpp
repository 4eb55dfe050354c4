/*
 * Signs one message with a test key, confirms that VerifyEd25519 accepts it, then alters the key,
 * the signature or the message one at a time and expects a refusal each time.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Crypt/Ed25519.h"
#include "Support/Ed25519TestKey.h"

namespace {

using Platform::Crypt::VerifyEd25519;
using Bytes = std::vector<std::uint8_t>;

Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// One signature made by the openssl command, then every way it must stop verifying.
TEST(VerifyEd25519, AcceptsOnlyTheSignedBytesUnderTheRightKey) {
    const TestSupport::Ed25519TestKey key;
    const TestSupport::Ed25519TestKey otherKey;
    const std::string message(100000, 'x');
    const Bytes signature = key.Sign(message);
    const Bytes bytes = ToBytes(message);
    // Must hold first: a verifier that refuses everything would pass all the checks below.
    ASSERT_TRUE(VerifyEd25519(key.PublicKey(), signature, bytes));

    Bytes flippedMessage = bytes;
    // Turns one 'x' (0x78) into 'y' (0x79) past the middle of the message, so a verifier that
    // reads only the beginning is caught.
    flippedMessage[54321] ^= 0x01;
    Bytes flippedSignature = signature;
    // Byte 10 lies in the first half of the 64-byte signature, the encoded point R; the scalar S
    // fills bytes 32 to 63.
    flippedSignature[10] ^= 0x80;
    const Bytes shortKey(key.PublicKey().begin(), key.PublicKey().end() - 1);
    const Bytes shortSignature(signature.begin(), signature.end() - 1);
    Bytes longSignature = signature;
    longSignature.push_back(0);
    const Bytes truncated(bytes.begin(), bytes.end() - 1);

    EXPECT_FALSE(VerifyEd25519(key.PublicKey(), signature, flippedMessage)) << "one flipped message bit";
    EXPECT_FALSE(VerifyEd25519(key.PublicKey(), flippedSignature, bytes)) << "one flipped signature bit";
    EXPECT_FALSE(VerifyEd25519(otherKey.PublicKey(), signature, bytes)) << "another key";
    EXPECT_FALSE(VerifyEd25519(shortKey, signature, bytes)) << "31-byte key";
    EXPECT_FALSE(VerifyEd25519(key.PublicKey(), shortSignature, bytes)) << "63-byte signature";
    EXPECT_FALSE(VerifyEd25519(key.PublicKey(), longSignature, bytes)) << "65-byte signature";
    EXPECT_FALSE(VerifyEd25519(key.PublicKey(), signature, truncated)) << "one byte missing";
    EXPECT_FALSE(VerifyEd25519(key.PublicKey(), Bytes(64, 0), bytes)) << "all-zero signature";
    EXPECT_FALSE(VerifyEd25519(key.PublicKey(), signature, {})) << "empty message";
}

}  // namespace
