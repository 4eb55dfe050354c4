// SRTP and SRTCP protection of one direction on libsrtp2.
#include "SrtpSession.h"

#include <srtp2/srtp.h>

#include <openssl/crypto.h>

#include <mutex>
#include <stdexcept>
#include <string>

#include "OpenSslHandles.h"

namespace rtc {

namespace {

// RFC 3711 section 3.3.2: a window of 64 is the minimum; 1024 tolerates the reordering
// of a burst of video packets.
constexpr unsigned long kReplayWindow = 1024;
constexpr std::size_t kRtpHeaderBytes = 12;
// Both minimums cover the header up to and including the SSRC: bytes 8 to 11 in RTP, 4 to 7 in
// RTCP.
constexpr std::size_t kRtcpHeaderBytes = 8;
// One datagram; anything larger cannot have come from or go to UDP.
constexpr std::size_t kMaxPacketBytes = 65535;

// OpenSSL is set up before srtp_init. If InitOpenSsl throws, the once_flag stays unset and the
// next call tries again; a failure of srtp_init itself is remembered and thrown on each later
// call.
void InitLibrary()
{
    static std::once_flag once;
    static srtp_err_status_t status = srtp_err_status_ok;
    std::call_once(once, [] {
        InitOpenSsl();
        status = srtp_init();
    });
    if (status != srtp_err_status_ok) {
        throw std::runtime_error("srtp_init failed status=" + std::to_string(status));
    }
}

void SetPolicy(SrtpProfile profile, srtp_policy_t& policy)
{
    // RTP and RTCP get the same suite. Any profile other than GCM takes the AES-CM branch, so a
    // new enum value needs its own case here and in KeySizesOf.
    if (profile == SrtpProfile::AeadAes128Gcm) {
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
    } else {
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    }
}

// Builds one libsrtp2 session that serves a whole direction: the wildcard SSRC type lets streams
// be set up from this policy as new SSRCs appear. The caller owns the returned session and must
// release it with srtp_dealloc.
srtp_t CreateSession(SrtpProfile profile, const SrtpKeyMaterial& keys, srtp_ssrc_type_t type)
{
    const SrtpKeySizes sizes = KeySizesOf(profile);
    // The policy carries only a bare pointer to the key, so its length has to be checked here: 16
    // + 12 = 28 bytes for GCM, 16 + 14 = 30 for AES-CM.
    if (keys.bytes().size() != sizes.key + sizes.salt) {
        throw std::runtime_error("SRTP key material has the wrong size");
    }
    // libsrtp2 copies the key into its own context during srtp_create; this buffer is
    // wiped right after.
    std::vector<unsigned char> key(keys.bytes().begin(), keys.bytes().end());
    srtp_policy_t policy{};
    SetPolicy(profile, policy);
    policy.ssrc.type = type;
    policy.key = key.data();
    policy.window_size = kReplayWindow;
    policy.allow_repeat_tx = 1;
    policy.next = nullptr;
    srtp_t session = nullptr;
    const srtp_err_status_t status = srtp_create(&session, &policy);
    // Wiping comes before the status check so that the copy is also erased when srtp_create fails.
    OPENSSL_cleanse(key.data(), key.size());
    if (status != srtp_err_status_ok) {
        throw std::runtime_error("srtp_create failed status=" + std::to_string(status));
    }
    return session;
}

}  // namespace

SrtpKeySizes KeySizesOf(SrtpProfile profile)
{
    // RFC 7714 section 12: 128-bit key, 96-bit salt; RFC 3711: 128-bit key, 112-bit salt.
    return profile == SrtpProfile::AeadAes128Gcm ? SrtpKeySizes{16, 12} : SrtpKeySizes{16, 14};
}

SrtpKeyMaterial::SrtpKeyMaterial(std::vector<std::uint8_t> keyThenSalt)
    : mBytes(std::move(keyThenSalt))
{
}

SrtpKeyMaterial::~SrtpKeyMaterial() { wipe(); }

SrtpKeyMaterial::SrtpKeyMaterial(SrtpKeyMaterial&& other) noexcept
    : mBytes(std::move(other.mBytes))
{
    other.mBytes.clear();
}

SrtpKeyMaterial& SrtpKeyMaterial::operator=(SrtpKeyMaterial&& other) noexcept
{
    if (this != &other) {
        // The old key is wiped first, because the vector's move assignment would free its memory
        // without erasing it.
        wipe();
        mBytes = std::move(other.mBytes);
        other.mBytes.clear();
    }
    return *this;
}

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to be
// released. Calling this again on an empty object does nothing.
void SrtpKeyMaterial::wipe()
{
    if (!mBytes.empty()) {
        OPENSSL_cleanse(mBytes.data(), mBytes.size());
    }
    mBytes.clear();
}

SrtpSession::SrtpSession(SrtpProfile profile, const SrtpKeyMaterial& local,
                         const SrtpKeyMaterial& remote)
    : mProfile(profile)
{
    InitLibrary();
    mOutbound = CreateSession(profile, local, ssrc_any_outbound);
    // The destructor does not run when a constructor throws, so the outbound session must be
    // released here if the inbound one cannot be created.
    try {
        mInbound = CreateSession(profile, remote, ssrc_any_inbound);
    } catch (...) {
        srtp_dealloc(mOutbound);
        throw;
    }
}

SrtpSession::~SrtpSession()
{
    srtp_dealloc(mInbound);
    srtp_dealloc(mOutbound);
}

bool SrtpSession::protectRtp(std::vector<std::byte>& packet)
{
    return run(Operation::ProtectRtp, packet);
}

bool SrtpSession::protectRtcp(std::vector<std::byte>& packet)
{
    return run(Operation::ProtectRtcp, packet);
}

bool SrtpSession::unprotectRtp(std::vector<std::byte>& packet)
{
    return run(Operation::UnprotectRtp, packet);
}

bool SrtpSession::unprotectRtcp(std::vector<std::byte>& packet)
{
    return run(Operation::UnprotectRtcp, packet);
}

// Shared path of the four public operations: check the size, make room when protecting, call
// libsrtp2 under the lock of that direction, then set the vector to the resulting length.
bool SrtpSession::run(Operation operation, std::vector<std::byte>& packet)
{
    const bool rtcp = operation == Operation::ProtectRtcp || operation == Operation::UnprotectRtcp;
    if (packet.size() < (rtcp ? kRtcpHeaderBytes : kRtpHeaderBytes) ||
        packet.size() > kMaxPacketBytes) {
        mOtherFailures.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    const bool outbound = operation == Operation::ProtectRtp || operation == Operation::ProtectRtcp;
    int length = static_cast<int>(packet.size());
    // libsrtp2 appends the authentication tag in place, beyond the current data, so the vector
    // must grow first while length keeps the original size. A 1000-byte RTP packet under
    // AES-CM/HMAC-SHA1-80 comes back with length 1010, and the final resize drops the unused room.
    if (outbound) {
        packet.resize(packet.size() + SRTP_MAX_TRAILER_LEN);
    }
    srtp_err_status_t status = srtp_err_status_fail;
    {
        // Each libsrtp2 session changes its stream state on every packet and needs a lock; having
        // one per direction lets sending and receiving run side by side.
        std::lock_guard lock(outbound ? mOutboundMutex : mInboundMutex);
        switch (operation) {
        case Operation::ProtectRtp: status = srtp_protect(mOutbound, packet.data(), &length); break;
        case Operation::ProtectRtcp:
            status = srtp_protect_rtcp(mOutbound, packet.data(), &length);
            break;
        case Operation::UnprotectRtp:
            status = srtp_unprotect(mInbound, packet.data(), &length);
            break;
        case Operation::UnprotectRtcp:
            status = srtp_unprotect_rtcp(mInbound, packet.data(), &length);
            break;
        }
    }
    if (status != srtp_err_status_ok) {
        count(status);
        return false;
    }
    packet.resize(static_cast<std::size_t>(length));
    return true;
}

void SrtpSession::count(int status)
{
    // replay_fail means the packet index was already seen, replay_old that it lies behind the
    // replay window. Failures of protection arrive here too, not only those of unprotection.
    switch (status) {
    case srtp_err_status_auth_fail: mAuthenticationFailures.fetch_add(1, std::memory_order_relaxed); break;
    case srtp_err_status_replay_fail:
    case srtp_err_status_replay_old: mReplays.fetch_add(1, std::memory_order_relaxed); break;
    default: mOtherFailures.fetch_add(1, std::memory_order_relaxed); break;
    }
}

SrtpSession::Counters SrtpSession::counters() const
{
    // The three values are loaded one after another, so a failure counted in between may show in
    // one and not yet in another.
    return {mAuthenticationFailures.load(), mReplays.load(), mOtherFailures.load()};
}

}  // namespace rtc
