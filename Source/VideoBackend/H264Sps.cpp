/*
 * Reads an H.264 sequence parameter set bit by bit and builds the SDP format line from its first
 * bytes. The walk has to consume each field in coded order, since most have variable length and
 * nothing marks where the next one starts; values that are not kept are still read. The extraction
 * path is separate: it normalises the input, cuts out the first SPS and hands its raw bytes to the
 * format line, without using the walk. Content rejected here ends in the same Failure.
 */
#include "VideoBackend/H264Sps.h"

#include <array>
#include <cstdio>

#include "Bitstream/StartCode.h"
#include "VideoBackend/H264AccessUnit.h"
#include "VideoBackend/VuiSignal.h"

namespace VideoBackend::videoNegotiation {
namespace {

constexpr std::uint32_t kMaxPocCycleFrames = 256;

[[noreturn]] void fail() {
    throw Failure("unexpected_format");
}

// Profiles whose SPS codes chroma format, bit depths and scaling matrices.
bool codesChromaFormat(std::uint32_t profileIdc) {
    constexpr std::array<std::uint32_t, 13> kProfiles{100, 110, 122, 244, 44,  83, 86,
                                                      118, 128, 138, 139, 134, 135};
    for (const std::uint32_t profile : kProfiles) {
        if (profile == profileIdc) {
            return true;
        }
    }
    return false;
}

// Consumes one scaling list without keeping it. Once nextScale becomes 0 no further deltas are
// coded, so the loop runs on without reading. With lastScale 8, a first delta of -8 gives 0 and
// ends the reading after one value.
void skipScalingList(RbspReader& reader, unsigned size) {
    std::int64_t lastScale = 8;
    std::int64_t nextScale = 8;
    for (unsigned j = 0; j < size; ++j) {
        if (nextScale != 0) {
            const std::int64_t delta = reader.readSe();
            // The second modulo is needed because % keeps the sign of a negative operand: 8 - 300
            // + 256 = -36 stays -36, and adding 256 brings it to 220.
            nextScale = ((lastScale + delta + 256) % 256 + 256) % 256;
        }
        if (nextScale != 0) {
            lastScale = nextScale;
        }
    }
}

void walkChromaAndScaling(RbspReader& reader, H264Sps& sps) {
    sps.chromaFormatIdc = reader.readUe();
    if (sps.chromaFormatIdc > 3) {
        fail();
    }
    if (sps.chromaFormatIdc == 3) {
        reader.skipBits(1);  // separate_colour_plane_flag
    }
    sps.bitDepthLumaMinus8 = reader.readUe();
    reader.readUe();          // bit_depth_chroma_minus8
    reader.skipBits(1);       // qpprime_y_zero_transform_bypass_flag
    if (reader.readFlag()) {  // seq_scaling_matrix_present_flag
        // 4:4:4 has six 8x8 lists instead of two. The first six lists are always 4x4, hence 16
        // entries against 64.
        const unsigned lists = sps.chromaFormatIdc == 3 ? 12 : 8;
        for (unsigned i = 0; i < lists; ++i) {
            if (reader.readFlag()) {
                skipScalingList(reader, i < 6 ? 16 : 64);
            }
        }
    }
}

void walkPictureOrderCount(RbspReader& reader) {
    const std::uint32_t type = reader.readUe();
    if (type == 0) {
        reader.readUe();  // log2_max_pic_order_cnt_lsb_minus4
    } else if (type == 1) {
        reader.skipBits(1);  // delta_pic_order_always_zero_flag
        reader.readSe();     // offset_for_non_ref_pic
        reader.readSe();     // offset_for_top_to_bottom_field
        const std::uint32_t cycle = reader.readUe();
        // The count comes from the stream, so it is bounded before it drives the loop; 256 itself
        // is accepted. Type 2 has no further fields and passes through without reading.
        if (cycle > kMaxPocCycleFrames) {
            fail();
        }
        for (std::uint32_t i = 0; i < cycle; ++i) {
            reader.readSe();  // offset_for_ref_frame
        }
    } else if (type > 2) {
        fail();
    }
}

}  // namespace

H264Sps walkH264Sps(RbspReader& reader) {
    H264Sps sps;
    sps.profileIdc = reader.readBits(8);
    sps.constraintFlags = reader.readBits(8);
    sps.levelIdc = reader.readBits(8);
    reader.readUe();  // seq_parameter_set_id
    if (codesChromaFormat(sps.profileIdc)) {
        walkChromaAndScaling(reader, sps);
    }
    reader.readUe();  // log2_max_frame_num_minus4
    walkPictureOrderCount(reader);
    reader.readUe();     // max_num_ref_frames
    reader.skipBits(1);  // gaps_in_frame_num_value_allowed_flag
    sps.picWidthInMbsMinus1 = reader.readUe();
    sps.picHeightInMapUnitsMinus1 = reader.readUe();
    sps.frameMbsOnly = reader.readFlag();
    if (!sps.frameMbsOnly) {
        reader.skipBits(1);  // mb_adaptive_frame_field_flag
    }
    reader.skipBits(1);       // direct_8x8_inference_flag
    if (reader.readFlag()) {  // frame_cropping_flag
        sps.cropLeft = reader.readUe();
        sps.cropRight = reader.readUe();
        sps.cropTop = reader.readUe();
        sps.cropBottom = reader.readUe();
    }
    // Taken before the flag is read, so it is the position of the flag bit itself, not of the bit
    // behind it.
    sps.vuiFlagPosition = reader.position();
    sps.vuiPresent = reader.readFlag();
    if (sps.vuiPresent) {
        walkVuiSignalType(reader, sps);
    }
    return sps;
}

// Returns the first SPS without its start code and NAL header byte, with any emulation prevention
// bytes still in it. For 00 00 00 01 67 64 00 1F the header 0x67 & 0x1F is 7, and the result
// starts at 64. Input without an SPS fails.
std::vector<std::uint8_t> extractH264Sps(std::span<const std::uint8_t> bytes) {
    const std::vector<std::uint8_t> sets = windows::video::normalizeH264AccessUnit(bytes).parameterSets;
    const std::span<const std::uint8_t> view(sets);
    // The normaliser puts every unit behind 00 00 00 01.
    for (std::size_t p = Bitstream::NextStartCode(view, 0); p + 5 <= sets.size();
         p = Bitstream::NextStartCode(view, p + 4)) {
        if ((sets[p + 4] & 0x1F) == 7) {
            const std::size_t end = Bitstream::NextStartCode(view, p + 5);
            return std::vector<std::uint8_t>(sets.begin() + static_cast<std::ptrdiff_t>(p + 5),
                                             sets.begin() + static_cast<std::ptrdiff_t>(end));
        }
    }
    fail();
}

std::string buildH264Fmtp(std::span<const std::uint8_t> bytes) {
    const std::vector<std::uint8_t> sps = extractH264Sps(bytes);
    // Profile, constraint flags and level are the first three bytes: 64 00 1F becomes
    // profile-level-id=64001f. The finished text is 70 characters, which fits the buffer.
    if (sps.size() < 3) {
        fail();
    }
    char text[96];
    std::snprintf(text, sizeof text,
                  "profile-level-id=%02x%02x%02x;packetization-mode=1;level-asymmetry-allowed=1", sps[0],
                  sps[1], sps[2]);
    return text;
}

}  // namespace VideoBackend::videoNegotiation
