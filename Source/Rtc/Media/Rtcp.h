#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Rtc/Common.h"

// RTCP packets as this layer sends and reads them (RFC 3550 section 6, RFC 4585
// section 6.2.1 generic NACK and 6.3.1 PLI, RFC 5104 section 4.3.1 FIR). Every packet starts with
//   byte 0: V(2) P(1) count-or-FMT(5)   byte 1: PT   bytes 2-3: length in 32-bit words - 1
namespace rtc::rtcp {

constexpr uint8_t kSenderReport = 200;
constexpr uint8_t kReceiverReport = 201;
constexpr uint8_t kSourceDescription = 202;
constexpr uint8_t kTransportFeedback = 205;
constexpr uint8_t kPayloadSpecificFeedback = 206;
constexpr uint8_t kFmtNack = 1;
constexpr uint8_t kFmtPli = 1;
constexpr uint8_t kFmtFir = 4;
constexpr uint8_t kSdesCname = 1;

// One packet of a compound packet: the header fields and the bytes after the 4-byte
// header up to the end of the packet, padding removed.
struct PacketView {
    uint8_t count = 0;  // RC, SC or FMT
    uint8_t payloadType = 0;
    const std::byte* body = nullptr;
    std::size_t bodySize = 0;
};

// Splits a compound packet. Stops at the first header that is not version 2, whose
// length runs past the end, or whose padding does not fit; the packets before it stay.
std::vector<PacketView> SplitCompound(const std::byte* data, std::size_t size);

// True when the first packet's header looks like RTCP (RFC 5761 section 4: PT 192..223).
bool LooksLikeRtcp(const std::byte* data, std::size_t size);

struct SenderReport {
    uint32_t ssrc = 0;
    uint64_t ntpTimestamp = 0;  // 32.32 fixed point seconds since 1900
    uint32_t rtpTimestamp = 0;
    uint32_t packetCount = 0;
    uint32_t octetCount = 0;
};

struct ReportBlock {
    uint32_t ssrc = 0;
    uint8_t fractionLost = 0;
    int32_t cumulativeLost = 0;  // 24-bit signed on the wire
    uint32_t extendedHighestSequence = 0;
    uint32_t jitter = 0;
    uint32_t lastSenderReport = 0;
    uint32_t delaySinceLastSenderReport = 0;
};

struct ReceiverReport {
    uint32_t ssrc = 0;
    std::vector<ReportBlock> blocks;
};

struct Feedback {
    uint8_t format = 0;
    uint32_t senderSsrc = 0;
    uint32_t mediaSsrc = 0;
    // FIR: one (SSRC, command sequence number) per FCI entry.
    std::vector<std::pair<uint32_t, uint8_t>> firEntries;
};

// A generic NACK: the sequence numbers of RTP packets that did not arrive. On the wire each
// FCI entry names one packet (PID) and a bit mask of the 16 packets after it (BLP).
struct Nack {
    uint32_t senderSsrc = 0;
    uint32_t mediaSsrc = 0;
    std::vector<uint16_t> sequences;
};

// FCI entries one NACK carries at most: 12 + 4 * 256 bytes, within any path's MTU.
constexpr std::size_t kMaxNackEntries = 256;

binary BuildSenderReport(const SenderReport& report);
binary BuildReceiverReport(const ReceiverReport& report);
// SDES with one chunk holding only CNAME (at most 255 bytes; longer names are cut).
binary BuildSdesCname(uint32_t ssrc, const std::string& cname);
binary BuildPli(uint32_t senderSsrc, uint32_t mediaSsrc);
binary BuildFir(uint32_t senderSsrc, uint32_t targetSsrc, uint8_t commandSequence);
// Packs the sequence numbers (best in send order, so neighbours share an entry) into at
// most kMaxNackEntries entries; the numbers that do not fit are left out. Empty when no
// sequence number is given.
binary BuildNack(uint32_t senderSsrc, uint32_t mediaSsrc, const std::vector<uint16_t>& sequences);

std::optional<SenderReport> ParseSenderReport(const PacketView& packet);
std::optional<ReceiverReport> ParseReceiverReport(const PacketView& packet);
// (SSRC, CNAME) of every chunk that carries one.
std::optional<std::vector<std::pair<uint32_t, std::string>>> ParseSdes(const PacketView& packet);
std::optional<Feedback> ParsePayloadSpecificFeedback(const PacketView& packet);
// A generic NACK's sequence numbers in the order its entries name them (a peer may name
// one more than once); at most maxSequences of them, as a packet may name thousands.
std::optional<Nack> ParseNack(const PacketView& packet, std::size_t maxSequences);

// NTP time of a wall-clock instant: seconds since 1900-01-01 as 32.32 fixed point.
uint64_t ToNtpTimestamp(std::chrono::system_clock::time_point time);
// LSR of RFC 3550 6.4.1: the middle 32 bits of the NTP timestamp.
inline uint32_t MiddleNtpBits(uint64_t ntp) { return static_cast<uint32_t>(ntp >> 16); }
// DLSR of RFC 3550 6.4.1: the delay in units of 1/65536 s, saturated.
uint32_t DelayInNtpShortUnits(std::chrono::nanoseconds delay);

void AppendTo(binary& compound, const binary& packet);

}  // namespace rtc::rtcp
