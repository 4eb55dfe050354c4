// Reads and writes the fixed RTP header.
#include "RtpPacket.h"

#include "ByteOrder.h"

namespace rtc {

std::optional<RtpPacketView> ParseRtpPacket(const std::byte* data, std::size_t size) {
    if (size < kRtpHeaderSize) return std::nullopt;
    const uint8_t first = ByteAt(data, 0);
    if ((first >> 6) != 2) return std::nullopt;

    // The low four bits count 4-byte CSRCs: a first byte of 0x82 gives 12 + 8 = 20.
    std::size_t header = kRtpHeaderSize + 4u * (first & 0x0F);
    if (header > size) return std::nullopt;
    if (first & 0x10) {
        // The extension's own four bytes must lie inside the packet before its length field is
        // read.
        if (header + 4 > size) return std::nullopt;
        // The length excludes those four bytes: a length of 3 adds 4 + 12 = 16.
        header += 4 + 4u * ReadU16(data + header + 2);
        if (header > size) return std::nullopt;
    }
    std::size_t padding = 0;
    if (first & 0x20) {
        // With nothing after the header, the last byte would be header data, not a padding count.
        if (header == size) return std::nullopt;
        padding = ByteAt(data, size - 1);
        // The count includes itself, so zero is malformed.
        if (padding == 0 || padding > size - header) return std::nullopt;
    }

    RtpPacketView view;
    view.marker = (ByteAt(data, 1) & 0x80) != 0;
    view.payloadType = ByteAt(data, 1) & 0x7F;
    view.sequenceNumber = ReadU16(data + 2);
    view.timestamp = ReadU32(data + 4);
    view.ssrc = ReadU32(data + 8);
    view.payloadOffset = header;
    view.payloadSize = size - header - padding;
    return view;
}

void WriteRtpHeader(std::byte* out, bool marker, uint8_t payloadType, uint16_t sequenceNumber,
                    uint32_t timestamp, uint32_t ssrc) {
    out[0] = std::byte{0x80};
    out[1] = static_cast<std::byte>((marker ? 0x80 : 0x00) | (payloadType & 0x7F));
    WriteU16(out + 2, sequenceNumber);
    WriteU32(out + 4, timestamp);
    WriteU32(out + 8, ssrc);
}

}  // namespace rtc
