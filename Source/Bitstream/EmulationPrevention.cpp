// Adding and removing emulation-prevention bytes.
#include "Bitstream/EmulationPrevention.h"

namespace Bitstream {

std::vector<std::uint8_t> RemoveEmulationPrevention(std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> rbsp;
    rbsp.reserve(payload.size());
    for (std::size_t i = 0; i < payload.size(); ++i) {
        // The check looks at the input, not the output, so 00 00 03 00 00 03 loses both 03 bytes.
        if (!IsEmulationPreventionByte(payload, i)) rbsp.push_back(payload[i]);
    }
    return rbsp;
}

void AppendEmulationPrevented(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> rbsp) {
    // Counts zeros of `rbsp` only; bytes already in `out` are not considered.
    int zeros = 0;
    for (const std::uint8_t byte : rbsp) {
        if (zeros >= 2 && byte <= 0x03) {
            out.push_back(0x03);
            // The inserted byte breaks the run: four zeros become 00 00 03 00 00.
            zeros = 0;
        }
        out.push_back(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
}

}  // namespace Bitstream
