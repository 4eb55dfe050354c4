// Rewriting the colour signal of an HEVC sequence parameter set.
#include <array>

#include "AnnexB.h"
#include "BitWriter.h"
#include "Bitstream/EmulationPrevention.h"
#include "HevcSps.h"
#include "VuiSignalRewrite.h"

namespace VideoBackend::videoNegotiation {
namespace {

// Copies each NAL unit of an Annex-B stream behind a four-byte start code and diverts those of
// type 33 through a colour rewrite. That path strips emulation prevention, walks the bits to find
// the splice positions, assembles a new payload, then escapes it again into the same output
// vector.
constexpr std::array<std::uint8_t, 4> kStartCode{0, 0, 0, 1};
constexpr unsigned kHevcSpsType = 33;

// The type is bits 1 to 6 of the first header byte: 0x42 >> 1 gives 33. The byte is read
// unchecked, so the caller tests the unit's size first.
unsigned hevcNalType(ByteView unit) {
    return (unit[0] >> 1) & 0x3F;
}

void appendRewrittenSps(std::vector<std::uint8_t>& out, ByteView unit) {
    const std::vector<std::uint8_t> rbsp = stripEmulationPrevention(unit.subspan(2));
    // Positions must count bits of the stripped payload, because the splice below indexes that
    // same buffer; hence no emulation handling in the reader.
    RbspReader reader(rbsp, false);
    const HevcSps sps = walkHevcSps(reader, HevcSpsUse::Rewrite);
    const std::uint64_t vui = sps.vuiFlagPosition;
    const std::vector<std::uint8_t> rewritten = rewriteVuiSignalType(rbsp, sps, [&rbsp, vui](BitWriter& bits) {
        // chroma_loc_info_present, neutral_chroma_indication, field_seq, frame_field_info_present,
        // default_display_window, vui_timing_info_present, bitstream_restriction: all 0.
        bits.appendBits(0, 7);
        // sps_extension_present_flag, any extension data and the stop bit.
        bits.appendRange(rbsp, vui + 1, rbspEndBehindStopBit(rbsp, vui + 1));
    });

    out.insert(out.end(), unit.begin(), unit.begin() + 2);
    Bitstream::AppendEmulationPrevented(out, rewritten);
}

}  // namespace

std::vector<std::uint8_t> rewriteHevcSpsColor(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> out;
    out.reserve(bytes.size() + 64);
    for (const ByteView unit : splitAnnexB(bytes)) {
        out.insert(out.end(), kStartCode.begin(), kStartCode.end());
        if (unit.size() > 2 && hevcNalType(unit) == kHevcSpsType) {
            appendRewrittenSps(out, unit);
        } else {
            out.insert(out.end(), unit.begin(), unit.end());
        }
    }
    return out;
}

}  // namespace VideoBackend::videoNegotiation
