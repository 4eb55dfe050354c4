// Turns the RTP packets of one timestamp back into one Annex-B access unit.
#include "NalUnitDepacketizer.h"

#include <algorithm>

#include "ByteOrder.h"
#include "RtpPacket.h"

namespace rtc {

namespace {
// Collects the packets of one RTP timestamp and rebuilds the picture when the marker packet or a
// packet with a newer timestamp arrives. incoming() passes control messages through and hands the
// rest to Accept(), which buffers them and calls Flush(); that sorts the buffer, runs Assemble()
// over it, emits at most one message and ends in DropCurrent(). A picture that fails to assemble
// is discarded whole. mLastTimestamp keeps late packets of a finished or dropped picture from
// starting another one.
constexpr uint8_t kFuStart = 0x80;
constexpr uint8_t kFuEnd = 0x40;
constexpr std::byte kStartCode[4] = {std::byte{0}, std::byte{0}, std::byte{0}, std::byte{1}};

void AppendNalUnit(binary& frame, const std::byte* nal, std::size_t size) {
    frame.insert(frame.end(), std::begin(kStartCode), std::end(kStartCode));
    frame.insert(frame.end(), nal, nal + size);
}

// The units of a STAP-A or AP, each with its start code; a malformed aggregate adds nothing.
bool AppendAggregate(binary& frame, const std::byte* units, std::size_t size) {
    return ForEachAggregatedUnit(units, size, [&](const std::byte* unit, std::size_t unitSize) {
        AppendNalUnit(frame, unit, unitSize);
    });
}
}  // namespace

NalUnitDepacketizer::NalUnitDepacketizer(Codec codec, NalUnit::Separator) : mCodec(codec) {}

void NalUnitDepacketizer::incoming(message_vector& messages, const message_callback&) {
    message_vector output;
    output.reserve(messages.size());
    for (auto& message : messages) {
        if (!message) continue;
        if (message->type == Message::Control)
            output.push_back(std::move(message));
        else
            Accept(message, output);
    }
    // Buffered RTP packets leave the list here, so handlers that run afterwards see control
    // messages and whole pictures.
    messages = std::move(output);
}

void NalUnitDepacketizer::Accept(const message_ptr& packet, message_vector& output) {
    const auto view = ParseRtpPacket(packet->data(), packet->size());
    if (!view) return;
    if (!mPackets.empty() && view->timestamp != mTimestamp) {
        if (!TimestampNewer(view->timestamp, mTimestamp)) return;  // from an older frame
        Flush(output);
    }
    // With nothing buffered, a packet must be newer than the last picture finished or dropped; one
    // that arrives after its picture's marker is ignored.
    if (mPackets.empty() && mLastTimestamp && !TimestampNewer(view->timestamp, *mLastTimestamp)) return;

    // mBufferedBytes never exceeds the limit, so this subtraction cannot wrap.
    if (mPackets.size() >= kMaxPacketsPerFrame || view->payloadSize > kMaxBytesPerFrame - mBufferedBytes) {
        // Set before DropCurrent(), which records it as the last timestamp; the remaining packets
        // of the oversized picture are then ignored.
        mTimestamp = view->timestamp;
        DropCurrent();
        return;
    }
    mTimestamp = view->timestamp;
    mPayloadType = view->payloadType;
    mPackets.push_back(Buffered{packet, view->payloadOffset, view->payloadSize, view->sequenceNumber});
    mBufferedBytes += view->payloadSize;
    if (view->marker) Flush(output);
}

void NalUnitDepacketizer::Flush(message_vector& output) {
    if (mPackets.empty()) return;
    const uint16_t reference = mPackets.front().sequenceNumber;
    auto order = [reference](const Buffered& packet) {
        // Signed distance from the first packet to arrive, so the order survives a wrap: with
        // reference 65535, packet 0 gets 1 and packet 65534 gets -1.
        return static_cast<int16_t>(static_cast<uint16_t>(packet.sequenceNumber - reference));
    };
    std::stable_sort(mPackets.begin(), mPackets.end(),
                     [&](const Buffered& a, const Buffered& b) { return order(a) < order(b); });
    // Sorting has put duplicates side by side, and the stable sort makes the copy that arrived
    // first the one kept.
    mPackets.erase(std::unique(mPackets.begin(), mPackets.end(),
                               [](const Buffered& a, const Buffered& b) { return a.sequenceNumber == b.sequenceNumber; }),
                   mPackets.end());

    binary frame;
    frame.reserve(mBufferedBytes + 4 * mPackets.size() + 16);
    // The frame stays empty when no packet had a payload; no message is sent then.
    if (Assemble(frame) && !frame.empty()) {
        auto info = std::make_shared<FrameInfo>(mTimestamp);
        info->payloadType = mPayloadType;
        output.push_back(make_message(std::move(frame), Message::Binary, std::move(info)));
    }
    DropCurrent();
}

void NalUnitDepacketizer::DropCurrent() {
    mLastTimestamp = mTimestamp;
    mPackets.clear();
    mBufferedBytes = 0;
}

bool NalUnitDepacketizer::Assemble(binary& frame) const {
    bool inFragment = false;
    for (const auto& buffered : mPackets) {
        // An empty payload neither fails the picture nor interrupts a fragmented unit. Skipping it
        // also lets the assemblers read byte 0 without a check.
        if (buffered.payloadSize == 0) continue;
        const std::byte* payload = buffered.packet->data() + buffered.payloadOffset;
        const bool ok = mCodec == Codec::H264 ? AssembleH264(payload, buffered.payloadSize, frame, inFragment)
                                              : AssembleH265(payload, buffered.payloadSize, frame, inFragment);
        if (!ok) return false;
    }
    return !inFragment;  // a fragmented unit without its end
}

// RFC 6184 packetization-mode 1: single NAL units 1-23, STAP-A 24, FU-A 28.
bool NalUnitDepacketizer::AssembleH264(const std::byte* payload, std::size_t size, binary& frame,
                                       bool& inFragment) const {
    const uint8_t indicator = ByteAt(payload, 0);
    const uint8_t type = indicator & 0x1F;
    if (type == 28) {
        if (size < 2) return false;
        const uint8_t fu = ByteAt(payload, 1);
        if (fu & kFuStart) {
            // A start inside an open unit means the previous end is absent, and one fragment may
            // not be both start and end.
            if (inFragment || (fu & kFuEnd)) return false;
            // Rebuilds the unit's header from the indicator's top three bits and the fragment's
            // type: 0x7C and 0x85 give 0x65.
            const std::byte header{static_cast<uint8_t>((indicator & 0xE0) | (fu & 0x1F))};
            AppendNalUnit(frame, &header, 1);
            inFragment = true;
        } else if (!inFragment) {
            return false;
        }
        // Later fragments continue the unit already begun, so they get no start code.
        frame.insert(frame.end(), payload + 2, payload + size);
        if (fu & kFuEnd) inFragment = false;
        return true;
    }
    // Any other packet type before the end fragment leaves the open unit incomplete, which fails
    // the picture.
    if (inFragment) return false;
    if (type >= 1 && type <= 23) {
        AppendNalUnit(frame, payload, size);
        return true;
    }
    // Skips the one-byte header; an aggregate with nothing after it is refused.
    if (type == 24) return AppendAggregate(frame, payload + 1, size - 1);
    return false;  // 0, STAP-B, MTAP16/24, FU-B, reserved
}

// RFC 7798 without DONL: single NAL units 0-47, AP 48, FU 49.
bool NalUnitDepacketizer::AssembleH265(const std::byte* payload, std::size_t size, binary& frame,
                                       bool& inFragment) const {
    if (size < 2) return false;
    const uint8_t type = (ByteAt(payload, 0) >> 1) & 0x3F;
    if (type == 49) {
        if (size < 3) return false;
        const uint8_t fu = ByteAt(payload, 2);
        if (fu & kFuStart) {
            if (inFragment || (fu & kFuEnd)) return false;
            // Keeps the top and bottom bits of the first byte and puts the fragment's type between
            // them: 0x62 and 0x93 give 0x26, type 19. The second header byte is copied as it is.
            const std::byte header[2] = {static_cast<std::byte>((ByteAt(payload, 0) & 0x81) | ((fu & 0x3F) << 1)),
                                         payload[1]};
            AppendNalUnit(frame, header, 2);
            inFragment = true;
        } else if (!inFragment) {
            return false;
        }
        frame.insert(frame.end(), payload + 3, payload + size);
        if (fu & kFuEnd) inFragment = false;
        return true;
    }
    if (inFragment) return false;
    if (type <= 47) {
        AppendNalUnit(frame, payload, size);
        return true;
    }
    if (type == 48) return AppendAggregate(frame, payload + 2, size - 2);
    return false;  // PACI and reserved types
}

}  // namespace rtc
