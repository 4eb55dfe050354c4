#pragma once

#include "RbspReader.h"

namespace VideoBackend::videoNegotiation {

// The VUI's leading fields up to the end of video_signal_type, which H.264 and HEVC lay
// out alike. Records where the signal type starts and ends so the colour rewrite can
// replace exactly those bits.
template <typename Sps>
void walkVuiSignalType(RbspReader& reader, Sps& sps) {
    if (reader.readFlag()) {  // aspect_ratio_info_present_flag
        if (reader.readBits(8) == 255) {
            reader.skipBits(32);  // sar_width, sar_height
        }
    }
    if (reader.readFlag()) {  // overscan_info_present_flag
        reader.skipBits(1);
    }
    sps.signalTypePosition = reader.position();
    sps.videoSignalTypePresent = reader.readFlag();
    if (sps.videoSignalTypePresent) {
        reader.skipBits(3);  // video_format
        sps.videoFullRange = reader.readFlag();
        sps.colourDescriptionPresent = reader.readFlag();
        if (sps.colourDescriptionPresent) {
            sps.colourPrimaries = reader.readBits(8);
            sps.transferCharacteristics = reader.readBits(8);
            sps.matrixCoeffs = reader.readBits(8);
        }
    }
    sps.signalEndPosition = reader.position();
}

}  // namespace VideoBackend::videoNegotiation
