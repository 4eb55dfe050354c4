// The payload of the discovery probe and of the legacy ping.
#include "ProbePayload.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "ByteOrder.h"

namespace Network {

std::vector<std::uint8_t> BuildProbePayload(std::uint64_t nonce, const std::string& instanceId) {
    if (instanceId.empty() || instanceId.size() > kProbeInstanceIdMaxSize) {
        return {};
    }
    std::vector<std::uint8_t> payload;
    payload.reserve(kProbePayloadFixedSize + instanceId.size());
    AppendBigEndian32(payload, kProbePayloadMagic);
    AppendBigEndian32(payload, kProbePayloadVersion);
    AppendBigEndian32(payload, static_cast<std::uint32_t>(nonce >> 32));
    AppendBigEndian32(payload, static_cast<std::uint32_t>(nonce));
    AppendBigEndian32(payload, static_cast<std::uint32_t>(instanceId.size()));
    payload.insert(payload.end(), instanceId.begin(), instanceId.end());
    return payload;
}

bool ParseProbePayload(const std::vector<std::uint8_t>& payload, ProbePayload& out) {
    if (payload.size() < kProbePayloadFixedSize) {
        return false;
    }
    const std::uint8_t* data = payload.data();
    const std::uint32_t magic = ReadBigEndian32(data);
    const std::uint32_t version = ReadBigEndian32(data + 4);
    const std::uint64_t nonce =
        (static_cast<std::uint64_t>(ReadBigEndian32(data + 8)) << 32) | ReadBigEndian32(data + 12);
    const std::uint32_t idLength = ReadBigEndian32(data + 16);
    if (magic != kProbePayloadMagic || version != kProbePayloadVersion) {
        return false;
    }
    if (idLength < 1 || idLength > kProbeInstanceIdMaxSize) {
        return false;
    }
    if (payload.size() != kProbePayloadFixedSize + idLength) {
        return false;
    }
    out.nonce = nonce;
    out.instanceId.assign(payload.begin() + kProbePayloadFixedSize, payload.end());
    return true;
}

bool ProbePayloadMatches(const std::vector<std::uint8_t>& payload, std::uint64_t nonce,
                         const std::string& instanceId) {
    ProbePayload parsed;
    return ParseProbePayload(payload, parsed) && parsed.nonce == nonce && parsed.instanceId == instanceId;
}

std::uint64_t MakeProbeNonce() {
    // The clock's count alone repeats between threads, and XOR-ing a counter into it does
    // not stop two calls from meeting on one value. Each nonce is therefore the clock's
    // count but at least one above the last nonce handed out, which makes them distinct.
    static std::atomic<std::uint64_t> last{0};
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const auto nanoseconds =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    std::uint64_t previous = last.load(std::memory_order_relaxed);
    std::uint64_t next = 0;
    do {
        next = std::max(nanoseconds, previous + 1);
    } while (!last.compare_exchange_weak(previous, next, std::memory_order_relaxed));
    return next;
}

}  // namespace Network
