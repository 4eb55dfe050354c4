/*
 * Turns one H.264 access unit, framed as Annex-B or with 4-byte length prefixes, into Annex-B with
 * uniform 4-byte start codes. The first bytes choose the reader, and both readers hand each NAL
 * unit to addNal, which checks it, copies it and records what it means for the whole unit:
 * picture, key frame, B slices, SEI positions and parameter sets. Malformed input throws, so a
 * caller never receives a partly filled result.
 */
#include "VideoBackend/H264AccessUnit.h"

#include <array>
#include <stdexcept>
#include <utility>

#include "Bitstream/BigEndian.h"
#include "Bitstream/BitReader.h"
#include "VideoBackend/AnnexB.h"

namespace VideoBackend::windows::video {
namespace {

using videoNegotiation::nextStartCode;
using videoNegotiation::startCodeLength;

constexpr std::array<std::uint8_t, 4> kStartCode{0, 0, 0, 1};
// With 30 leading zeros the largest value is 2^31 - 2, which still fits the 32-bit result.
constexpr unsigned kMaxExpGolombZeros = 30;

[[noreturn]] void fail(const char* text) {
    throw std::runtime_error(text);
}

// ue(v) of a slice header; a 31st leading zero and a header cut short fail with their own text.
std::uint32_t readSliceUe(Bitstream::BitReader& reader) {
    std::uint32_t value = 0;
    if (reader.ReadUe(value, kMaxExpGolombZeros)) {
        return value;
    }
    // A failed ReadUe gives no reason, so 31 bits are read to find one: all zero means the prefix
    // is too long, and anything else is reported as a truncated header.
    std::uint32_t leading = 0;
    if (reader.ReadBits(kMaxExpGolombZeros + 1, leading) && leading == 0) {
        fail("Invalid H264 Exp-Golomb");
    }
    fail("Truncated H264 slice header");
}

struct Normalizer {
    AccessUnit unit;
    bool sawSps = false;
    bool sawPps = false;

    void readSliceHeader(std::span<const std::uint8_t> nal) {
        Bitstream::BitReader reader(nal.subspan(1), true);
        readSliceUe(reader);  // first_mb_in_slice
        const std::uint32_t sliceType = readSliceUe(reader);
        if (sliceType > 9) {
            fail("Invalid H264 slice type");
        }
        unit.hasPicture = true;
        // Slice types 5 to 9 repeat 0 to 4 with the promise that the whole picture has that type,
        // so B is both 1 and 6.
        if (sliceType % 5 == 1) {
            unit.hasBSlices = true;
        }
    }

    void addNal(std::span<const std::uint8_t> nal) {
        if (nal.empty() || (nal[0] & 0x80) != 0) {
            fail("Invalid H264 NAL");
        }
        const unsigned type = nal[0] & 0x1F;
        if (type == 0 || type > 23) {
            fail("Unsupported H264 NAL type");
        }
        if (type == 1 || type == 5) {
            readSliceHeader(nal);
        }
        if (type == 6) {
            // Must run before the append, since the offset is taken from the current size. With 20
            // bytes already stored, the SEI header byte lands at 24, just past its start code.
            unit.seiUnits.emplace_back(unit.data.size() + kStartCode.size(), nal.size());
        }
        append(unit.data, nal);
        if (type == 7 || type == 8) {
            append(unit.parameterSets, nal);
            (type == 7 ? sawSps : sawPps) = true;
        }
        if (type == 5) {
            unit.keyFrame = true;
        }
    }

    static void append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> nal) {
        out.insert(out.end(), kStartCode.begin(), kStartCode.end());
        out.insert(out.end(), nal.begin(), nal.end());
    }

    void readAnnexB(std::span<const std::uint8_t> bytes) {
        std::size_t pos = 0;
        while (pos < bytes.size()) {
            const std::size_t prefix = startCodeLength(bytes, pos);
            if (prefix == 0) {
                fail("Missing Annex-B prefix");
            }
            const std::size_t begin = pos + prefix;
            const std::size_t next = nextStartCode(bytes, begin);
            std::size_t end = next;
            // Zeros before the next start code are padding or belong to that code, and a NAL unit
            // cannot end in a zero byte. If nothing is left, addNal refuses the empty unit.
            while (end > begin && bytes[end - 1] == 0) {
                --end;
            }
            addNal(bytes.subspan(begin, end - begin));
            pos = next;
        }
    }

    void readLengthPrefixed(std::span<const std::uint8_t> bytes) {
        std::size_t pos = 0;
        while (pos < bytes.size()) {
            if (bytes.size() - pos < 4) {
                fail("Truncated H264 NAL length");
            }
            const std::size_t length = Bitstream::LoadU32BigEndian(bytes.data() + pos);
            pos += 4;
            // Compared with the bytes that remain, not as pos + length, so a huge length cannot
            // overflow the sum.
            if (length == 0 || length > bytes.size() - pos) {
                fail("Invalid H264 NAL length");
            }
            addNal(bytes.subspan(pos, length));
            pos += length;
        }
    }
};

}  // namespace

AccessUnit normalizeH264AccessUnit(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || bytes.size() > kMaxAccessUnitBytes) {
        fail("Invalid H264 access unit length");
    }
    Normalizer normalizer;
    // Room for every 3-byte start code to grow by one byte without reallocating in the
    // common case of a few NAL units.
    normalizer.unit.data.reserve(bytes.size() + 64);
    // A start code at offset 0 means Annex-B. So a length-prefixed unit whose first NAL
    // unit is 1 byte long (00 00 00 01) or 256-511 bytes long (00 00 01 xx) is read as
    // Annex-B and rejected; the framing cannot be told apart from the first bytes alone.
    if (startCodeLength(bytes, 0) != 0) {
        normalizer.readAnnexB(bytes);
    } else {
        normalizer.readLengthPrefixed(bytes);
    }
    // Checked again because each 3-byte start code grows by one byte, so an input just under the
    // limit can end above it.
    if (normalizer.unit.data.size() > kMaxAccessUnitBytes) {
        fail("Normalized H264 exceeds frame limit");
    }
    // One set without the other is useless as a configuration, so parameterSets is either empty or
    // holds both kinds. The NAL units themselves stay in data.
    if (!(normalizer.sawSps && normalizer.sawPps)) {
        normalizer.unit.parameterSets.clear();
    }
    return std::move(normalizer.unit);
}

}  // namespace VideoBackend::windows::video
