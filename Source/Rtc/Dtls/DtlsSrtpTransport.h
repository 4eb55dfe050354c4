#pragma once

#include "DtlsTransport.h"
#include "RetransmissionBuffer.h"
#include "SrtpSession.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace rtc {

// DTLS-SRTP over one ICE component (RFC 5764): the DTLS endpoint authenticates the peer
// and exports the SRTP keys; media then travels as SRTP and SRTCP on the same datagram
// path, and application data (SCTP) as DTLS records. Each received datagram is routed by
// its first bytes (RFC 7983); STUN and unknown datagrams are dropped here (ICE takes STUN
// before this layer sees it).
//
// Connected is reported only once the SRTP sessions hold the keys; a handshake that
// negotiates no SRTP profile, or keys that libsrtp2 refuses, fail the transport.
//
// Sent RTP is kept for about a second as it went out, and a generic NACK (RFC 4585
// 6.2.1) from the peer that names it is answered at once with the same datagrams (same
// SSRC and sequence number); the NACK is still handed on with the rest of its RTCP.
// Threads as for DtlsTransport: any thread, no lock held while a callback runs.
class DtlsSrtpTransport {
public:
    using State = DtlsTransport::State;

    struct Callbacks {
        std::function<void(std::vector<std::byte>)> sendDatagram;
        std::function<void(State)> stateChanged;
        std::function<void(std::vector<std::byte>)> rtpReceived;   // unprotected RTP
        std::function<void(std::vector<std::byte>)> rtcpReceived;  // unprotected RTCP
        std::function<void(std::vector<std::byte>)> applicationData;
    };

    struct Counters {
        std::uint64_t droppedBeforeKeys = 0;  // RTP/RTCP that arrived before the keys
        std::uint64_t droppedUnknown = 0;     // neither DTLS nor RTP/RTCP
        std::uint64_t retransmitted = 0;      // RTP packets sent again on a NACK
        SrtpSession::Counters srtp;
    };

    // Throws std::runtime_error when OpenSSL refuses the settings. The SRTP profile list
    // of the settings must not be empty.
    DtlsSrtpTransport(DtlsTransport::Settings settings, Callbacks callbacks,
                      RetransmissionBuffer::Limits retransmission = {});
    DtlsSrtpTransport(const DtlsSrtpTransport&) = delete;
    DtlsSrtpTransport& operator=(const DtlsSrtpTransport&) = delete;

    void start() { mDtls->start(); }
    void handleDatagram(std::span<const std::byte> datagram);
    void handleTimeout() { mDtls->handleTimeout(); }
    std::optional<std::chrono::milliseconds> nextTimeout() const { return mDtls->nextTimeout(); }
    void close() { mDtls->close(); }

    // Protect and send one packet; false when no keys are installed or protection fails.
    bool sendRtp(std::vector<std::byte> packet);
    bool sendRtcp(std::vector<std::byte> packet);
    bool sendApplicationData(std::span<const std::byte> data) { return mDtls->send(data); }

    State state() const;
    bool hasSrtpKeys() const;
    std::optional<SrtpProfile> srtpProfile() const { return mDtls->srtpProfile(); }
    std::string cipherSuite() const { return mDtls->cipherSuite(); }
    Counters counters() const;

private:
    void onDtlsState(State state);
    bool installKeys();
    std::shared_ptr<SrtpSession> session() const;
    bool protectAndSend(std::vector<std::byte> packet, bool rtcp);
    void receiveMedia(std::span<const std::byte> datagram, bool rtcp);
    void answerNacks(const std::vector<std::byte>& rtcp);

    Callbacks mCallbacks;
    RetransmissionBuffer mSent;
    std::unique_ptr<DtlsTransport> mDtls;
    mutable std::mutex mMutex;
    std::shared_ptr<SrtpSession> mSrtp;
    State mState = State::New;
    std::atomic<std::uint64_t> mDroppedBeforeKeys{0};
    std::atomic<std::uint64_t> mDroppedUnknown{0};
    std::atomic<std::uint64_t> mRetransmitted{0};
};

}  // namespace rtc
