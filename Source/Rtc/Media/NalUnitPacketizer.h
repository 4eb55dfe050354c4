#pragma once

#include <cstddef>
#include <memory>

#include "MediaHandler.h"
#include "NalUnit.h"
#include "RtpPacketizationConfig.h"

namespace rtc {

// Sends each Binary message (one Annex-B access unit) as RTP packets: a NAL unit that
// fits in maxFragmentSize bytes goes as a single-NAL packet, a larger one as
// fragmentation units of near-equal size (the fewest pieces whose payloads, FU bytes
// included, stay within maxFragmentSize). Every packet of the unit carries the
// message's FrameInfo timestamp; the marker is set on the last. Control messages pass
// through. Units are split at 00 00 00 01 only; empty NAL units and bytes before the
// first start code are not sent. Aggregation packets are never sent.
class NalUnitPacketizer : public MediaHandler {
public:
    // RFC 6184 (H.264 FU-A) or RFC 7798 (H.265 FU, no DONL).
    enum class Codec { H264, H265 };

    // Throws std::invalid_argument when config is empty or maxFragmentSize leaves no
    // room for one byte after the FU headers.
    NalUnitPacketizer(Codec codec, NalUnit::Separator separator, std::shared_ptr<RtpPacketizationConfig> config,
                      std::size_t maxFragmentSize);

    void outgoing(message_vector& messages, const message_callback& send) override;

private:
    void Packetize(const Message& frame, message_vector& output);
    void AddSingle(const std::byte* nal, std::size_t size, message_vector& output);
    void AddFragments(const std::byte* nal, std::size_t size, message_vector& output);
    message_ptr NewPacket(std::size_t payloadSize);

    const Codec mCodec;
    const std::shared_ptr<RtpPacketizationConfig> mConfig;
    const std::size_t mMaxFragmentSize;
};

class H264RtpPacketizer final : public NalUnitPacketizer {
public:
    H264RtpPacketizer(NalUnit::Separator separator, std::shared_ptr<RtpPacketizationConfig> config,
                      std::size_t maxFragmentSize = 1100)
        : NalUnitPacketizer(Codec::H264, separator, std::move(config), maxFragmentSize) {}
};

class H265RtpPacketizer final : public NalUnitPacketizer {
public:
    H265RtpPacketizer(NalUnit::Separator separator, std::shared_ptr<RtpPacketizationConfig> config,
                      std::size_t maxFragmentSize = 1100)
        : NalUnitPacketizer(Codec::H265, separator, std::move(config), maxFragmentSize) {}
};

}  // namespace rtc
