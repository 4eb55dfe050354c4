#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

// Hand-built HEVC NAL units for parser tests: each field written as the syntax says, so
// a test can set exactly the value it is about.
namespace TestSupport {

using Bytes = std::vector<std::uint8_t>;

class BitBuilder {
public:
    BitBuilder& u(std::uint64_t value, unsigned count);
    BitBuilder& flag(bool value) { return u(value ? 1 : 0, 1); }
    BitBuilder& ue(std::uint64_t value);
    BitBuilder& se(std::int64_t value);
    // rbsp_stop_one_bit and zero bits to the byte boundary.
    BitBuilder& trailing();
    const Bytes& bytes() const { return bytes_; }
    std::uint64_t bitCount() const { return bits_; }

private:
    Bytes bytes_;
    std::uint64_t bits_ = 0;
};

// The RBSP with emulation-prevention bytes inserted (written independently of the
// code under test).
Bytes escapeRbsp(const Bytes& rbsp);

// An HEVC NAL unit: 2-byte header, then the escaped RBSP.
Bytes hevcNal(unsigned type, const Bytes& rbsp, unsigned layerId = 0, unsigned temporalIdPlus1 = 1);

// NAL units each behind 00 00 00 01.
Bytes annexB(std::initializer_list<Bytes> nals);

struct HevcVui {
    std::optional<std::uint32_t> aspectRatioIdc;  // 255 adds sar 4:3
    std::optional<bool> overscanAppropriate;
    bool videoSignalType = false;
    std::uint32_t videoFormat = 5;
    bool fullRange = false;
    bool colourDescription = false;
    std::uint32_t primaries = 2;
    std::uint32_t transfer = 2;
    std::uint32_t matrix = 2;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> timing;  // num_units_in_tick, time_scale
    bool bitstreamRestriction = false;
};

struct HevcSpsFields {
    std::uint32_t maxSubLayersMinus1 = 0;
    std::uint32_t tierFlag = 0;
    std::uint32_t profileIdc = 1;
    std::uint32_t levelIdc = 153;
    std::uint64_t spsId = 0;
    std::uint64_t chromaFormatIdc = 1;
    bool separateColourPlane = false;
    std::uint64_t width = 3840;
    std::uint64_t height = 2160;
    std::optional<std::array<std::uint64_t, 4>> conformanceWindow;  // left, right, top, bottom
    std::uint64_t bitDepthLumaMinus8 = 0;
    std::uint64_t bitDepthChromaMinus8 = 0;
    std::uint64_t pocLsbMinus4 = 4;
    bool scalingListData = false;  // writes default-predicted lists plus one explicit list
    bool pcm = false;
    std::uint64_t shortTermSetCount = 1;
    bool interRpsSets = false;  // sets after the first predicted from the one before
    std::uint64_t numNegativePics = 1;
    std::uint64_t numPositivePics = 0;
    std::uint64_t numLongTermPics = 0;
    std::optional<HevcVui> vui;
    bool extension = false;  // sps_extension_present_flag with sps_range_extension_flag set
};

Bytes hevcSpsRbsp(const HevcSpsFields& fields);
Bytes hevcVpsRbsp();
Bytes hevcPpsRbsp(std::uint64_t ppsId, std::uint64_t spsId = 0, std::uint32_t extraSliceHeaderBits = 0);
// A slice segment header up to slice_type, then a few bytes of "slice data".
Bytes hevcSliceRbsp(unsigned nalType, bool firstSliceInPicture, std::uint64_t ppsId, std::uint64_t sliceType,
                    std::uint32_t extraSliceHeaderBits = 0);

// Hand-built H.264 parameter sets.
struct H264Vui {
    std::optional<std::uint32_t> aspectRatioIdc;  // 255 adds sar 4:3
    std::optional<bool> overscanAppropriate;
    bool videoSignalType = false;
    std::uint32_t videoFormat = 5;
    bool fullRange = false;
    bool colourDescription = false;
    std::uint32_t primaries = 2;
    std::uint32_t transfer = 2;
    std::uint32_t matrix = 2;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> timing;  // num_units_in_tick, time_scale
    bool bitstreamRestriction = false;
};

struct H264SpsFields {
    std::uint32_t profileIdc = 77;
    std::uint32_t constraintFlags = 0x40;
    std::uint32_t levelIdc = 40;
    // Written only for the profiles that code them (100, 122, 244, ...).
    std::uint64_t chromaFormatIdc = 1;
    bool separateColourPlane = false;
    std::uint64_t bitDepthLumaMinus8 = 0;
    bool scalingMatrix = false;
    std::uint64_t pocType = 0;
    std::uint64_t pocCycleFrames = 0;  // type 1
    std::uint64_t widthInMbsMinus1 = 119;
    std::uint64_t heightInMapUnitsMinus1 = 67;
    bool frameMbsOnly = true;
    std::optional<std::array<std::uint64_t, 4>> cropping;  // left, right, top, bottom
    std::optional<H264Vui> vui;
};

Bytes h264SpsRbsp(const H264SpsFields& fields);
// An H.264 NAL unit: header byte (nal_ref_idc 3), then the escaped RBSP.
Bytes h264Nal(unsigned type, const Bytes& rbsp);
// A PPS NAL unit (id 0 for SPS 0) and a one-slice IDR NAL unit.
Bytes h264Pps();
Bytes h264IdrSlice();

}  // namespace TestSupport
