#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Bitstream/BigEndian.h"

// H.264 byte-stream framing: Annex-B start codes and the length-prefixed form of the
// file format (each unit behind a 1, 2 or 4-byte big-endian length). Every function reads
// untrusted bytes and never reads outside [data, data + size).
namespace ShareScreen {

// One NAL unit inside a caller's buffer; valid only while that buffer lives.
struct NaluView {
    const std::uint8_t* data = nullptr;  // the NAL header byte
    std::uint64_t size = 0;              // trailing zero bytes removed
    std::uint8_t type = 0;               // nal_unit_type
};

// From `from` on, the first 00 00 01 (length 3) or 00 00 00 01 (length 4); false for null data.
bool FindStartCode(const std::uint8_t* data, std::size_t size, std::size_t from, std::size_t& position,
                   std::size_t& length);
// A start code anywhere in the buffer, not only at its front.
bool HasStartCode(const std::uint8_t* data, std::size_t size);
bool HasStartCode(const std::vector<std::uint8_t>& bytes);

void AppendStartCode(std::vector<std::uint8_t>& out);
using Bitstream::AppendU16BigEndian;
using Bitstream::AppendU32BigEndian;
using Bitstream::LoadU16BigEndian;
using Bitstream::LoadU32BigEndian;

// The units after the first start code; bytes before it are ignored, empty units skipped.
std::vector<NaluView> SplitAnnexB(const std::uint8_t* data, std::size_t size);
bool ContainsNalType(const std::vector<NaluView>& units, std::uint8_t type);

// Appends each unit behind 00 00 00 01. True only when the units fill the data exactly;
// `out` keeps what was appended even on failure, so callers pass a fresh vector.
bool LengthPrefixedToAnnexB(std::vector<std::uint8_t>& out, const std::uint8_t* data, std::size_t size,
                            std::size_t lengthSize);

// `out` = the data as Annex-B: unchanged when it has a start code (a length field holding
// 00 00 01 counts too), else the first of 4, 2 and 1-byte lengths that frames it exactly.
bool NormalizeToAnnexB(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out,
                       bool& startCode, bool& lengthPrefixed);

// The decoder's length-prefixed form: every unit except the first SPS and PPS goes to
// `lengthPrefixed` behind a 4-byte length (its size to `unitSizes`), and those two make the
// AVCDecoderConfigurationRecord in `avcC`. False without units, or without a record when
// `requireConfig` is set.
bool BuildAvcc(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& lengthPrefixed,
               std::vector<std::uint8_t>& avcC, std::vector<std::uint32_t>& unitSizes, bool requireConfig);

}  // namespace ShareScreen
