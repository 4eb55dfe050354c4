// One DTLS 1.2 endpoint on OpenSSL memory buffers, with fingerprint checks and key export.
#include "DtlsTransport.h"

#include <openssl/err.h>
#include <openssl/srtp.h>

#include <algorithm>
#include <stdexcept>

namespace rtc {

namespace {

// ECDHE with AEAD only; ECDSA and RSA authentication both, as peers use either.
// Each record then costs at most 13 + 8 + 16 = 37 bytes (AES-GCM).
constexpr const char* kCipherList =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:P-256";
// RFC 5764 section 4.2.
constexpr const char kExporterLabel[] = "EXTRACTOR-dtls_srtp";
// RFC 6347 section 4.2.4.1: the retransmission wait doubles up to 60 s.
constexpr unsigned int kMaxRetransmitMicroseconds = 60U * 1000U * 1000U;
// The largest DTLS 1.2 plaintext record (2^14 bytes) plus room for OpenSSL to report it.
constexpr std::size_t kReadBufferBytes = 16384 + 1024;

// A value other than AeadAes128Gcm yields the SHA1_80 name, so a new profile needs its own branch
// here and a case in ProfileFromId.
const char* ProfileName(SrtpProfile profile)
{
    return profile == SrtpProfile::AeadAes128Gcm ? "SRTP_AEAD_AES_128_GCM"
                                                 : "SRTP_AES128_CM_SHA1_80";
}

std::optional<SrtpProfile> ProfileFromId(unsigned long id)
{
    switch (id) {
    case SRTP_AEAD_AES_128_GCM: return SrtpProfile::AeadAes128Gcm;
    case SRTP_AES128_CM_SHA1_80: return SrtpProfile::Aes128CmSha1_80;
    default: return std::nullopt;
    }
}

std::vector<std::uint8_t> Concat(const unsigned char* key, std::size_t keyLength,
                                 const unsigned char* salt, std::size_t saltLength)
{
    std::vector<std::uint8_t> bytes(key, key + keyLength);
    bytes.insert(bytes.end(), salt, salt + saltLength);
    return bytes;
}

}  // namespace

// The context must be configured first, as the SSL object is created from it and inherits its
// options, certificate and verification callback.
DtlsTransport::DtlsTransport(Settings settings, Callbacks callbacks)
    : mSettings(std::move(settings)), mCallbacks(std::move(callbacks))
{
    InitOpenSsl();
    if (!mSettings.certificate) {
        mSettings.certificate = Certificate::ForProcess();
    }
    configureContext();
    configureSsl();
}

// Destruction sends no close_notify and reports no state; call close() first if the peer should be
// told.
DtlsTransport::~DtlsTransport() = default;

void DtlsTransport::configureContext()
{
    mContext.reset(SSL_CTX_new(DTLS_method()));
    if (!mContext) {
        throw std::runtime_error(TakeOpenSslError("SSL_CTX_new failed"));
    }
    SSL_CTX* context = mContext.get();
    // SSL_OP_NO_QUERY_MTU makes OpenSSL use the value given to SSL_set_mtu instead of asking the
    // BIO, which here has no socket to query.
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);
    SSL_CTX_set_read_ahead(context, 1);
    // Peers present self-signed certificates; VerifyPeer checks the SDP fingerprint instead
    // of a chain. A peer without a certificate fails.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // This callback replaces OpenSSL's whole chain verification, so its return value alone decides
    // whether the peer's certificate is accepted.
    SSL_CTX_set_cert_verify_callback(context, &DtlsTransport::VerifyPeer, nullptr);
    bool ok = SSL_CTX_set_min_proto_version(context, DTLS1_2_VERSION) == 1 &&
              SSL_CTX_set_max_proto_version(context, DTLS1_2_VERSION) == 1 &&
              SSL_CTX_set_cipher_list(context, kCipherList) == 1 &&
              SSL_CTX_set1_groups_list(context, kGroups) == 1 &&
              SSL_CTX_use_certificate(context, mSettings.certificate->x509()) == 1 &&
              SSL_CTX_use_PrivateKey(context, mSettings.certificate->key()) == 1 &&
              SSL_CTX_check_private_key(context) == 1;
    // Without profiles the use_srtp extension is not offered, and completeHandshakeLocked exports
    // no keys: the endpoint then carries application data only.
    if (ok && !mSettings.srtpProfiles.empty()) {
        std::string profiles;
        for (SrtpProfile profile : mSettings.srtpProfiles) {
            profiles += profiles.empty() ? "" : ":";
            profiles += ProfileName(profile);
        }
        ok = SSL_CTX_set_tlsext_use_srtp(context, profiles.c_str()) == 0;  // 0 is success
    }
    if (!ok) {
        throw std::runtime_error(TakeOpenSslError("DTLS context setup failed"));
    }
}

