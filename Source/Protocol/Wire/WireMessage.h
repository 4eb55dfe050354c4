#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Share {

// One message on the RTP V2 data channel. Big-endian, a 16-byte header then the payload:
//   0 magic 0x4B564158 ("KVAX")  4 version 2  8 type ('SCRU' or 'SCRI')  12 length 1..0x80000
inline constexpr std::uint32_t kWireMessageMagic = 0x4B564158;
inline constexpr std::uint32_t kWireMessageVersion = 2;
inline constexpr std::uint32_t kWireMessageMouseCursor = 0x53435255;  // 'SCRU'
inline constexpr std::uint32_t kWireMessageImage = 0x53435249;        // 'SCRI': permitted, never sent
inline constexpr std::size_t kWireMessageHeaderSize = 16;
inline constexpr std::size_t kWireMessageMaxPayloadSize = 0x80000;

bool IsWireMessageType(std::uint32_t type);

// Empty when the type is not permitted or the payload is empty or over 0x80000 bytes.
std::vector<std::uint8_t> SerializeWireMessage(std::uint32_t type, const std::vector<std::uint8_t>& payload);

// `type` is written before the checks: use it only after success. `payload` receives a
// copy of the payload on success only.
bool ParseWireMessage(const std::vector<std::uint8_t>& message, std::uint32_t& type,
                      std::vector<std::uint8_t>& payload);

}  // namespace Share
