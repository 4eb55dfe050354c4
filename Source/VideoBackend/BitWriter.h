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

// Appends an RBSP to `out` as a NAL payload: 0x03 goes in front of any byte up to 0x03
// that follows two or more written zero bytes.
void appendWithEmulationPrevention(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> rbsp);

}  // namespace VideoBackend::videoNegotiation
