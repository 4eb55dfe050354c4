#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

struct srtp_ctx_t_;

namespace rtc {

// The DTLS-SRTP protection profiles this layer offers, in order of preference
// (RFC 7714 AES-GCM first; RFC 5764 AES-CM/HMAC-SHA1-80 for peers without GCM).
enum class SrtpProfile { AeadAes128Gcm, Aes128CmSha1_80 };

struct SrtpKeySizes {
    std::size_t key;
    std::size_t salt;
};

SrtpKeySizes KeySizesOf(SrtpProfile profile);

// Master key followed by master salt for one direction; the bytes are wiped when the
// object goes away, so no copy of a key outlives its use.
class SrtpKeyMaterial {
public:
    SrtpKeyMaterial() = default;
    explicit SrtpKeyMaterial(std::vector<std::uint8_t> keyThenSalt);
    ~SrtpKeyMaterial();
    SrtpKeyMaterial(SrtpKeyMaterial&& other) noexcept;
    SrtpKeyMaterial& operator=(SrtpKeyMaterial&& other) noexcept;
    SrtpKeyMaterial(const SrtpKeyMaterial&) = delete;
    SrtpKeyMaterial& operator=(const SrtpKeyMaterial&) = delete;

    std::span<const std::uint8_t> bytes() const { return mBytes; }
    void wipe();

private:
    std::vector<std::uint8_t> mBytes;
};

// The two libsrtp2 sessions of one transport: outbound with the local keys for every
// local SSRC, inbound with the peer's keys for every remote SSRC (replay window 1024).
// Protection may be called from any thread; failures of unprotection (authentication,
// replay) are counted and the packet is dropped.
class SrtpSession {
public:
    struct Counters {
        std::uint64_t authenticationFailures = 0;
        std::uint64_t replays = 0;
        std::uint64_t otherFailures = 0;
    };

    // Throws std::runtime_error when the key sizes do not fit the profile or libsrtp2
    // refuses the policy. The caller wipes its own copies of the keys afterwards.
    SrtpSession(SrtpProfile profile, const SrtpKeyMaterial& local, const SrtpKeyMaterial& remote);
    ~SrtpSession();
    SrtpSession(const SrtpSession&) = delete;
    SrtpSession& operator=(const SrtpSession&) = delete;

    SrtpProfile profile() const { return mProfile; }

    // Each replaces `packet` in place; false leaves it unusable and means "drop".
    bool protectRtp(std::vector<std::byte>& packet);
    bool protectRtcp(std::vector<std::byte>& packet);
    bool unprotectRtp(std::vector<std::byte>& packet);
    bool unprotectRtcp(std::vector<std::byte>& packet);

    Counters counters() const;

private:
    enum class Operation { ProtectRtp, ProtectRtcp, UnprotectRtp, UnprotectRtcp };
    bool run(Operation operation, std::vector<std::byte>& packet);
    void count(int status);

    SrtpProfile mProfile;
    std::mutex mOutboundMutex;
    std::mutex mInboundMutex;
    srtp_ctx_t_* mOutbound = nullptr;
    srtp_ctx_t_* mInbound = nullptr;
    std::atomic<std::uint64_t> mAuthenticationFailures{0};
    std::atomic<std::uint64_t> mReplays{0};
    std::atomic<std::uint64_t> mOtherFailures{0};
};

}  // namespace rtc
