#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "Bitstream/BitReader.h"

// Reading the RBSP of a NAL unit payload, most significant bit first. Every fault
// (a read past the end, more than 32 bits at once, an Exp-Golomb code with a 31st
// leading zero) throws Failure "unexpected_format". Safe on untrusted bytes.
namespace VideoBackend::videoNegotiation {

class RbspReader {
public:
    // With emulationPrevention, each 0x03 at payload index 2 or later behind two 0x00
    // input bytes is skipped as it is loaded; otherwise the payload is read as it stands.
    RbspReader(std::span<const std::uint8_t> payload, bool emulationPrevention);

    std::uint32_t readBits(unsigned count);  // 0..32 bits
    bool readFlag() { return readBits(1) != 0; }
    void skipBits(std::uint64_t count);
    std::uint32_t readUe();
    std::int64_t readSe();

    // Bits read so far, counted in the RBSP (skipped bytes do not count).
    std::uint64_t position() const { return reader_.Position(); }

private:
    Bitstream::BitReader reader_;
};

// The RBSP of a payload: each 0x03 at index 2 or later behind two 0x00 input bytes dropped.
std::vector<std::uint8_t> stripEmulationPrevention(std::span<const std::uint8_t> payload);

}  // namespace VideoBackend::videoNegotiation
