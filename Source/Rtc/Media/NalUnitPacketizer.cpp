// Splits an Annex-B access unit into single-NAL and fragmentation-unit RTP packets.
#include "NalUnitPacketizer.h"

#include <cstring>
#include <stdexcept>

#include "AnnexB.h"
#include "ByteOrder.h"
#include "RtpPacket.h"

namespace rtc {

namespace {
// Walks the NAL units of each media message in order and copies them, whole or in fragments, into
// new RTP packets. NewPacket draws the next sequence number from the shared config, so packets
// must be appended to the output in the order they are made. The config gets the frame's timestamp
// before the first packet is built, and the marker is set at the end, when the last packet is
// known. Null messages are dropped, and control messages keep their place among the packets.
constexpr uint8_t kH264FuA = 28;
constexpr uint8_t kH265Fu = 49;
constexpr uint8_t kFuStart = 0x80;
constexpr uint8_t kFuEnd = 0x40;

// Bytes of the NAL header (left out of fragments) and of the FU headers that replace it.
std::size_t NalHeaderSize(NalUnitPacketizer::Codec codec) { return codec == NalUnitPacketizer::Codec::H264 ? 1 : 2; }
// The last of these bytes is the FU header with the start and end bits; AddFragments relies on
// that when it writes prefix[fuSize - 1].
std::size_t FuHeaderSize(NalUnitPacketizer::Codec codec) { return codec == NalUnitPacketizer::Codec::H264 ? 2 : 3; }
}  // namespace

NalUnitPacketizer::NalUnitPacketizer(Codec codec, NalUnit::Separator, std::shared_ptr<RtpPacketizationConfig> config,
                                     std::size_t maxFragmentSize)
    : mCodec(codec), mConfig(std::move(config)), mMaxFragmentSize(maxFragmentSize) {
    if (!mConfig) throw std::invalid_argument("packetizer needs a packetization config");
    // AddFragments divides by the limit minus the FU bytes, so an equal limit would divide by zero
    // and a smaller one would wrap around.
    if (mMaxFragmentSize <= FuHeaderSize(codec)) throw std::invalid_argument("maximum fragment size too small");
}

void NalUnitPacketizer::outgoing(message_vector& messages, const message_callback&) {
    message_vector output;
    output.reserve(messages.size());
    for (auto& message : messages) {
        if (!message) continue;
        if (message->type == Message::Control) {
            output.push_back(std::move(message));
            continue;
        }
        Packetize(*message, output);
    }
    messages = std::move(output);
}

void NalUnitPacketizer::Packetize(const Message& frame, message_vector& output) {
    // A frame without frameInfo goes out with the timestamp the config already holds.
    if (frame.frameInfo) mConfig->timestamp = frame.frameInfo->timestamp;
    const std::size_t firstPacket = output.size();
    ForEachNalUnit(frame, [&](const std::byte* nal, std::size_t size) {
        if (size < NalHeaderSize(mCodec)) return;  // an H.265 unit needs its 2-byte header
        if (size <= mMaxFragmentSize)
            AddSingle(nal, size, output);
        else
            AddFragments(nal, size, output);
    });
    // A frame may yield no packet at all; without the size check the marker would land on an
    // earlier message's packet, or back() would be called on an empty vector.
    if (output.size() > firstPacket) output.back()->at(1) |= std::byte{0x80};  // marker: end of the unit
}

message_ptr NalUnitPacketizer::NewPacket(std::size_t payloadSize) {
    auto packet = make_message(kRtpHeaderSize + payloadSize);
    WriteRtpHeader(packet->data(), false, mConfig->payloadType, mConfig->sequenceNumber++, mConfig->timestamp,
                   mConfig->ssrc);
    return packet;
}

void NalUnitPacketizer::AddSingle(const std::byte* nal, std::size_t size, message_vector& output) {
    auto packet = NewPacket(size);
    std::memcpy(packet->data() + kRtpHeaderSize, nal, size);
    output.push_back(std::move(packet));
}

void NalUnitPacketizer::AddFragments(const std::byte* nal, std::size_t size, message_vector& output) {
    const std::size_t headerSize = NalHeaderSize(mCodec);
    const std::size_t fuSize = FuHeaderSize(mCodec);
    const std::size_t dataSize = size - headerSize;
    const std::size_t perPacket = mMaxFragmentSize - fuSize;
    // Rounded up. With H.264 and a limit of 1100, a 3000-byte unit has 2999 data bytes at up to
    // 1098 per packet: 3 pieces of 1000, 1000 and 999. Only units above the limit come here, so
    // count is at least 2 and no fragment carries both the start and end bits.
    const std::size_t count = (dataSize + perPacket - 1) / perPacket;
    const std::size_t base = dataSize / count;
    const std::size_t larger = dataSize % count;  // this many pieces carry one byte more

    const uint8_t first = ByteAt(nal, 0);
    std::byte prefix[3];
    uint8_t fuType;
    if (mCodec == Codec::H264) {
        // A first byte of 0x65 gives the indicator 0x7C and type 5, so the FU headers run 0x85,
        // 0x05, 0x45.
        prefix[0] = static_cast<std::byte>((first & 0xE0) | kH264FuA);  // F and NRI kept
        fuType = first & 0x1F;
    } else {
        prefix[0] = static_cast<std::byte>((first & 0x81) | (kH265Fu << 1));  // F and LayerId high bit kept
        prefix[1] = nal[1];                                                   // LayerId low bits and TID
        fuType = (first >> 1) & 0x3F;
    }

    // The NAL header is skipped because the prefix and the FU type carry its fields.
    std::size_t offset = headerSize;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t pieceSize = base + (i < larger ? 1 : 0);
        uint8_t fuHeader = fuType;
        if (i == 0) fuHeader |= kFuStart;
        if (i + 1 == count) fuHeader |= kFuEnd;
        prefix[fuSize - 1] = static_cast<std::byte>(fuHeader);

        auto packet = NewPacket(fuSize + pieceSize);
        std::memcpy(packet->data() + kRtpHeaderSize, prefix, fuSize);
        std::memcpy(packet->data() + kRtpHeaderSize + fuSize, nal + offset, pieceSize);
        offset += pieceSize;
        output.push_back(std::move(packet));
    }
}

}  // namespace rtc
