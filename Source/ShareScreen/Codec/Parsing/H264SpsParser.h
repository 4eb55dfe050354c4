#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Bitstream/BitReader.h"
#include "H264Framing.h"

// Reading an H.264 sequence parameter set far enough for profile, level, chroma format and
// the cropped picture size. Safe on untrusted bytes: every read is bounded.
namespace ShareScreen {

struct SpsInfo {
    bool valid = false;      // profile, level and chroma format were read
    bool sizeValid = false;  // width and height were computed and are 1 to 16,384
    std::uint32_t profileIdc = 0;
    std::uint32_t constraintFlags = 0;
    std::uint32_t levelIdc = 0;
    std::uint32_t chromaFormatIdc = 1;  // 1 unless the profile codes it
    bool separateColourPlane = false;
    std::uint32_t width = 0;  // after cropping
    std::uint32_t height = 0;
};

// The shared bit reader with this parser's limits: ue(v) with at most 31 leading zeros,
// se(v) within 32 bits. The caller's RBSP must outlive the reader.
class BitReader {
public:
    explicit BitReader(const std::vector<std::uint8_t>& rbsp) : reader_(rbsp) {}

    // False for more than 32 bits or fewer bits left than asked for.
    bool ReadBits(unsigned count, std::uint32_t& value) { return reader_.ReadBits(count, value); }
    bool ReadBit(bool& value) { return reader_.ReadFlag(value); }
    bool ReadUe(std::uint32_t& value) { return reader_.ReadUe(value, kLongestUeZeros); }
    bool ReadSe(std::int32_t& value);
    // scaling_list() of H.264 7.3.2.1.1.1, values discarded.
    bool SkipScalingList(unsigned size);

    std::uint64_t BitPosition() const { return reader_.Position(); }

private:
    static constexpr unsigned kLongestUeZeros = 31;
    Bitstream::BitReader reader_;
};

// The bytes after the NAL header with emulation-prevention bytes removed; empty for a
// unit of 1 byte or less.
std::vector<std::uint8_t> NalPayloadToRbsp(const NaluView& unit);

bool ProfileHasChromaFormat(std::uint32_t profileIdc);

// The summary of a type-7 unit. A read failure keeps what was reached once profile,
// level and chroma format are known; before that the summary is empty.
SpsInfo ParseSps(const NaluView& unit);
// ParseSps of the first SPS among the units, else the empty summary.
SpsInfo FindSpsInfo(const std::vector<NaluView>& units);

// The picture size of the first SPS of an access unit in either framing; width and height
// are 0 unless it is true.
bool ReadH264SpsSize(const std::uint8_t* data, std::size_t size, int& width, int& height);

// What the platform's decoder takes: 4:2:0 Baseline, Main or High (an unread SPS passes).
bool IsWindowsDecodableSps(const SpsInfo& info);

}  // namespace ShareScreen
