// RTCP packets as this layer writes and reads them: SR, RR, SDES, NACK, PLI and FIR.
#include "Rtcp.h"

#include <algorithm>

#include "ByteOrder.h"

namespace rtc::rtcp {

namespace {

// Builds RTCP packets in fresh buffers and parses received ones through views. Each Build function
// gets its header from StartPacket and then writes fields at fixed offsets. For reading,
// SplitCompound comes first: it checks the lengths and strips the padding, and the Parse functions
// then rely on bodySize and return nullopt for another packet type or a body that is too short.
// The views point into the caller's buffer, which must outlive them. No state is kept between
// calls.
constexpr std::size_t kHeaderSize = 4;
constexpr std::size_t kReportBlockSize = 24;
constexpr std::size_t kSenderInfoSize = 24;  // SSRC + NTP + RTP timestamp + two counts
constexpr uint64_t kNtpUnixOffsetSeconds = 2208988800ull;  // 1900-01-01 to 1970-01-01

// bodySize must be a multiple of 4, because the length field counts whole 32-bit words less one: a
// PLI with 8 body bytes is 12 bytes long and gets the value 2.
binary StartPacket(uint8_t count, uint8_t payloadType, std::size_t bodySize) {
    binary packet(kHeaderSize + bodySize);
    // Version 2 with the padding bit clear; the mask keeps a large count from spilling into those
    // bits.
    packet[0] = static_cast<std::byte>(0x80 | (count & 0x1F));
    packet[1] = static_cast<std::byte>(payloadType);
    WriteU16(packet.data() + 2, static_cast<uint16_t>(packet.size() / 4 - 1));
    return packet;
}

void WriteReportBlock(std::byte* out, const ReportBlock& block) {
    WriteU32(out, block.ssrc);
    // Clamped before the mask below, which would otherwise turn a loss of 0x800000 into a negative
    // number for the reader.
    const int32_t lost = std::clamp<int32_t>(block.cumulativeLost, -0x800000, 0x7FFFFF);
    // The fraction fills the top byte and the loss the lower 24 bits in two's complement: -1 goes
    // out as 0xFFFFFF.
    WriteU32(out + 4, (static_cast<uint32_t>(block.fractionLost) << 24) | (static_cast<uint32_t>(lost) & 0xFFFFFF));
    WriteU32(out + 8, block.extendedHighestSequence);
    WriteU32(out + 12, block.jitter);
    WriteU32(out + 16, block.lastSenderReport);
    WriteU32(out + 20, block.delaySinceLastSenderReport);
}

// Reads 24 bytes without a check of its own; ParseReceiverReport compares the body size with the
// block count first.
ReportBlock ReadReportBlock(const std::byte* in) {
    ReportBlock block;
    block.ssrc = ReadU32(in);
    const uint32_t lossWord = ReadU32(in + 4);
    block.fractionLost = static_cast<uint8_t>(lossWord >> 24);
    uint32_t lost = lossWord & 0xFFFFFF;
    if (lost & 0x800000) lost |= 0xFF000000u;  // sign-extend the 24-bit field
    block.cumulativeLost = static_cast<int32_t>(lost);
    block.extendedHighestSequence = ReadU32(in + 8);
    block.jitter = ReadU32(in + 12);
    block.lastSenderReport = ReadU32(in + 16);
    block.delaySinceLastSenderReport = ReadU32(in + 20);
    return block;
}

}  // namespace

std::vector<PacketView> SplitCompound(const std::byte* data, std::size_t size) {
    std::vector<PacketView> packets;
    std::size_t offset = 0;
    // The subtraction cannot wrap, as offset only grows by lengths already found to fit in the
    // rest.
    while (size - offset >= kHeaderSize) {
        const std::byte* header = data + offset;
        const uint8_t first = ByteAt(header, 0);
        if ((first >> 6) != 2) break;
        // A length field of 0 still means 4 bytes, so each round moves forward; a field of 6 means
        // 28 bytes.
        const std::size_t length = (static_cast<std::size_t>(ReadU16(header + 2)) + 1) * 4;
        if (length > size - offset) break;
        std::size_t bodySize = length - kHeaderSize;
        if (first & 0x20) {
            // The last byte of the packet tells how many padding bytes there are, itself included,
            // so 0 is invalid. The count may not reach back into the header.
            const std::size_t padding = ByteAt(header, length - 1);
            if (padding == 0 || padding > bodySize) break;
            bodySize -= padding;
        }
        packets.push_back(PacketView{static_cast<uint8_t>(first & 0x1F), ByteAt(header, 1), header + kHeaderSize,
                                     bodySize});
        offset += length;
    }
    return packets;
}

// On an RTP packet the second byte is the marker bit plus the payload type, so this range also
// matches RTP with the marker set and payload types 64 to 95.
bool LooksLikeRtcp(const std::byte* data, std::size_t size) {
    if (size < kHeaderSize || (ByteAt(data, 0) >> 6) != 2) return false;
    const uint8_t payloadType = ByteAt(data, 1);
    return payloadType >= 192 && payloadType <= 223;
}

binary BuildSenderReport(const SenderReport& report) {
    // The count is 0 because only the sender information follows, with no report blocks.
    binary packet = StartPacket(0, kSenderReport, kSenderInfoSize);
    std::byte* body = packet.data() + kHeaderSize;
    WriteU32(body, report.ssrc);
    WriteU32(body + 4, static_cast<uint32_t>(report.ntpTimestamp >> 32));
    WriteU32(body + 8, static_cast<uint32_t>(report.ntpTimestamp));
    WriteU32(body + 12, report.rtpTimestamp);
    WriteU32(body + 16, report.packetCount);
    WriteU32(body + 20, report.octetCount);
    return packet;
}

binary BuildReceiverReport(const ReceiverReport& report) {
    // The 5-bit count field holds at most 31; blocks beyond that are left out of the report.
    const std::size_t count = std::min<std::size_t>(report.blocks.size(), 31);
    binary packet = StartPacket(static_cast<uint8_t>(count), kReceiverReport, 4 + count * kReportBlockSize);
    std::byte* body = packet.data() + kHeaderSize;
    WriteU32(body, report.ssrc);
    for (std::size_t i = 0; i < count; ++i) WriteReportBlock(body + 4 + i * kReportBlockSize, report.blocks[i]);
    return packet;
}

binary BuildSdesCname(uint32_t ssrc, const std::string& cname) {
    const std::size_t nameSize = std::min<std::size_t>(cname.size(), 255);
    // SSRC, item type and length, the name, then at least one zero byte (end of the
    // item list) and more up to the next 32-bit boundary.
    const std::size_t chunkSize = (4 + 2 + nameSize + 1 + 3) / 4 * 4;
    // A 16-byte name needs 4 + 2 + 16 + 1 = 23 bytes, rounded up to 24. The end byte and the
    // padding are not written below; they are the zeros the buffer starts with.
    binary packet = StartPacket(1, kSourceDescription, chunkSize);
    std::byte* body = packet.data() + kHeaderSize;
    WriteU32(body, ssrc);
    body[4] = static_cast<std::byte>(kSdesCname);
    body[5] = static_cast<std::byte>(nameSize);
    std::transform(cname.begin(), cname.begin() + static_cast<std::ptrdiff_t>(nameSize), body + 6,
                   [](char c) { return static_cast<std::byte>(c); });
    return packet;
}

binary BuildPli(uint32_t senderSsrc, uint32_t mediaSsrc) {
    binary packet = StartPacket(kFmtPli, kPayloadSpecificFeedback, 8);
    WriteU32(packet.data() + 4, senderSsrc);
    WriteU32(packet.data() + 8, mediaSsrc);
    return packet;
}

binary BuildFir(uint32_t senderSsrc, uint32_t targetSsrc, uint8_t commandSequence) {
    // RFC 5104 4.3.1.2: the media source field is 0; the target is named in the FCI.
    binary packet = StartPacket(kFmtFir, kPayloadSpecificFeedback, 16);
    WriteU32(packet.data() + 4, senderSsrc);
    WriteU32(packet.data() + 8, 0);
    WriteU32(packet.data() + 12, targetSsrc);
    // The three bytes after the command sequence number are reserved and stay zero.
    packet[16] = static_cast<std::byte>(commandSequence);
    return packet;
}

// Puts each number into the first entry whose PID equals it or lies 1 to 16 before it, and opens a
// new entry otherwise. For 100, 102, 116, 117 the first entry has PID 100 with mask bits 1 and 15
// (0x8002), and 117, at offset 17, starts a second one.
binary BuildNack(uint32_t senderSsrc, uint32_t mediaSsrc, const std::vector<uint16_t>& sequences) {
    std::vector<std::pair<uint16_t, uint16_t>> entries;  // PID, BLP
    for (const uint16_t sequence : sequences) {
        bool placed = false;
        for (auto& [pid, mask] : entries) {
            // The cast keeps the distance modulo 65536, so 1 is 2 after 65535. A number just
            // before a PID gets a huge offset and needs its own entry.
            const uint16_t offset = static_cast<uint16_t>(sequence - pid);
            if (offset == 0) {
                placed = true;
            } else if (offset <= 16) {
                mask = static_cast<uint16_t>(mask | (1u << (offset - 1)));
                placed = true;
            }
            if (placed) break;
        }
        // When the entries are used up, later numbers that fit an existing mask are still taken.
        if (!placed && entries.size() < kMaxNackEntries) entries.emplace_back(sequence, 0);
    }
    if (entries.empty()) return {};
    binary packet = StartPacket(kFmtNack, kTransportFeedback, 8 + 4 * entries.size());
    WriteU32(packet.data() + 4, senderSsrc);
    WriteU32(packet.data() + 8, mediaSsrc);
    std::byte* fci = packet.data() + 12;
    for (const auto& [pid, mask] : entries) {
        WriteU16(fci, pid);
        WriteU16(fci + 2, mask);
        fci += 4;
    }
    return packet;
}

std::optional<SenderReport> ParseSenderReport(const PacketView& packet) {
    // A longer body is accepted: report blocks may follow the sender information, and they are not
    // read.
    if (packet.payloadType != kSenderReport || packet.bodySize < kSenderInfoSize) return std::nullopt;
    SenderReport report;
    report.ssrc = ReadU32(packet.body);
    report.ntpTimestamp = (static_cast<uint64_t>(ReadU32(packet.body + 4)) << 32) | ReadU32(packet.body + 8);
    report.rtpTimestamp = ReadU32(packet.body + 12);
    report.packetCount = ReadU32(packet.body + 16);
    report.octetCount = ReadU32(packet.body + 20);
    return report;
}

std::optional<ReceiverReport> ParseReceiverReport(const PacketView& packet) {
    // Bytes after the last block are ignored, as a report may carry profile extensions there.
    if (packet.payloadType != kReceiverReport || packet.bodySize < 4 + packet.count * kReportBlockSize)
        return std::nullopt;
    ReceiverReport report;
    report.ssrc = ReadU32(packet.body);
    for (std::size_t i = 0; i < packet.count; ++i)
        report.blocks.push_back(ReadReportBlock(packet.body + 4 + i * kReportBlockSize));
    return report;
}

// One malformed chunk rejects the whole packet, including names already collected from earlier
// chunks.
std::optional<std::vector<std::pair<uint32_t, std::string>>> ParseSdes(const PacketView& packet) {
    if (packet.payloadType != kSourceDescription) return std::nullopt;
    std::vector<std::pair<uint32_t, std::string>> names;
    std::size_t offset = 0;
    for (unsigned chunk = 0; chunk < packet.count; ++chunk) {
        if (packet.bodySize - offset < 4) return std::nullopt;
        const uint32_t ssrc = ReadU32(packet.body + offset);
        offset += 4;
        while (true) {
            // The item list must end with a zero byte inside the body; running out of bytes first
            // is an error.
            if (offset >= packet.bodySize) return std::nullopt;
            const uint8_t type = ByteAt(packet.body, offset);
            if (type == 0) break;
            if (packet.bodySize - offset < 2) return std::nullopt;
            const std::size_t length = ByteAt(packet.body, offset + 1);
            if (packet.bodySize - offset - 2 < length) return std::nullopt;
            if (type == kSdesCname) {
                const auto* text = reinterpret_cast<const char*>(packet.body + offset + 2);
                names.emplace_back(ssrc, std::string(text, length));
            }
            offset += 2 + length;
        }
        // Here offset is at the end byte, so this moves to the next boundary strictly after it: 23
        // becomes 24, and 24 becomes 28.
        offset = (offset + 4) / 4 * 4;  // past the end byte and the padding to 32 bits
        // Rounding may step past the body after the last chunk, which is harmless. With another
        // chunk to come it is an error, and bodySize - offset above would wrap.
        if (offset > packet.bodySize && chunk + 1 < packet.count) return std::nullopt;
    }
    return names;
}

std::optional<Feedback> ParsePayloadSpecificFeedback(const PacketView& packet) {
    if (packet.payloadType != kPayloadSpecificFeedback || packet.bodySize < 8) return std::nullopt;
    Feedback feedback;
    feedback.format = packet.count;
    feedback.senderSsrc = ReadU32(packet.body);
    feedback.mediaSsrc = ReadU32(packet.body + 4);
    if (feedback.format == kFmtFir) {
        // The 8-byte minimum checked above keeps the subtraction from wrapping. A trailing piece
        // shorter than one entry is ignored.
        for (std::size_t offset = 8; packet.bodySize - offset >= 8; offset += 8)
            feedback.firEntries.emplace_back(ReadU32(packet.body + offset), ByteAt(packet.body, offset + 4));
    }
    return feedback;
}

std::optional<Nack> ParseNack(const PacketView& packet, std::size_t maxSequences) {
    if (packet.payloadType != kTransportFeedback || packet.count != kFmtNack || packet.bodySize < 12)
        return std::nullopt;
    Nack nack;
    nack.senderSsrc = ReadU32(packet.body);
    nack.mediaSsrc = ReadU32(packet.body + 4);
    // The limit is checked here as well as in the loop, because a single entry can name 17 packets
    // and reach it halfway.
    auto add = [&](uint16_t sequence) {
        if (nack.sequences.size() < maxSequences) nack.sequences.push_back(sequence);
    };
    for (std::size_t offset = 8; packet.bodySize - offset >= 4 && nack.sequences.size() < maxSequences;
         offset += 4) {
        const uint16_t pid = ReadU16(packet.body + offset);
        const uint16_t mask = ReadU16(packet.body + offset + 2);
        add(pid);
        // Bit 0 stands for the packet right after the PID; the cast wraps, so PID 65535 with bit 0
        // names 0.
        for (unsigned bit = 0; bit < 16; ++bit)
            if (mask & (1u << bit)) add(static_cast<uint16_t>(pid + bit + 1));
    }
    return nack;
}

uint64_t ToNtpTimestamp(std::chrono::system_clock::time_point time) {
    const auto sinceUnix = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    // Times before 1970 are treated as the Unix epoch itself.
    const uint64_t nanoseconds = sinceUnix > 0 ? static_cast<uint64_t>(sinceUnix) : 0;
    const uint64_t seconds = nanoseconds / 1000000000ull + kNtpUnixOffsetSeconds;
    // The remainder is below 2^30, so the shift by 32 fits in 64 bits. Half a second gives
    // 0x80000000.
    const uint64_t fraction = ((nanoseconds % 1000000000ull) << 32) / 1000000000ull;
    return (seconds << 32) | fraction;
}

uint32_t DelayInNtpShortUnits(std::chrono::nanoseconds delay) {
    if (delay.count() <= 0) return 0;
    const uint64_t nanoseconds = static_cast<uint64_t>(delay.count());
    const uint64_t seconds = nanoseconds / 1000000000ull;
    // Only 16 bits are left for whole seconds, so longer delays saturate. A delay of 1.5 s gives
    // 0x00018000.
    if (seconds >= 65536) return 0xFFFFFFFFu;
    const uint64_t fraction = ((nanoseconds % 1000000000ull) << 16) / 1000000000ull;
    return static_cast<uint32_t>((seconds << 16) | fraction);
}

void AppendTo(binary& compound, const binary& packet) { compound.insert(compound.end(), packet.begin(), packet.end()); }

}  // namespace rtc::rtcp
