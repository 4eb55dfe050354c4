// Reads arbitrary bytes the way a receiver does: as a frame header plus payload through the
// packet factory, and as a probe payload. Any crash, or a parsed value that does not write
// back to the same bytes, is a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Network/Packet/Packet.h"
#include "Network/Packet/PacketFactory.h"
#include "Network/Packet/PacketHeader.h"
#include "Network/Packet/ProbePayload.h"

namespace {

void FuzzFrame(const std::uint8_t* data, std::size_t size) {
    Network::PacketHeader header;
    const bool valid = Network::ParsePacketHeader(data, size, header);
    if (size < Network::kPacketHeaderSize) {
        return;
    }
    const std::uint8_t* payload = data + Network::kPacketHeaderSize;
    const std::size_t payloadSize = size - Network::kPacketHeaderSize;
    static Network::PacketFactory factory;
    auto packet = factory.Create(static_cast<int>(header.type), payloadSize == 0 ? nullptr : payload, payloadSize);
    if (!packet || packet->Type() != static_cast<int>(header.type)) {
        std::abort();
    }
    const std::vector<std::uint8_t> frame = packet->Serialize();
    if (payloadSize > Network::kMaxPacketPayloadSize) {
        if (!frame.empty()) {
            std::abort();
        }
        return;
    }
    if (frame.size() != size) {
        std::abort();
    }
    // The rebuilt frame equals the input exactly when the input's header told the truth.
    const bool same = std::equal(frame.begin(), frame.end(), data);
    if (same != (valid && header.length == size)) {
        std::abort();
    }
}

void FuzzProbePayload(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> bytes(data, data + size);
    Network::ProbePayload parsed;
    if (Network::ParseProbePayload(bytes, parsed) &&
        Network::BuildProbePayload(parsed.nonce, parsed.instanceId) != bytes) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzFrame(data, size);
    FuzzProbePayload(data, size);
    return 0;
}