void DtlsTransport::configureSsl()
{
    // Incoming datagrams go through an ordinary memory BIO. Outgoing ones need this custom BIO
    // because a memory BIO would join successive writes and lose the datagram boundaries. The
    // method table must outlive the BIO that uses it, and so mSsl.
    mBioMethod.reset(BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "rtc datagram"));
    if (!mBioMethod || BIO_meth_set_write(mBioMethod.get(), &DtlsTransport::BioWrite) != 1 ||
        BIO_meth_set_ctrl(mBioMethod.get(), &DtlsTransport::BioControl) != 1 ||
        BIO_meth_set_create(mBioMethod.get(), &DtlsTransport::BioCreate) != 1) {
        throw std::runtime_error(TakeOpenSslError("BIO method setup failed"));
    }
    mSsl.reset(SSL_new(mContext.get()));
    BIO* readBio = BIO_new(BIO_s_mem());
    BIO* writeBio = BIO_new(mBioMethod.get());
    if (!mSsl || readBio == nullptr || writeBio == nullptr) {
        // Until SSL_set_bio takes ownership, both BIOs have to be freed by hand. BIO_free accepts
        // null, so it does not matter which allocation failed.
        BIO_free(readBio);
        BIO_free(writeBio);
        throw std::runtime_error(TakeOpenSslError("DTLS session setup failed"));
    }
    // An empty read buffer means "wait for the next datagram", not end of stream.
    BIO_set_mem_eof_return(readBio, -1);
    // The BIO and the SSL object both keep a raw pointer to this transport for the static
    // callbacks, so the object must stay at the same address for as long as mSsl exists.
    BIO_set_data(writeBio, this);
    SSL_set_bio(mSsl.get(), readBio, writeBio);
    SSL_set_app_data(mSsl.get(), this);
    SSL_set_mtu(mSsl.get(), static_cast<long>(mSettings.mtu));
    DTLS_set_timer_cb(mSsl.get(), &DtlsTransport::NextRetransmitWait);
    if (mSettings.role == Role::Client) {
        SSL_set_connect_state(mSsl.get());
    } else {
        SSL_set_accept_state(mSsl.get());
    }
}

int DtlsTransport::BioCreate(BIO* bio)
{
    // BIO_write refuses a BIO that is not marked as initialised, and a custom BIO has to do that
    // itself.
    BIO_set_init(bio, 1);
    return 1;
}

// OpenSSL writes one record (or one flight packet) per call; each becomes a datagram.
int DtlsTransport::BioWrite(BIO* bio, const char* data, int length)
{
    auto* self = static_cast<DtlsTransport*>(BIO_get_data(bio));
    // Runs inside OpenSSL calls made with mMutex held, so it only queues the bytes in mOutbox;
    // emit sends them after the lock is released.
    if (self == nullptr || length < 0) {
        return -1;
    }
    const auto* bytes = reinterpret_cast<const std::byte*>(data);
    self->mOutbox.emplace_back(bytes, bytes + length);
    return length;
}

long DtlsTransport::BioControl(BIO* /*bio*/, int command, long /*number*/, void* /*pointer*/)
{
    switch (command) {
    // The handshake flushes after writing a flight and does not go on unless this returns a
    // positive value. Nothing is buffered here, so there is nothing to do.
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING:
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD: return 0;
    default: return 0;
    }
}

int DtlsTransport::VerifyPeer(X509_STORE_CTX* store, void* /*argument*/)
{
    // OpenSSL passes only the store context. The SSL object is found through its ex data, and the
    // transport through the SSL's app data set in configureSsl.
    auto* ssl = static_cast<SSL*>(
        X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = ssl != nullptr ? static_cast<DtlsTransport*>(SSL_get_app_data(ssl)) : nullptr;
    X509* certificate = X509_STORE_CTX_get0_cert(store);
    // An empty remoteFingerprint matches no certificate, so a handshake started without one is
    // refused.
    if (self == nullptr || certificate == nullptr ||
        !SameFingerprint(Sha256Fingerprint(certificate), self->mSettings.remoteFingerprint)) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
        return 0;
    }
    return 1;
}

