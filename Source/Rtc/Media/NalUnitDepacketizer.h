#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "MediaHandler.h"
#include "NalUnit.h"

namespace rtc {

// Turns the RTP packets of one timestamp back into one Annex-B access unit (four-byte
// start codes), emitted when the marker packet arrives or the timestamp moves on, as a
// Binary message with a FrameInfo (timestamp, payload type). Control messages pass
// through. Packets are put in serial sequence order first.
// Network input is never trusted: a packet type this layer does not take (STAP-B, MTAP,
// FU-B, PACI, reserved types), a truncated aggregate, or a fragmented unit missing its
// start or end drops the whole frame; malformed RTP and packets older than the last
// frame are dropped. Nothing here throws on received bytes.
class NalUnitDepacketizer : public MediaHandler {
public:
    enum class Codec { H264, H265 };

    // A frame that grows past these is dropped (memory bound for a stream that never
    // sets the marker nor changes its timestamp).
    static constexpr std::size_t kMaxPacketsPerFrame = 8192;
    static constexpr std::size_t kMaxBytesPerFrame = 32 * 1024 * 1024;

    NalUnitDepacketizer(Codec codec, NalUnit::Separator separator);

    void incoming(message_vector& messages, const message_callback& send) override;

private:
    struct Buffered {
        message_ptr packet;
        std::size_t payloadOffset;
        std::size_t payloadSize;
        uint16_t sequenceNumber;
    };

    void Accept(const message_ptr& packet, message_vector& output);
    void Flush(message_vector& output);
    bool Assemble(binary& frame) const;
    bool AssembleH264(const std::byte* payload, std::size_t size, binary& frame, bool& inFragment) const;
    bool AssembleH265(const std::byte* payload, std::size_t size, binary& frame, bool& inFragment) const;
    void DropCurrent();

    const Codec mCodec;
    std::vector<Buffered> mPackets;
    std::size_t mBufferedBytes = 0;
    uint32_t mTimestamp = 0;
    uint8_t mPayloadType = 0;
    std::optional<uint32_t> mLastTimestamp;  // of the last frame emitted or dropped
};

class H264RtpDepacketizer final : public NalUnitDepacketizer {
public:
    explicit H264RtpDepacketizer(NalUnit::Separator separator = NalUnit::Separator::LongStartSequence)
        : NalUnitDepacketizer(Codec::H264, separator) {}
};

class H265RtpDepacketizer final : public NalUnitDepacketizer {
public:
    explicit H265RtpDepacketizer(NalUnit::Separator separator = NalUnit::Separator::LongStartSequence)
        : NalUnitDepacketizer(Codec::H265, separator) {}
};

}  // namespace rtc
