// H.264 byte-stream framing: Annex-B start codes and length-prefixed units.
#include "H264Framing.h"

#include <algorithm>
#include <limits>

#include "Bitstream/StartCode.h"

namespace ShareScreen {
namespace {

// Converts H.264 packets between start-code framing and length-prefixed framing. Splitting yields
// views into the caller's buffer without copying, and the other steps build on those views or on
// newly written bytes. Normalising accepts either framing and produces start codes; building the
// decoder form goes the other way, splitting first and then sorting the units into a configuration
// record and length-prefixed data.
constexpr std::uint8_t kSpsType = 7;
constexpr std::uint8_t kPpsType = 8;
// An avcC entry carries its length in 16 bits.
constexpr std::uint64_t kLargestAvccEntry = 0xFFFF;
constexpr std::uint64_t kSmallestSpsWithLevel = 4;  // header, profile, compatibility, level

// Saturates instead of wrapping, so an oversized value becomes 0xFFFFFFFF and not a small number.
std::uint32_t ClampToU32(std::uint64_t value) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

void AppendUnit(std::vector<std::uint8_t>& out, const NaluView& unit) {
    out.insert(out.end(), unit.data, unit.data + unit.size);
}

// The caller must check that the size fits in 16 bits. A size of 0x10005 would be written as 5
// while all the bytes were still appended, and a reader would lose its place.
void AppendAvccEntry(std::vector<std::uint8_t>& avcC, const NaluView& unit) {
    AppendU16BigEndian(avcC, static_cast<std::uint16_t>(unit.size));
    AppendUnit(avcC, unit);
}

}  // namespace

bool FindStartCode(const std::uint8_t* data, std::size_t size, std::size_t from, std::size_t& position,
                   std::size_t& length) {
    return data != nullptr && Bitstream::FindStartCode({data, size}, from, position, length);
}

bool HasStartCode(const std::uint8_t* data, std::size_t size) {
    std::size_t position = 0;
    std::size_t length = 0;
    return data != nullptr && FindStartCode(data, size, 0, position, length);
}

bool HasStartCode(const std::vector<std::uint8_t>& bytes) {
    return HasStartCode(bytes.data(), bytes.size());
}

void AppendStartCode(std::vector<std::uint8_t>& out) {
    out.insert(out.end(), {0x00, 0x00, 0x00, 0x01});
}

std::vector<NaluView> SplitAnnexB(const std::uint8_t* data, std::size_t size) {
    std::vector<NaluView> units;
    std::size_t position = 0;
    std::size_t length = 0;
    if (data == nullptr || !FindStartCode(data, size, 0, position, length)) {
        return units;
    }
    // May equal `size` when the buffer ends in a start code. The loop then runs once, finds no
    // bytes and stops.
    std::size_t begin = position + length;
    while (begin <= size) {
        std::size_t end = size;
        std::size_t nextLength = 0;
        const bool more = FindStartCode(data, size, begin, position, nextLength);
        if (more) {
            end = position;
        }
        // A NAL unit cannot end in a zero byte, so zeros here are padding before the next start
        // code or the end of the data.
        while (end > begin && data[end - 1] == 0) {
            --end;
        }
        if (end > begin) {
            // The type is the low five bits of the header byte: 0x67 gives 7 (SPS) and 0x65 gives
            // 5 (IDR).
            units.push_back({data + begin, end - begin, static_cast<std::uint8_t>(data[begin] & 0x1F)});
        }
        if (!more) {
            break;
        }
        begin = position + nextLength;
    }
    return units;
}

bool ContainsNalType(const std::vector<NaluView>& units, std::uint8_t type) {
    return std::any_of(units.begin(), units.end(), [type](const NaluView& unit) { return unit.type == type; });
}

// For example, with 4-byte lengths, 00 00 00 02 65 88 becomes 00 00 00 01 65 88. Empty input
// succeeds and appends nothing.
bool LengthPrefixedToAnnexB(std::vector<std::uint8_t>& out, const std::uint8_t* data, std::size_t size,
                            std::size_t lengthSize) {
    if (lengthSize != 4 && lengthSize != 2 && lengthSize != 1) {
        return false;
    }
    if (data == nullptr) {
        return size == 0;
    }
    std::size_t position = 0;
    // `position` never passes `size`, so the subtraction cannot wrap.
    while (size - position >= lengthSize) {
        const std::uint8_t* field = data + position;
        const std::uint64_t unitSize = lengthSize == 4   ? LoadU32BigEndian(field)
                                       : lengthSize == 2 ? LoadU16BigEndian(field)
                                                         : field[0];
        position += lengthSize;
        // Comparing with the bytes left avoids a sum that could overflow. A zero length is
        // refused, which also helps to rule out a wrong field width.
        if (unitSize == 0 || unitSize > size - position) {
            return false;
        }
        AppendStartCode(out);
        out.insert(out.end(), data + position, data + position + unitSize);
        position += unitSize;
    }
    // False when a few bytes too short for another length field are left over.
    return position == size;
}

bool NormalizeToAnnexB(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out,
                       bool& startCode, bool& lengthPrefixed) {
    out.clear();
    startCode = HasStartCode(data, size);
    lengthPrefixed = false;
    if (data == nullptr || size == 0) {
        return false;
    }
    if (startCode) {
        out.assign(data, data + size);
        return true;
    }
    // Each width gets its own vector because a failed try leaves partial output behind. The widest
    // goes first; reading 00 00 00 02 65 88 with 2-byte lengths would fail at once on a zero
    // length.
    for (const std::size_t lengthSize : {4, 2, 1}) {
        std::vector<std::uint8_t> converted;
        if (LengthPrefixedToAnnexB(converted, data, size, lengthSize)) {
            out = std::move(converted);
            lengthPrefixed = true;
            return true;
        }
    }
    return false;
}

// The output vectors are appended to and not cleared, so the final test of `avcC` also counts
// bytes the caller left in it.
bool BuildAvcc(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& lengthPrefixed,
               std::vector<std::uint8_t>& avcC, std::vector<std::uint32_t>& unitSizes, bool requireConfig) {
    const std::vector<NaluView> units = SplitAnnexB(data, size);
    if (units.empty()) {
        return false;
    }
    const NaluView* sps = nullptr;
    const NaluView* pps = nullptr;
    for (const NaluView& unit : units) {
        if (unit.type == kSpsType) {
            // The first SPS wins, and the PPS below follows the same rule. Later ones go neither
            // into the record nor into the length-prefixed data.
            sps = sps != nullptr ? sps : &unit;
        } else if (unit.type == kPpsType) {
            pps = pps != nullptr ? pps : &unit;
        } else {
            // The same clamped size is used for the prefix, the copy and the size list, so the
            // three always agree.
            const std::uint32_t unitSize = ClampToU32(unit.size);
            AppendU32BigEndian(lengthPrefixed, unitSize);
            lengthPrefixed.insert(lengthPrefixed.end(), unit.data, unit.data + unitSize);
            unitSizes.push_back(unitSize);
        }
    }
    // A parameter set longer than its 16-bit length field cannot be recorded whole.
    if (sps != nullptr && pps != nullptr && sps->size >= kSmallestSpsWithLevel && sps->size <= kLargestAvccEntry &&
        pps->size <= kLargestAvccEntry) {
        // Record version 1, then the profile, compatibility and level bytes that follow the SPS
        // header. In 0xFF the low two bits are 3, meaning 4-byte lengths, which matches the
        // prefixes written above; the low five bits of 0xE1 count one SPS.
        avcC.insert(avcC.end(), {0x01, sps->data[1], sps->data[2], sps->data[3], 0xFF, 0xE1});
        AppendAvccEntry(avcC, *sps);
        // The number of PPS entries that follow.
        avcC.push_back(0x01);
        AppendAvccEntry(avcC, *pps);
    }
    return !(requireConfig && avcC.empty());
}

}  // namespace ShareScreen
