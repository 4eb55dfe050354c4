#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Network {

// Payload of the discovery probe request/response and of the legacy ping. Big-endian:
//   0   4  magic     0x514D5042 ("QMPB")
//   4   4  version   1
//   8   8  nonce     high 32 bits first
//   16  4  idLength  1..256
//   20  n  id        raw bytes, no terminator
// The payload is exactly 20 + idLength bytes.
inline constexpr std::uint32_t kProbePayloadMagic = 0x514D5042;
inline constexpr std::uint32_t kProbePayloadVersion = 1;
inline constexpr std::size_t kProbePayloadFixedSize = 20;
inline constexpr std::size_t kProbeInstanceIdMaxSize = 256;
inline constexpr std::size_t kProbePayloadMaxSize = kProbePayloadFixedSize + kProbeInstanceIdMaxSize;

struct ProbePayload {
    std::uint64_t nonce = 0;
    std::string instanceId;
};

// Empty when the id is empty or longer than 256 bytes.
std::vector<std::uint8_t> BuildProbePayload(std::uint64_t nonce, const std::string& instanceId);

// True for exactly one valid payload; `out` is written only then.
bool ParseProbePayload(const std::vector<std::uint8_t>& payload, ProbePayload& out);

// True when the payload parses and carries exactly this nonce and this id.
bool ProbePayloadMatches(const std::vector<std::uint8_t>& payload, std::uint64_t nonce,
                         const std::string& instanceId);

// Steady-clock nanoseconds, raised where needed so that every nonce of the process is
// distinct. Not secret: it only tells one exchange from another.
std::uint64_t MakeProbeNonce();

}  // namespace Network
