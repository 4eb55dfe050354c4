/*
 * Sorts the NAL units of an H.264 or HEVC packet into parameter sets and everything else. Split
 * finds the units between start codes, IsParameterSet judges each by its header byte, and Select
 * joins the wanted ones into a new byte vector. The two public functions differ only in the flag
 * they pass, so a non-empty unit ends up in exactly one of their results, in packet order.
 */
#include "Platform/Media/NalUnits.h"

#include "Bitstream/StartCode.h"

namespace Platform::Media {
namespace {

struct Nal {
    std::size_t begin;  // first byte after the start code
    std::size_t end;
};

// Units between start codes, trailing zero bytes cut except from the last one; bytes
// before the first start code are ignored.
std::vector<Nal> Split(std::span<const std::uint8_t> bytes) {
    std::vector<Nal> nals;
    std::size_t position = Bitstream::NextStartCode(bytes, 0);
    while (position < bytes.size()) {
        const std::size_t begin = position + Bitstream::StartCodeLength(bytes, position);
        position = Bitstream::NextStartCode(bytes, begin);
        if (position == bytes.size()) {
            if (begin < bytes.size()) nals.push_back({begin, bytes.size()});
            break;
        }
        std::size_t end = position;
        // These zeros are padding or the first byte of a four-byte start code; a NAL unit itself
        // does not end in a zero byte.
        while (end > begin && bytes[end - 1] == 0) {
            --end;
        }
        nals.push_back({begin, end});
    }
    return nals;
}

// The type sits in different bits: H.264 header 0x67 & 0x1F is 7 (SPS), while HEVC header 0x40 >>
// 1 is 32 (VPS).
bool IsParameterSet(std::uint8_t header, bool hevc) {
    if (hevc) {
        const int type = (header >> 1) & 0x3F;
        return type >= 32 && type <= 34;
    }
    const int type = header & 0x1F;
    return type == 7 || type == 8;
}

std::vector<std::uint8_t> Select(std::span<const std::uint8_t> packet, bool hevc, bool parameterSets) {
    std::vector<std::uint8_t> out;
    for (const Nal& nal : Split(packet)) {
        // Empty units are dropped before the header byte is read, since they have none.
        if (nal.end <= nal.begin || IsParameterSet(packet[nal.begin], hevc) != parameterSets) {
            continue;
        }
        // Each unit gets a four-byte start code, even if it had three bytes in the packet.
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), packet.begin() + static_cast<std::ptrdiff_t>(nal.begin),
                   packet.begin() + static_cast<std::ptrdiff_t>(nal.end));
    }
    return out;
}

}  // namespace

std::vector<std::uint8_t> CutParameterSets(std::span<const std::uint8_t> packet, bool hevc) {
    return Select(packet, hevc, true);
}

std::vector<std::uint8_t> StripParameterSets(std::span<const std::uint8_t> packet, bool hevc) {
    return Select(packet, hevc, false);
}

}  // namespace Platform::Media
