#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Reads the RBSP of a NAL unit payload most significant bit first, with Exp-Golomb codes.
// A read that fails (past the end, more than 32 bits at once, an Exp-Golomb code with more
// leading zeros than allowed) returns false and leaves the reader where it was. Safe on
// untrusted bytes; the payload must outlive the reader.
namespace Bitstream {

class BitReader {
public:
    // With `emulationPrevention`, each emulation-prevention byte of the payload is skipped
    // as it is reached; otherwise the payload is read as it stands (an RBSP already).
    explicit BitReader(std::span<const std::uint8_t> payload, bool emulationPrevention = false)
        : payload_(payload), emulationPrevention_(emulationPrevention) {}

    bool ReadBits(unsigned count, std::uint32_t& value);  // 0..32 bits
    bool ReadFlag(bool& value);
    bool SkipBits(std::uint64_t count);
    // ue(v) with at most `maxLeadingZeros` (at most 31) zero bits before the 1.
    bool ReadUe(std::uint32_t& value, unsigned maxLeadingZeros = 31);
    bool ReadSe(std::int64_t& value, unsigned maxLeadingZeros = 31);

    // Bits read so far, counted in the RBSP (skipped bytes do not count).
    std::uint64_t Position() const { return state_.position; }

private:
    struct State {
        std::size_t next = 0;  // payload index of the next byte to load
        std::uint32_t current = 0;
        unsigned bitsLeft = 0;
        std::uint64_t position = 0;
    };
    bool LoadByte();
    bool Take(unsigned count, std::uint32_t& value);

    std::span<const std::uint8_t> payload_;
    bool emulationPrevention_;
    State state_;
};

}  // namespace Bitstream
