#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

namespace rtc {

// The RTP datagrams sent in about the last second, as they went out (SRTP-protected), so
// that a generic NACK can be answered with the very same bytes: same SSRC and sequence
// number, no second encryption under the same packet index. The SSRC and sequence number
// are read from the datagram's header, which SRTP leaves in the clear.
//
// Everything is bounded: the packets and bytes held, their age, how often one packet is
// resent, and how many packets one request can make us send. Safe to call from several
// threads.
class RetransmissionBuffer {
public:
    using Clock = std::chrono::steady_clock;
    using Datagram = std::shared_ptr<const std::vector<std::byte>>;

    struct Limits {
        std::size_t maxPackets = 8192;
        std::size_t maxBytes = 8 * 1024 * 1024;
        std::chrono::milliseconds maxAge{1000};
        // A receiver asks again when a resend is lost too; beyond this it waits for a key frame.
        unsigned maxResends = 6;
        // Packets one request may have resent; the rest of a longer list is not answered.
        std::size_t maxPerRequest = 256;
    };

    RetransmissionBuffer();
    explicit RetransmissionBuffer(Limits limits);

    // Keeps a copy of one sent RTP datagram; one that is too short for an RTP header is not kept.
    void store(std::span<const std::byte> datagram, Clock::time_point now);
    // The held datagrams of ssrc that the sequence numbers name, in that order and each once,
    // that are younger than maxAge and have not yet been resent maxResends times; at most
    // maxPerRequest. Each one handed out counts as resent.
    std::vector<Datagram> take(uint32_t ssrc, std::span<const uint16_t> sequences, Clock::time_point now);

    std::size_t packets() const;
    std::size_t bytes() const;

private:
    struct Entry {
        uint64_t key = 0;
        Clock::time_point sent;
        Datagram datagram;
        unsigned resends = 0;
    };

    static uint64_t Key(uint32_t ssrc, uint16_t sequence) { return (uint64_t{ssrc} << 16) | sequence; }
    void dropOldest();
    void expire(Clock::time_point now);

    const Limits mLimits;
    mutable std::mutex mMutex;
    std::deque<Entry> mEntries;                       // send order
    uint64_t mFrontSerial = 0;                        // serial number of mEntries.front()
    std::unordered_map<uint64_t, uint64_t> mSerials;  // key -> serial of its newest entry
    std::size_t mBytes = 0;
};

}  // namespace rtc
