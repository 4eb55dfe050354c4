// Reading the RBSP of a NAL unit: bits, Exp-Golomb codes and emulation-prevention removal.
#include "RbspReader.h"

#include <algorithm>

#include "Failure.h"

namespace VideoBackend::videoNegotiation {
namespace {

// Serves bits most significant first from a payload, one loaded byte at a time, and builds the
// Exp-Golomb codes on top of that single bit path. Emulation-prevention bytes are dropped either
// while loading or in advance by the free function, both using one shared test. Reading past the
// end throws.
constexpr unsigned kMaxExpGolombZeros = 30;

[[noreturn]] void fail() {
    throw Failure("unexpected_format");
}

// Looks back at the raw payload, not at the bytes already delivered: in 00 00 03 01 only index 2
// matches.
bool isEmulationPrevention(std::span<const std::uint8_t> payload, std::size_t index) {
    return index >= 2 && payload[index] == 0x03 && payload[index - 1] == 0 && payload[index - 2] == 0;
}

}  // namespace

RbspReader::RbspReader(std::span<const std::uint8_t> payload, bool emulationPrevention)
    : payload_(payload), emulationPrevention_(emulationPrevention) {}

void RbspReader::loadByte() {
    while (emulationPrevention_ && next_ < payload_.size() && isEmulationPrevention(payload_, next_)) {
        ++next_;
    }
    if (next_ >= payload_.size()) {
        fail();
    }
    current_ = payload_[next_++];
    bitsLeft_ = 8;
}

std::uint32_t RbspReader::readBits(unsigned count) {
    if (count > 32) {
        fail();
    }
    std::uint64_t value = 0;  // 64 bits: a 32-bit read never shifts by 32
    while (count > 0) {
        if (bitsLeft_ == 0) {
            loadByte();
        }
        // With 5 bits left and 3 wanted, the byte is shifted right by 2 and masked with 7; a
        // longer read continues in the next byte.
        const unsigned take = std::min(count, bitsLeft_);
        const std::uint32_t bits = (current_ >> (bitsLeft_ - take)) & ((1u << take) - 1);
        value = (value << take) | bits;
        bitsLeft_ -= take;
        count -= take;
        position_ += take;
    }
    return static_cast<std::uint32_t>(value);
}

void RbspReader::skipBits(std::uint64_t count) {
    while (count > 0) {
        const unsigned piece = static_cast<unsigned>(std::min<std::uint64_t>(count, 32));
        readBits(piece);
        count -= piece;
    }
}

// Bits 00101 hold two zeros, the marker 1 and the suffix 01, giving 4 - 1 + 1 = 4. The cap of 30
// zeros keeps the result within 2^31 - 2.
std::uint32_t RbspReader::readUe() {
    unsigned zeros = 0;
    while (readBits(1) == 0) {
        if (++zeros > kMaxExpGolombZeros) {
            fail();
        }
    }
    return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + readBits(zeros));
}

// Odd codes are positive and even ones negative or zero: 3 becomes 2, 4 becomes -2.
std::int64_t RbspReader::readSe() {
    const std::uint32_t code = readUe();
    return (code % 2 == 1) ? (std::int64_t{code} + 1) / 2 : -(std::int64_t{code} / 2);
}

std::vector<std::uint8_t> stripEmulationPrevention(std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> rbsp;
    rbsp.reserve(payload.size());
    for (std::size_t i = 0; i < payload.size(); ++i) {
        if (!isEmulationPrevention(payload, i)) {
            rbsp.push_back(payload[i]);
        }
    }
    return rbsp;
}

}  // namespace VideoBackend::videoNegotiation
