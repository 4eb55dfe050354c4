/*
 * Builds a bit string MSB first and, separately, escapes finished payload bytes for use in a NAL
 * unit.
 */
#include "VideoBackend/BitWriter.h"

namespace VideoBackend::videoNegotiation {

void BitWriter::appendBit(unsigned bit) {
    // A new byte starts as zero, so only set bits need writing and a partial last byte is already
    // zero-filled.
    if (bitCount_ % 8 == 0) {
        bytes_.push_back(0);
    }
    if (bit != 0) {
        bytes_.back() |= static_cast<std::uint8_t>(0x80u >> (bitCount_ % 8));
    }
    ++bitCount_;
}

void BitWriter::appendBits(std::uint32_t value, unsigned count) {
    for (unsigned i = count; i > 0; --i) {
        appendBit((value >> (i - 1)) & 1u);
    }
}

void BitWriter::appendRange(std::span<const std::uint8_t> source, std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t index = from; index < to; ++index) {
        appendBit(bitAt(source, index));
    }
}

void BitWriter::padToByte() {
    while (bitCount_ % 8 != 0) {
        appendBit(0);
    }
}

void appendWithEmulationPrevention(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> rbsp) {
    unsigned zeros = 0;
    for (const std::uint8_t byte : rbsp) {
        // The inserted byte breaks the run, so counting restarts: 00 00 00 00 becomes 00 00 03 00
        // 00.
        if (zeros >= 2 && byte <= 0x03) {
            out.push_back(0x03);
            zeros = 0;
        }
        out.push_back(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
}

}  // namespace VideoBackend::videoNegotiation
