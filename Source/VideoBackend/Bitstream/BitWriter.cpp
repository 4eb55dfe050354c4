// Writing a rewritten parameter set's RBSP bit by bit, with emulation prevention.
#include "BitWriter.h"

#include "Failure.h"

namespace VideoBackend::videoNegotiation {

// Builds a byte buffer bit by bit, MSB first, and finds where the meaningful bits of a payload
// end. The append methods and padToByte all go through appendBit, which keeps bytes_ and bitCount_
// in step. It opens a zero byte whenever the count is a multiple of 8, so only 1 bits are ORed in
// and an unfinished last byte already ends in zeros.
void BitWriter::appendBit(unsigned bit) {
    if (bitCount_ % 8 == 0) {
        bytes_.push_back(0);
    }
    if (bit != 0) {
        bytes_.back() |= static_cast<std::uint8_t>(0x80u >> (bitCount_ % 8));
    }
    ++bitCount_;
}

void BitWriter::appendBits(std::uint32_t value, unsigned count) {
    // i - 1 runs from count - 1 down to 0, so count must not exceed 32. Value 5 with count 3 emits
    // 1, 0, 1.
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

void appendBt709LimitedSignal(BitWriter& out) {
    constexpr std::uint32_t kVideoFormatUnspecified = 5;
    constexpr std::uint32_t kBt709 = 1;
    out.appendBits(1, 1);  // video_signal_type_present_flag
    out.appendBits(kVideoFormatUnspecified, 3);
    out.appendBits(0, 1);       // video_full_range_flag: limited
    out.appendBits(1, 1);       // colour_description_present_flag
    out.appendBits(kBt709, 8);  // colour_primaries
    out.appendBits(kBt709, 8);  // transfer_characteristics
    out.appendBits(kBt709, 8);  // matrix_coeffs
}

std::uint64_t rbspEndBehindStopBit(std::span<const std::uint8_t> rbsp, std::uint64_t notBefore) {
    // Bytes B0 00 hold 16 bits; twelve trailing zeros are dropped and 4 is returned.
    std::uint64_t end = std::uint64_t{rbsp.size()} * 8;
    while (end > notBefore && bitAt(rbsp, end - 1) == 0) {
        --end;
    }
    if (end <= notBefore) {
        throw Failure("unexpected_format");
    }
    return end;
}

}  // namespace VideoBackend::videoNegotiation
