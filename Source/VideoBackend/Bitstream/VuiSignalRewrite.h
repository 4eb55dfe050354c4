#pragma once

#include <cstdint>
#include <vector>

#include "BitWriter.h"

namespace VideoBackend::videoNegotiation {

// The SPS RBSP with its video_signal_type replaced by BT.709 limited range; an SPS
// without a VUI gains one. `appendNewVuiTail` writes what follows the signal type in
// that new VUI, which differs between H.264 and HEVC.
template <typename Sps, typename NewVuiTail>
std::vector<std::uint8_t> rewriteVuiSignalType(const std::vector<std::uint8_t>& rbsp, const Sps& sps,
                                               NewVuiTail appendNewVuiTail) {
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
        bits.appendRange(rbsp, sps.signalEndPosition, rbspEndBehindStopBit(rbsp, sps.signalEndPosition));
    } else {
        appendNewVuiTail(bits);
    }
    bits.padToByte();
    return bits.bytes();
}

}  // namespace VideoBackend::videoNegotiation
