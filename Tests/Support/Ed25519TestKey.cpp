// An Ed25519 key pair made with the openssl command, and signatures with it.
#include "Support/Ed25519TestKey.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "Support/Command.h"

namespace TestSupport {
namespace {

// A file that cannot be opened gives an empty vector, which the callers' length checks turn into
// an exception.
std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace

Ed25519TestKey::Ed25519TestKey() {
    const std::string key = (folder_ / "key.pem").string();
    const std::string der = (folder_ / "public.der").string();
    RunCommandOrThrow({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key});
    // Reads the private key file written by the command before it, so the order matters.
    RunCommandOrThrow({"openssl", "pkey", "-in", key, "-pubout", "-outform", "DER", "-out", der});
    // The DER form is a fixed 12-byte prefix followed by the raw key.
    const std::vector<std::uint8_t> bytes = ReadBytes(der);
    // 12 prefix bytes and 32 key bytes make 44; with another length the last 32 bytes might not be
    // the key.
    if (bytes.size() != 44) throw std::runtime_error("Ed25519TestKey: unexpected public key form");
    publicKey_.assign(bytes.end() - 32, bytes.end());
}

// Message and signature use fixed file names in the key's folder, so a later call overwrites them
// and calls on one key must not overlap.
std::vector<std::uint8_t> Ed25519TestKey::Sign(const std::string& bytes) const {
    const std::string input = (folder_ / "message").string();
    const std::string output = (folder_ / "signature").string();
    // The stream closes at the end of this statement, so openssl reads the whole message.
    std::ofstream(input, std::ios::binary) << bytes;
    RunCommandOrThrow({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", (folder_ / "key.pem").string(), "-in",
                       input, "-out", output});
    std::vector<std::uint8_t> signature = ReadBytes(output);
    if (signature.size() != 64) throw std::runtime_error("Ed25519TestKey: unexpected signature length");
    return signature;
}

}  // namespace TestSupport
