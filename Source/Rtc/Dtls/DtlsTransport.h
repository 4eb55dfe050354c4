#pragma once

#include "Certificate.h"
#include "OpenSslHandles.h"
#include "SrtpSession.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace rtc {

// Keys exported from a finished DTLS-SRTP handshake (RFC 5764 section 4.2), already
// split into this side's and the peer's master key and salt.
struct SrtpKeys {
    SrtpProfile profile;
    SrtpKeyMaterial local;
    SrtpKeyMaterial remote;
};

// One DTLS 1.2 endpoint (RFC 6347) over datagrams, on OpenSSL with memory buffers:
// the owner hands it each received datagram and sends what it gives out. The peer is
// authenticated by the SHA-256 fingerprint from its SDP (RFC 8122): any certificate
// whose fingerprint differs fails the handshake on both sides with an alert.
//
// Threads: every method may be called from any thread; one internal lock guards the
// OpenSSL state and is never held while a callback runs, so a callback may call back
// into the transport (SCTP does, from the thread that delivered a datagram).
// Timers: the owner's loop calls handleTimeout() once nextTimeout() has elapsed after
// any call; retransmission and the handshake give-up both run from there.
class DtlsTransport {
public:
    enum class Role { Client, Server };
    enum class State { New, Connecting, Connected, Closed, Failed };

    struct Settings {
        Role role = Role::Client;
        std::shared_ptr<const Certificate> certificate;  // the process's when empty
        std::string remoteFingerprint;                    // "AB:01:..." from the SDP
        // use_srtp profiles in order of preference; empty offers no use_srtp.
        std::vector<SrtpProfile> srtpProfiles{SrtpProfile::AeadAes128Gcm,
                                              SrtpProfile::Aes128CmSha1_80};
        // Largest datagram; SCTP packets (at most 1160 bytes) plus a record's 37 bytes fit.
        std::size_t mtu = 1200;
        std::chrono::milliseconds handshakeTimeout{10000};
        // First retransmission wait, doubled up to 60 s (RFC 6347 section 4.2.4.1).
        std::chrono::milliseconds initialRetransmit{1000};
        std::function<std::chrono::steady_clock::time_point()> clock;  // steady clock when empty
    };

    struct Callbacks {
        std::function<void(std::vector<std::byte>)> sendDatagram;
        std::function<void(State)> stateChanged;
        std::function<void(std::vector<std::byte>)> applicationData;
    };

    // Throws std::runtime_error when OpenSSL refuses the settings.
    DtlsTransport(Settings settings, Callbacks callbacks);
    ~DtlsTransport();
    DtlsTransport(const DtlsTransport&) = delete;
    DtlsTransport& operator=(const DtlsTransport&) = delete;

    // Starts the handshake: the client sends its ClientHello; the server waits. A server
    // that receives a ClientHello before start() starts by itself.
    void start();
    void handleDatagram(std::span<const std::byte> datagram);
    void handleTimeout();
    // Time until handleTimeout() is due; empty when no timer runs.
    std::optional<std::chrono::milliseconds> nextTimeout() const;

    // Sends one application-data record; false unless connected and OpenSSL took it.
    bool send(std::span<const std::byte> data);
    // Sends close_notify once connected; the state becomes Closed.
    void close();

    State state() const;
    std::optional<SrtpProfile> srtpProfile() const;
    // OpenSSL's name of the negotiated cipher suite; empty before the handshake.
    std::string cipherSuite() const;
    // The exported SRTP keys, handed out once after Connected; empty otherwise.
    std::optional<SrtpKeys> takeSrtpKeys();

private:
    // What one call produced, handed out after the lock is released: datagrams first,
    // then state changes and received records in the order they happened.
    struct Events {
        std::vector<std::vector<std::byte>> datagrams;
        std::vector<std::variant<State, std::vector<std::byte>>> upcalls;
    };

    static int BioWrite(BIO* bio, const char* data, int length);
    static long BioControl(BIO* bio, int command, long number, void* pointer);
    static int BioCreate(BIO* bio);
    static int VerifyPeer(X509_STORE_CTX* store, void* argument);
    static unsigned int NextRetransmitWait(SSL* ssl, unsigned int previousMicroseconds);

    void configureContext();
    void configureSsl();
    std::chrono::steady_clock::time_point now() const;
    void startLocked();
    void continueHandshakeLocked();
    void completeHandshakeLocked();
    void readApplicationDataLocked();
    void setStateLocked(State state);
    void failLocked();
    Events takeEventsLocked();
    void emit(Events events);

    Settings mSettings;
    Callbacks mCallbacks;
    BioMethodPtr mBioMethod;
    SslContextPtr mContext;
    SslPtr mSsl;

    mutable std::mutex mMutex;
    State mState = State::New;
    std::chrono::steady_clock::time_point mDeadline;
    std::optional<SrtpProfile> mSrtpProfile;
    std::optional<SrtpKeys> mSrtpKeys;
    std::vector<std::vector<std::byte>> mOutbox;  // filled by BioWrite under mMutex
    Events mEvents;
};

}  // namespace rtc