// OpenSSL passes 0 for the first wait and the previous wait after that. A 50 ms start gives 50,
// 100, 200 ms and so on.
unsigned int DtlsTransport::NextRetransmitWait(SSL* ssl, unsigned int previousMicroseconds)
{
    if (previousMicroseconds == 0) {
        const auto* self = static_cast<const DtlsTransport*>(SSL_get_app_data(ssl));
        const auto initial =
            std::chrono::duration_cast<std::chrono::microseconds>(self->mSettings.initialRetransmit);
        // The lower bound of 1 matters because a wait of 0 would come back as "first wait" on the
        // next call.
        return static_cast<unsigned int>(
            std::clamp<long long>(initial.count(), 1, kMaxRetransmitMicroseconds));
    }
    // Comparing with half the limit before doubling keeps the result within it: 29 s becomes 58 s,
    // while 30 s or more becomes 60 s.
    return previousMicroseconds >= kMaxRetransmitMicroseconds / 2 ? kMaxRetransmitMicroseconds
                                                                  : previousMicroseconds * 2;
}

std::chrono::steady_clock::time_point DtlsTransport::now() const
{
    return mSettings.clock ? mSettings.clock() : std::chrono::steady_clock::now();
}

// The public calls that drive the session share one pattern: change state and collect output under
// mMutex, take the events, then emit them unlocked. A second start() does nothing.
void DtlsTransport::start()
{
    Events events;
    {
        std::lock_guard lock(mMutex);
        if (mState != State::New) {
            return;
        }
        startLocked();
        events = takeEventsLocked();
    }
    emit(std::move(events));
}

void DtlsTransport::startLocked()
{
    mDeadline = now() + mSettings.handshakeTimeout;
    setStateLocked(State::Connecting);
    // A client sends its first flight at once. A server only starts the handshake deadline and
    // waits for the peer's first datagram.
    if (mSettings.role == Role::Client) {
        continueHandshakeLocked();
    }
}

void DtlsTransport::handleDatagram(std::span<const std::byte> datagram)
{
    Events events;
    {
        std::lock_guard lock(mMutex);
        // A server need not be started explicitly: its first datagram starts it. A client in state
        // New ignores datagrams.
        if (mState == State::New && mSettings.role == Role::Server) {
            startLocked();
        }
        if (mState != State::Connecting && mState != State::Connected) {
            return;
        }
        if (datagram.empty() ||
            BIO_write(SSL_get_rbio(mSsl.get()), datagram.data(), static_cast<int>(datagram.size())) <= 0) {
            return;
        }
        if (mState == State::Connecting) {
            continueHandshakeLocked();
        }
        // Not an else branch: the datagram that completes the handshake may also carry application
        // data, which must be read now rather than when the next datagram arrives.
        if (mState == State::Connected) {
            readApplicationDataLocked();
        }
        // Whatever a failed or closed session left unread belongs to no one.
        if (mState != State::Connecting && mState != State::Connected) {
            (void)BIO_reset(SSL_get_rbio(mSsl.get()));
        }
        events = takeEventsLocked();
    }
    emit(std::move(events));
}

void DtlsTransport::continueHandshakeLocked()
{
    // SSL_get_error also looks at the thread's error queue, so an old entry left by another call
    // could turn a plain "want read" into a fatal error.
    ERR_clear_error();
    const int result = SSL_do_handshake(mSsl.get());
    if (result == 1) {
        completeHandshakeLocked();
        return;
    }
    const int error = SSL_get_error(mSsl.get(), result);
    // Wanting more input is the normal result between flights. On a real failure, an alert that
    // OpenSSL has written is already in mOutbox and still goes out with the Failed event.
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        failLocked();
    }
}

