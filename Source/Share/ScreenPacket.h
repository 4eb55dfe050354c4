#pragma once

#include <cstdint>
#include <vector>

namespace Share {

// A received packet as the share manager hands it on: the header's type tag ('SCRC',
// 'SCRF', ...) and the payload without the 8-byte header.
struct ScreenPacket {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> payload;
};

}  // namespace Share
