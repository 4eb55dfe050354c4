#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Building the new RBSP of a rewritten parameter set bit by bit.
namespace VideoBackend::videoNegotiation {

class BitWriter {
public:
    void appendBits(std::uint32_t value, unsigned count);  // the low `count` bits, MSB first
    // Bits [from, to) of `source`, counted MSB first from its first byte.
    void appendRange(std::span<const std::uint8_t> source, std::uint64_t from, std::uint64_t to);
    void padToByte();

    std::uint64_t bitCount() const { return bitCount_; }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    void appendBit(unsigned bit);

    std::vector<std::uint8_t> bytes_;
    std::uint64_t bitCount_ = 0;
};

// Bit `index` of `bytes`, MSB first.
inline unsigned bitAt(std::span<const std::uint8_t> bytes, std::uint64_t index) {
    return (bytes[static_cast<std::size_t>(index / 8)] >> (7 - index % 8)) & 1u;
}

// video_signal_type_present_flag through matrix_coeffs, signalling BT.709 limited range:
// video_format 5, video_full_range_flag 0, colour description 1/1/1. 30 bits, the same
// in H.264 and HEVC.
void appendBt709LimitedSignal(BitWriter& out);

// The end of an RBSP just behind its stop bit (trailing zero bits dropped). Throws
// Failure "unexpected_format" unless that end lies behind `notBefore`.
std::uint64_t rbspEndBehindStopBit(std::span<const std::uint8_t> rbsp, std::uint64_t notBefore);

}  // namespace VideoBackend::videoNegotiation
