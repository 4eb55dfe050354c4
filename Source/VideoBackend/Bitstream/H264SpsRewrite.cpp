// Rewriting the colour signal of an H.264 sequence parameter set.
#include <array>

#include "BitWriter.h"
#include "Bitstream/EmulationPrevention.h"
#include "H264AccessUnit.h"
#include "H264Sps.h"
#include "VuiSignalRewrite.h"

namespace VideoBackend::videoNegotiation {
namespace {

constexpr std::array<std::uint8_t, 4> kStartCode{0, 0, 0, 1};
constexpr unsigned kH264SpsType = 7;
constexpr std::uint32_t kMainProfile = 77;

bool fourByteStartCodeAt(std::span<const std::uint8_t> bytes, std::size_t p) {
    return p + 4 <= bytes.size() && bytes[p] == 0 && bytes[p + 1] == 0 && bytes[p + 2] == 0 &&
           bytes[p + 3] == 1;
}

void appendRewrittenSps(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> nal) {
    const std::vector<std::uint8_t> rbsp = stripEmulationPrevention(nal.subspan(1));
    RbspReader reader(rbsp, false);
    if (reader.readBits(8) != kMainProfile) {
        throw Failure("unexpected_format");  // only our Main-profile encoder output is rewritten
    }
    RbspReader walker(rbsp, false);
    const H264Sps sps = walkH264Sps(walker);
    const std::vector<std::uint8_t> rewritten = rewriteVuiSignalType(rbsp, sps, [](BitWriter& bits) {
        // chroma_loc_info_present, timing_info_present, nal_hrd_parameters_present,
        // vcl_hrd_parameters_present, pic_struct_present, bitstream_restriction: all 0.
        bits.appendBits(0, 6);
        bits.appendBits(1, 1);  // rbsp_stop_one_bit
    });

    out.push_back(nal[0]);
    Bitstream::AppendEmulationPrevented(out, rewritten);
}

}  // namespace

std::vector<std::uint8_t> rewriteH264SpsColor(std::span<const std::uint8_t> bytes) {
    const std::vector<std::uint8_t> data = windows::video::normalizeH264AccessUnit(bytes).data;
    const std::span<const std::uint8_t> view(data);
    std::vector<std::uint8_t> out;
    out.reserve(data.size() + 16);
    std::size_t begin = 0;
    while (begin < data.size()) {
        // Every unit of normalised data stands behind 00 00 00 01. A length-prefixed input
        // may hold 00 00 00 01 inside a unit, which then splits there, possibly into an
        // empty piece; such pieces are copied as they are.
        std::size_t end = begin + 4;
        while (end < data.size() && !fourByteStartCodeAt(view, end)) {
            ++end;
        }
        const std::span<const std::uint8_t> nal = view.subspan(begin + 4, end - begin - 4);
        out.insert(out.end(), kStartCode.begin(), kStartCode.end());
        if (!nal.empty() && (nal[0] & 0x1F) == kH264SpsType) {
            appendRewrittenSps(out, nal);
        } else {
            out.insert(out.end(), nal.begin(), nal.end());
        }
        begin = end;
    }
    return out;
}

}  // namespace VideoBackend::videoNegotiation
