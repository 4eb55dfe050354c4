#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Failure.h"
#include "RbspReader.h"

// The H.264 sequence parameter set: finding it, walking it, rewriting its colour
// signal and the SDP format parameters. Faults throw Failure "unexpected_format"; the
// access-unit normalisation that runs first throws std::runtime_error.
namespace VideoBackend::videoNegotiation {

// What the H.264 SPS walk keeps: the values the format description reports and the bit
// positions the colour rewrite splices at.
struct H264Sps {
    std::uint32_t profileIdc = 0;
    std::uint32_t constraintFlags = 0;
    std::uint32_t levelIdc = 0;
    std::uint32_t chromaFormatIdc = 1;  // 1 unless the profile codes it
    std::uint32_t bitDepthLumaMinus8 = 0;
    std::uint32_t picWidthInMbsMinus1 = 0;
    std::uint32_t picHeightInMapUnitsMinus1 = 0;
    bool frameMbsOnly = false;
    std::uint32_t cropLeft = 0;
    std::uint32_t cropRight = 0;
    std::uint32_t cropTop = 0;
    std::uint32_t cropBottom = 0;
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

// Walks an SPS RBSP (after the header byte) up to the end of the VUI's colour description.
H264Sps walkH264Sps(RbspReader& reader);

// The payload of the first SPS (after its header byte, emulation prevention still in
// place) of an access unit that carries both an SPS and a PPS.
std::vector<std::uint8_t> extractH264Sps(std::span<const std::uint8_t> bytes);

// The access unit with every NAL unit behind 00 00 00 01 and every SPS rewritten to
// signal BT.709 limited range. Main profile (77) only.
std::vector<std::uint8_t> rewriteH264SpsColor(std::span<const std::uint8_t> bytes);

// "profile-level-id=<6 hex digits>;packetization-mode=1;level-asymmetry-allowed=1".
std::string buildH264Fmtp(std::span<const std::uint8_t> bytes);

}  // namespace VideoBackend::videoNegotiation