void DtlsTransport::completeHandshakeLocked()
{
    // VerifyPeer already checked the fingerprint; a session without a peer certificate
    // (which SSL_VERIFY_FAIL_IF_NO_PEER_CERT refuses) must never count as authenticated.
    X509* peer = SSL_get0_peer_certificate(mSsl.get());
    if (peer == nullptr ||
        !SameFingerprint(Sha256Fingerprint(peer), mSettings.remoteFingerprint)) {
        failLocked();
        return;
    }
    if (!mSettings.srtpProfiles.empty()) {
        const SRTP_PROTECTION_PROFILE* selected = SSL_get_selected_srtp_profile(mSsl.get());
        const std::optional<SrtpProfile> profile =
            selected != nullptr ? ProfileFromId(selected->id) : std::nullopt;
        // The peer may finish the handshake without agreeing on an SRTP profile. As media was
        // asked for, that counts as a failure.
        if (!profile) {
            failLocked();
            return;
        }
        const SrtpKeySizes sizes = KeySizesOf(*profile);
        // Layout: client key, server key, client salt, server salt.
        std::vector<unsigned char> material(2 * (sizes.key + sizes.salt));
        // The label is passed without its terminating zero, and the last three arguments say that
        // no context is used. Both ends must do the same to derive equal keys.
        if (SSL_export_keying_material(mSsl.get(), material.data(), material.size(), kExporterLabel,
                                       sizeof(kExporterLabel) - 1, nullptr, 0, 0) != 1) {
            ERR_clear_error();
            failLocked();
            return;
        }
        // With a 16-byte key and a 12-byte salt the block is 56 bytes: client key at 0, server key
        // at 16, client salt at 32, server salt at 44.
        const unsigned char* clientKey = material.data();
        const unsigned char* serverKey = clientKey + sizes.key;
        const unsigned char* clientSalt = serverKey + sizes.key;
        const unsigned char* serverSalt = clientSalt + sizes.salt;
        SrtpKeyMaterial client(Concat(clientKey, sizes.key, clientSalt, sizes.salt));
        SrtpKeyMaterial server(Concat(serverKey, sizes.key, serverSalt, sizes.salt));
        OPENSSL_cleanse(material.data(), material.size());
        const bool isClient = mSettings.role == Role::Client;
        // Our own sending keys come first and the peer's second, so the two ends store the pair in
        // opposite order. Each object is moved from exactly once, whichever role applies.
        mSrtpKeys = SrtpKeys{*profile, isClient ? std::move(client) : std::move(server),
                             isClient ? std::move(server) : std::move(client)};
        mSrtpProfile = profile;
    }
    setStateLocked(State::Connected);
}

void DtlsTransport::readApplicationDataLocked()
{
    // One SSL_read returns data from a single record, and the buffer holds the largest one, so
    // each record becomes exactly one upcall and message boundaries survive.
    std::vector<std::byte> buffer(kReadBufferBytes);
    // Reads until OpenSSL wants more input, since one datagram can hold several records. Messages
    // queued before a close_notify stay ahead of the Closed event.
    for (;;) {
        ERR_clear_error();
        const int result = SSL_read(mSsl.get(), buffer.data(), static_cast<int>(buffer.size()));
        if (result > 0) {
            mEvents.upcalls.emplace_back(std::vector<std::byte>(buffer.begin(), buffer.begin() + result));
            continue;
        }
        const int error = SSL_get_error(mSsl.get(), result);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            return;
        }
        // close_notify, or a fatal alert from the peer: the session is over.
        ERR_clear_error();
        setStateLocked(State::Closed);
        return;
    }
}

void DtlsTransport::handleTimeout()
{
    Events events;
    {
        std::lock_guard lock(mMutex);
        if (mState != State::Connecting) {
            return;
        }
        // The overall deadline is checked first, so an expired handshake fails instead of sending
        // another flight. DTLSv1_handle_timeout does nothing when its timer is not yet due, so an
        // early call is harmless.
        if (now() >= mDeadline) {
            failLocked();
        } else if (DTLSv1_handle_timeout(mSsl.get()) < 0) {
            // OpenSSL gives up after too many retransmissions without an answer.
            ERR_clear_error();
            failLocked();
        }
        events = takeEventsLocked();
    }
    emit(std::move(events));
}

std::optional<std::chrono::milliseconds> DtlsTransport::nextTimeout() const
{
    std::lock_guard lock(mMutex);
    if (mState != State::Connecting) {
        return std::nullopt;
    }
    // The result is the nearer of the two timers: with 900 ms left to the deadline and 50 ms to
    // the next retransmission, it is 50 ms. If OpenSSL has no timer running, as on a server
    // awaiting its first datagram, the deadline alone counts.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(mDeadline - now());
    timeval retransmit{};
    if (DTLSv1_get_timeout(mSsl.get(), &retransmit) == 1) {
        const auto untilRetransmit =
            std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::seconds(retransmit.tv_sec) + std::chrono::microseconds(retransmit.tv_usec));
        wait = std::min(wait, untilRetransmit);
    }
    // A timer that is already overdue gives 0, meaning handleTimeout should be called now.
    return std::max(wait, std::chrono::milliseconds(0));
}

