#include <array>

#include "VideoBackend/AnnexB.h"
#include "VideoBackend/BitWriter.h"
#include "VideoBackend/Failure.h"
#include "VideoBackend/HevcSps.h"

namespace VideoBackend::videoNegotiation {
namespace {

constexpr std::array<std::uint8_t, 4> kStartCode{0, 0, 0, 1};
constexpr unsigned kHevcSpsType = 33;
constexpr std::uint32_t kVideoFormatUnspecified = 5;
constexpr std::uint32_t kBt709 = 1;

unsigned hevcNalType(ByteView unit) {
    return (unit[0] >> 1) & 0x3F;
}

// video_signal_type_present_flag through matrix_coeffs, signalling BT.709 limited range.
void appendBt709LimitedSignal(BitWriter& out) {
    out.appendBits(1, 1);  // video_signal_type_present_flag
    out.appendBits(kVideoFormatUnspecified, 3);
    out.appendBits(0, 1);       // video_full_range_flag: limited
    out.appendBits(1, 1);       // colour_description_present_flag
    out.appendBits(kBt709, 8);  // colour_primaries
    out.appendBits(kBt709, 8);  // transfer_characteristics
    out.appendBits(kBt709, 8);  // matrix_coeffs
}

// The end of the RBSP, just behind its stop bit; it must lie behind `notBefore`.
std::uint64_t stopBitEnd(ByteView rbsp, std::uint64_t notBefore) {
    std::uint64_t end = std::uint64_t{rbsp.size()} * 8;
    while (end > notBefore && bitAt(rbsp, end - 1) == 0) {
        --end;
    }
    if (end <= notBefore) {
        throw Failure("unexpected_format");
    }
    return end;
}

void appendRewrittenSps(std::vector<std::uint8_t>& out, ByteView unit) {
    const std::vector<std::uint8_t> rbsp = stripEmulationPrevention(unit.subspan(2));
    RbspReader reader(rbsp, false);
    const HevcSps sps = walkHevcSps(reader, HevcSpsUse::Rewrite);
    const std::uint64_t vui = sps.vuiFlagPosition;

    BitWriter bits;
    bits.appendRange(rbsp, 0, vui);
    bits.appendBits(1, 1);  // vui_parameters_present_flag
    if (sps.vuiPresent) {
        bits.appendRange(rbsp, vui + 1, sps.signalTypePosition);  // aspect ratio and overscan as they were
    } else {
        bits.appendBits(0, 2);  // aspect_ratio_info_present_flag, overscan_info_present_flag
    }
    appendBt709LimitedSignal(bits);
    if (sps.vuiPresent) {
        // The rest of the VUI, the rest of the SPS and the stop bit.
        bits.appendRange(rbsp, sps.signalEndPosition, stopBitEnd(rbsp, sps.signalEndPosition));
    } else {
        // chroma_loc_info_present, neutral_chroma_indication, field_seq, frame_field_info_present,
        // default_display_window, vui_timing_info_present, bitstream_restriction: all 0.
        bits.appendBits(0, 7);
        // sps_extension_present_flag, any extension data and the stop bit.
        bits.appendRange(rbsp, vui + 1, stopBitEnd(rbsp, vui + 1));
    }
    bits.padToByte();

    out.insert(out.end(), unit.begin(), unit.begin() + 2);
    appendWithEmulationPrevention(out, bits.bytes());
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
