// Normalising an H.264 access unit to Annex-B, with its flags and parameter sets.
#include "H264AccessUnit.h"

#include <array>
#include <stdexcept>
#include <utility>

#include "AnnexB.h"

namespace VideoBackend::windows::video {
namespace {

using videoNegotiation::nextStartCode;
using videoNegotiation::startCodeLength;

constexpr std::array<std::uint8_t, 4> kStartCode{0, 0, 0, 1};
// first_mb_in_slice and slice_type fit in the first bytes of any slice header.
constexpr std::size_t kSliceHeaderBytes = 32;
constexpr unsigned kMaxExpGolombZeros = 30;

[[noreturn]] void fail(const char* text) {
    throw std::runtime_error(text);
}

// Reads unsigned Exp-Golomb codes from the few slice-header bytes copied without
// emulation prevention.
class SliceHeaderReader {
public:
    SliceHeaderReader(const std::uint8_t* bytes, std::size_t size) : bytes_(bytes), bitCount_(size * 8) {}

    std::uint32_t readUe() {
        unsigned zeros = 0;
        while (readBit() == 0) {
            if (++zeros > kMaxExpGolombZeros) {
                fail("Invalid H264 Exp-Golomb");
            }
        }
        std::uint64_t suffix = 0;
        for (unsigned i = 0; i < zeros; ++i) {
            suffix = (suffix << 1) | readBit();
        }
        return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + suffix);
    }

private:
    unsigned readBit() {
        if (bit_ >= bitCount_) {
            fail("Truncated H264 slice header");
        }
        const unsigned value = (bytes_[bit_ / 8] >> (7 - bit_ % 8)) & 1u;
        ++bit_;
        return value;
    }

    const std::uint8_t* bytes_;
    std::size_t bitCount_;
    std::size_t bit_ = 0;
};

struct Normalizer {
    AccessUnit unit;
    bool sawSps = false;
    bool sawPps = false;

    void readSliceHeader(std::span<const std::uint8_t> nal) {
        // Copy the bytes after the header, dropping each emulation-prevention 0x03
        // (a 0x03 at index 3 or later behind two zero input bytes).
        std::array<std::uint8_t, kSliceHeaderBytes> rbsp{};
        std::size_t copied = 0;
        for (std::size_t i = 1; i < nal.size() && copied < rbsp.size(); ++i) {
            if (i >= 3 && nal[i] == 0x03 && nal[i - 1] == 0 && nal[i - 2] == 0) {
                continue;
            }
            rbsp[copied++] = nal[i];
        }
        SliceHeaderReader reader(rbsp.data(), copied);
        reader.readUe();  // first_mb_in_slice
        const std::uint32_t sliceType = reader.readUe();
        if (sliceType > 9) {
            fail("Invalid H264 slice type");
        }
        unit.hasPicture = true;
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
            const std::size_t length = (std::size_t{bytes[pos]} << 24) | (std::size_t{bytes[pos + 1]} << 16) |
                                       (std::size_t{bytes[pos + 2]} << 8) | bytes[pos + 3];
            pos += 4;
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
    if (normalizer.unit.data.size() > kMaxAccessUnitBytes) {
        fail("Normalized H264 exceeds frame limit");
    }
    if (!(normalizer.sawSps && normalizer.sawPps)) {
        normalizer.unit.parameterSets.clear();
    }
    return std::move(normalizer.unit);
}

}  // namespace VideoBackend::windows::video
