#pragma once

#include <cstdint>

namespace ShareScreen {

// Bits of a Start Client or Request Start Server command's flags (the low 16 bits; a Request Start
// Server carries the cursor UDP port in the high 16).
constexpr std::uint32_t kFlagHighDpi = 0x1;
constexpr std::uint32_t kFlagH264 = 0x2;
constexpr std::uint32_t kFlagTcpMedia = 0x8;
constexpr std::uint32_t kFlagsRtpV2 = 0x30;
constexpr std::uint32_t kFlagNegotiated = 0x40;
constexpr std::uint32_t kFlagVideoInfo = 0x80;
constexpr std::uint32_t kFlagTimeSync = 0x100;

}  // namespace ShareScreen
