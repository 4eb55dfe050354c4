// Reading an RBSP with every fault thrown as "unexpected_format".
#include "VideoBackend/RbspReader.h"

#include "Bitstream/EmulationPrevention.h"
#include "VideoBackend/Failure.h"

namespace VideoBackend::videoNegotiation {
namespace {

// With 30 leading zeros the largest unsigned code is (2^30 - 1) + (2^30 - 1) = 2147483646, so a
// value from readUe fits 32 bits with room to add one.
constexpr unsigned kMaxExpGolombZeros = 30;

// Marked noreturn because the readers below call it and then go on to return a value; a failed
// read therefore never hands out its zero start value.
[[noreturn]] void fail() {
    throw Failure("unexpected_format");
}

}  // namespace

RbspReader::RbspReader(std::span<const std::uint8_t> payload, bool emulationPrevention)
    : reader_(payload, emulationPrevention) {}

std::uint32_t RbspReader::readBits(unsigned count) {
    std::uint32_t value = 0;
    if (!reader_.ReadBits(count, value)) fail();
    return value;
}

void RbspReader::skipBits(std::uint64_t count) {
    if (!reader_.SkipBits(count)) fail();
}

std::uint32_t RbspReader::readUe() {
    std::uint32_t value = 0;
    if (!reader_.ReadUe(value, kMaxExpGolombZeros)) fail();
    return value;
}

std::int64_t RbspReader::readSe() {
    std::int64_t value = 0;
    if (!reader_.ReadSe(value, kMaxExpGolombZeros)) fail();
    return value;
}

std::vector<std::uint8_t> stripEmulationPrevention(std::span<const std::uint8_t> payload) {
    return Bitstream::RemoveEmulationPrevention(payload);
}

}  // namespace VideoBackend::videoNegotiation
