#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace rtc {

// The STUN of a connected ICE pair once this layer reads the pair's socket itself: the
// consent checks it sends (RFC 7675: binding requests authenticated with the peer's
// credentials) and the peer's checks it answers (binding success responses, RFC 8445
// 7.3), on libnice's STUN library. Only messages that carry the right credentials count.
// Safe to call from several threads.
class ConsentStun {
public:
    struct Credentials {
        std::string localUfrag, localPwd, remoteUfrag, remotePwd;
    };

    enum class Result {
        NotStun,   // not a STUN message at all: media
        Answered,  // a valid answer to one of our checks
        Reply,     // a valid request of the peer; the reply is to be sent back to it
        Ignored,   // anything else (unauthenticated, unknown transaction, indication)
    };

    ConsentStun(Credentials credentials, bool controlling, uint32_t priority);
    ~ConsentStun();
    ConsentStun(const ConsentStun&) = delete;
    ConsentStun& operator=(const ConsentStun&) = delete;

    // A new check (a new transaction); the checks made before it stay answerable.
    std::vector<std::byte> newCheck();
    // The last check again, the same transaction.
    std::vector<std::byte> currentCheck() const;
    Result handle(std::span<const std::byte> datagram, const sockaddr* from, socklen_t fromLength,
                  std::vector<std::byte>* reply);

    // Whether a datagram looks like STUN (RFC 7983: first byte 0..3).
    static bool LooksLikeStun(std::span<const std::byte> datagram);

private:
    struct Agent;

    const Credentials mCredentials;
    const bool mControlling;
    const uint32_t mPriority;
    const uint64_t mTieBreaker;
    mutable std::mutex mMutex;
    std::unique_ptr<Agent> mAgent;
    std::vector<std::byte> mCurrent;
};

}  // namespace rtc