bool DtlsTransport::send(std::span<const std::byte> data)
{
    Events events;
    bool sent = false;
    {
        std::lock_guard lock(mMutex);
        // Empty data and anything above 16384 bytes, the largest plaintext record, is refused
        // before OpenSSL sees it. Each accepted call becomes one record.
        if (mState != State::Connected || data.empty() ||
            data.size() > static_cast<std::size_t>(SSL3_RT_MAX_PLAIN_LENGTH)) {
            return false;
        }
        ERR_clear_error();
        const int result = SSL_write(mSsl.get(), data.data(), static_cast<int>(data.size()));
        // True means the record was written and handed to the datagram callback, not that the peer
        // received it.
        sent = result == static_cast<int>(data.size());
        if (!sent) {
            ERR_clear_error();
        }
        events = takeEventsLocked();
    }
    emit(std::move(events));
    return sent;
}

void DtlsTransport::close()
{
    Events events;
    {
        std::lock_guard lock(mMutex);
        if (mState == State::Closed || mState == State::Failed) {
            return;
        }
        // Only an established session has a close_notify to send. SSL_shutdown is called once and
        // the peer's reply is not awaited; emit sends the alert before reporting Closed.
        if (mState == State::Connected) {
            ERR_clear_error();
            (void)SSL_shutdown(mSsl.get());
            ERR_clear_error();
        }
        setStateLocked(State::Closed);
        events = takeEventsLocked();
    }
    emit(std::move(events));
}

DtlsTransport::State DtlsTransport::state() const
{
    std::lock_guard lock(mMutex);
    return mState;
}

std::optional<SrtpProfile> DtlsTransport::srtpProfile() const
{
    std::lock_guard lock(mMutex);
    // The profile stays readable after Closed, but failLocked clears it.
    return mSrtpProfile;
}

std::string DtlsTransport::cipherSuite() const
{
    std::lock_guard lock(mMutex);
    const SSL_CIPHER* cipher = mState == State::Connected ? SSL_get_current_cipher(mSsl.get()) : nullptr;
    return cipher != nullptr ? SSL_CIPHER_get_name(cipher) : "";
}

std::optional<SrtpKeys> DtlsTransport::takeSrtpKeys()
{
    std::lock_guard lock(mMutex);
    std::optional<SrtpKeys> keys = std::move(mSrtpKeys);
    // Moving from an optional leaves it engaged, so without the reset a second call would return a
    // moved-from key set instead of nothing.
    mSrtpKeys.reset();
    return keys;
}

void DtlsTransport::setStateLocked(State state)
{
    if (mState == state) {
        return;
    }
    mState = state;
    // Only queues the report. State changes and received messages share one list, so the owner
    // sees them in the order they happened.
    mEvents.upcalls.emplace_back(state);
}

void DtlsTransport::failLocked()
{
    // Keys that were exported but not yet taken are dropped, so takeSrtpKeys returns nothing after
    // a failure.
    mSrtpKeys.reset();
    mSrtpProfile.reset();
    setStateLocked(State::Failed);
}

DtlsTransport::Events DtlsTransport::takeEventsLocked()
{
    Events events = std::move(mEvents);
    // A moved-from container has no guaranteed content, so both queues are emptied explicitly;
    // otherwise an event could be emitted twice.
    mEvents = Events{};
    events.datagrams = std::move(mOutbox);
    mOutbox.clear();
    return events;
}

// Must run without mMutex, because callbacks call back into this object: DtlsSrtpTransport takes
// the keys during the Connected report. Datagrams go out first, then the upcalls in order, so
// Connected is handled before data that arrived with it.
void DtlsTransport::emit(Events events)
{
    for (auto& datagram : events.datagrams) {
        if (mCallbacks.sendDatagram) {
            mCallbacks.sendDatagram(std::move(datagram));
        }
    }
    for (auto& upcall : events.upcalls) {
        if (auto* state = std::get_if<State>(&upcall)) {
            if (mCallbacks.stateChanged) {
                mCallbacks.stateChanged(*state);
            }
        } else if (mCallbacks.applicationData) {
            mCallbacks.applicationData(std::move(std::get<std::vector<std::byte>>(upcall)));
        }
    }
}

}  // namespace rtc
