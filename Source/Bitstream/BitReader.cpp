// Bit and Exp-Golomb reads over an RBSP.
#include "Bitstream/BitReader.h"

#include <algorithm>

#include "Bitstream/EmulationPrevention.h"

namespace Bitstream {
namespace {
// With 31 zeros the largest code is 2^31 - 1 + (2^31 - 1) = 4294967294, which still fits 32 bits.
constexpr unsigned kLongestUeZeros = 31;
}  // namespace

bool BitReader::LoadByte() {
    while (emulationPrevention_ && IsEmulationPreventionByte(payload_, state_.next)) ++state_.next;
    // Nothing but `next` may have moved here, past skipped bytes; the public reads put that back
    // as well.
    if (state_.next >= payload_.size()) return false;
    state_.current = payload_[state_.next++];
    state_.bitsLeft = 8;
    return true;
}

// Reads without restoring the state on failure; the public reads do that.
bool BitReader::Take(unsigned count, std::uint32_t& value) {
    if (count > 32) return false;
    std::uint64_t bits = 0;  // 64 bits: a 32-bit read never shifts by 32
    while (count > 0) {
        if (state_.bitsLeft == 0 && !LoadByte()) return false;
        const unsigned take = std::min(count, state_.bitsLeft);
        // Moves the highest unread bits to the bottom and masks off those already read. With
        // current 0xB4, 5 bits left and take 3, 0xB4 >> 2 is 101101 and the mask leaves 101, which
        // is 5.
        bits = (bits << take) | ((state_.current >> (state_.bitsLeft - take)) & ((1u << take) - 1));
        state_.bitsLeft -= take;
        state_.position += take;
        count -= take;
    }
    value = static_cast<std::uint32_t>(bits);
    return true;
}

bool BitReader::ReadBits(unsigned count, std::uint32_t& value) {
    // Take can use up several bytes before it runs out, so the whole state is saved, not just the
    // position.
    const State before = state_;
    if (Take(count, value)) return true;
    state_ = before;
    return false;
}

bool BitReader::ReadFlag(bool& value) {
    std::uint32_t bit = 0;
    if (!ReadBits(1, bit)) return false;
    value = bit != 0;
    return true;
}

bool BitReader::SkipBits(std::uint64_t count) {
    const State before = state_;
    std::uint32_t ignored = 0;
    while (count > 0) {
        // Take refuses more than 32 bits, so longer skips go in pieces; one failed piece undoes
        // them all.
        const unsigned piece = static_cast<unsigned>(std::min<std::uint64_t>(count, 32));
        if (!Take(piece, ignored)) {
            state_ = before;
            return false;
        }
        count -= piece;
    }
    return true;
}

bool BitReader::ReadUe(std::uint32_t& value, unsigned maxLeadingZeros) {
    const State before = state_;
    const unsigned limit = std::min(maxLeadingZeros, kLongestUeZeros);
    unsigned zeros = 0;
    std::uint32_t bit = 0;
    std::uint32_t suffix = 0;
    for (;;) {
        if (!Take(1, bit)) break;
        if (bit == 1) {
            // For a lone 1 bit this takes zero bits, which succeeds with suffix 0 and gives the
            // value 0.
            if (!Take(zeros, suffix)) break;
            // For 00101, zeros is 2 and the suffix 01 is 1, so the value is 4 - 1 + 1 = 4.
            value = static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + suffix);
            return true;
        }
        if (++zeros > limit) break;
    }
    state_ = before;
    return false;
}

bool BitReader::ReadSe(std::int64_t& value, unsigned maxLeadingZeros) {
    std::uint32_t code = 0;
    if (!ReadUe(code, maxLeadingZeros)) return false;
    // Odd codes are positive, even ones zero or negative: 1, 2, 3, 4 become 1, -1, 2, -2.
    value = (code % 2 == 1) ? (std::int64_t{code} + 1) / 2 : -(std::int64_t{code} / 2);
    return true;
}

}  // namespace Bitstream
