#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "Failure.h"
#include "RbspReader.h"

namespace VideoBackend::videoNegotiation {

// What the HEVC SPS walk keeps: the values the format description reports and the bit
// positions the colour rewrite splices at.
struct HevcSps {
    std::uint32_t generalTierFlag = 0;
    std::uint32_t generalProfileIdc = 0;
    std::uint32_t generalLevelIdc = 0;
    std::uint32_t chromaFormatIdc = 0;
    bool separateColourPlane = false;
    std::uint32_t width = 0;  // pic_width_in_luma_samples
    std::uint32_t height = 0;
    std::uint32_t confLeft = 0;
    std::uint32_t confRight = 0;
    std::uint32_t confTop = 0;
    std::uint32_t confBottom = 0;
    std::uint32_t bitDepthLumaMinus8 = 0;
    std::uint32_t bitDepthChromaMinus8 = 0;
    bool vuiPresent = false;
    std::uint64_t vuiFlagPosition = 0;     // V: the vui_parameters_present_flag bit
    std::uint64_t signalTypePosition = 0;  // A: the video_signal_type_present_flag bit
    std::uint64_t signalEndPosition = 0;   // B: just behind the colour description
    bool videoSignalTypePresent = false;
    bool videoFullRange = false;
    bool colourDescriptionPresent = false;
    std::uint32_t colourPrimaries = 0;
    std::uint32_t transferCharacteristics = 0;
    std::uint32_t matrixCoeffs = 0;
};

enum class HevcSpsUse {
    Description,  // also refuses separate colour planes and unequal luma/chroma depths
    Rewrite,
};

// Walks an SPS RBSP (after the 2-byte NAL header) up to the end of the VUI's colour
// description. Throws Failure "unexpected_format" on any fault.
HevcSps walkHevcSps(RbspReader& reader, HevcSpsUse use);

// Every SPS of the Annex-B input rewritten to signal BT.709 limited range (video_format
// 5, full range 0, primaries/transfer/matrix 1), keeping the rest of the VUI and the
// SPS bit for bit; every NAL unit behind 00 00 00 01. Throws Failure "unexpected_format".
std::vector<std::uint8_t> rewriteHevcSpsColor(std::span<const std::uint8_t> bytes);

}  // namespace VideoBackend::videoNegotiation
