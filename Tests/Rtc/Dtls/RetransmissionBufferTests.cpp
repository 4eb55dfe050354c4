// What the sender keeps for NACKs, for how long, and how much one NACK can make it resend.
#include <gtest/gtest.h>

#include "Rtc/Dtls/RetransmissionBuffer.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::byte>;
using Sequences = std::vector<uint16_t>;

// Checks what RetransmissionBuffer keeps and hands back, using made-up datagrams and explicit time
// points counted from this one, so no test waits. Datagram writes the sequence number and SSRC
// where the buffer looks for them, and SequencesOf reads the numbers back from an answer, so whole
// answers compare as short lists. The tests store first and then ask with an SSRC, the wanted
// numbers and a time.
const RetransmissionBuffer::Clock::time_point kStart{std::chrono::seconds(10)};

// An SRTP-protected RTP datagram as far as the buffer reads it: the clear header, then
// `size` - 12 bytes standing for the encrypted payload and tag.
Bytes Datagram(uint16_t sequence, uint32_t ssrc = 0x0A0B0C0D, std::size_t size = 100) {
    Bytes datagram(size, std::byte{0x5A});
    datagram[0] = std::byte{0x80};
    datagram[1] = std::byte{96};
    datagram[2] = static_cast<std::byte>(sequence >> 8);
    datagram[3] = static_cast<std::byte>(sequence);
    // The SSRC fills bytes 8 to 11, high byte first: shifts of 24, 16, 8 and 0 turn 0x0A0B0C0D
    // into 0A, 0B, 0C, 0D. `size` must therefore be at least 12.
    for (int i = 0; i < 4; ++i) datagram[8 + i] = static_cast<std::byte>(ssrc >> (24 - 8 * i));
    return datagram;
}

Sequences SequencesOf(const std::vector<RetransmissionBuffer::Datagram>& datagrams) {
    Sequences sequences;
    for (const auto& d : datagrams)
        sequences.push_back(static_cast<uint16_t>((std::to_integer<unsigned>((*d)[2]) << 8) |
                                                  std::to_integer<unsigned>((*d)[3])));
    return sequences;
}

TEST(RetransmissionBuffer, HandsBackTheSameBytesOfTheNamedPacketsOfThatSource) {
    RetransmissionBuffer buffer;
    // The 16-bit counter wraps, so this stores 65534, 65535, 0, 1 and 2. In the request below, 7
    // was not stored and the second 1 is a repeat, which leaves 1 and 65535.
    for (uint16_t s = 65534; s != 3; ++s) buffer.store(Datagram(s), kStart);
    buffer.store(Datagram(1, 0x99), kStart);  // another source, same number

    const auto found = buffer.take(0x0A0B0C0D, Sequences{1, 65535, 7, 1}, kStart + 10ms);
    ASSERT_EQ(SequencesOf(found), (Sequences{1, 65535})) << "held ones, each once, in the order asked";
    EXPECT_EQ(*found[0], Datagram(1));
    EXPECT_TRUE(buffer.take(0x0B, Sequences{1}, kStart).empty());
}

struct LimitCase {
    const char* name;
    RetransmissionBuffer::Limits limits;
    int stored;  // sequence numbers 0 .. stored - 1, each 100 bytes, all at kStart
    std::chrono::milliseconds askedAfter;
    int asks;  // the same request, this many times
    Sequences lastAnswer;
};

RetransmissionBuffer::Limits With(std::size_t packets, std::size_t bytes, std::chrono::milliseconds age,
                                  unsigned resends, std::size_t perRequest) {
    return RetransmissionBuffer::Limits{packets, bytes, age, resends, perRequest};
}

TEST(RetransmissionBuffer, LimitsTable) {
    // With 100-byte datagrams, a limit of 250 bytes holds two, so 3 and 4 remain. The age limit is
    // exclusive: at 999 ms a packet is held, at 1000 ms it is gone. With two resends allowed, the
    // third ask gets nothing.
    const LimitCase cases[] = {
        {"packets: the oldest go", With(3, 1 << 20, 1000ms, 4, 256), 5, 0ms, 1, {2, 3, 4}},
        {"bytes: the oldest go", With(100, 250, 1000ms, 4, 256), 5, 0ms, 1, {3, 4}},
        {"age: older than a second is gone", With(100, 1 << 20, 1000ms, 4, 256), 5, 1000ms, 1, {}},
        {"young enough is held", With(100, 1 << 20, 1000ms, 4, 256), 5, 999ms, 1, {0, 1, 2, 3, 4}},
        {"resent at most twice", With(100, 1 << 20, 1000ms, 2, 256), 5, 0ms, 3, {}},
        {"resent twice allowed", With(100, 1 << 20, 1000ms, 2, 256), 5, 0ms, 2, {0, 1, 2, 3, 4}},
        {"one request resends at most three", With(100, 1 << 20, 1000ms, 4, 3), 5, 0ms, 1, {0, 1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RetransmissionBuffer buffer(c.limits);
        for (int s = 0; s < c.stored; ++s) buffer.store(Datagram(static_cast<uint16_t>(s)), kStart);
        EXPECT_LE(buffer.packets(), c.limits.maxPackets);
        EXPECT_LE(buffer.bytes(), c.limits.maxBytes);
        Sequences all;
        for (int s = 0; s < c.stored; ++s) all.push_back(static_cast<uint16_t>(s));
        Sequences answer;
        // The asks share one point in time, so only the resend count changes between them; the
        // last answer alone is compared.
        for (int i = 0; i < c.asks; ++i)
            answer = SequencesOf(buffer.take(0x0A0B0C0D, all, kStart + c.askedAfter));
        EXPECT_EQ(answer, c.lastAnswer);
    }
}

TEST(RetransmissionBuffer, KeepsNothingTooShortForAnRtpHeader) {
    RetransmissionBuffer buffer;
    buffer.store(Bytes(11, std::byte{0x80}), kStart);
    EXPECT_EQ(buffer.packets(), 0u);
    EXPECT_EQ(buffer.bytes(), 0u);
}

}  // namespace
}  // namespace rtc
