// Walking the HEVC sequence parameter set.
#include "HevcSps.h"

#include <algorithm>

#include "Failure.h"
#include "VuiSignal.h"

namespace VideoBackend::videoNegotiation {
namespace {

// Caps from the HEVC syntax that bound every loop of the walk.
constexpr std::uint32_t kMaxPocLsbMinus4 = 12;
// Together with the cap of 128 pictures this bounds predicted sets as well: each can hold one
// entry more than the set before it, so 63 of them after a full first set reach at most 191.
constexpr std::uint32_t kMaxShortTermRefPicSets = 64;
constexpr std::uint64_t kMaxPicturesPerSet = 128;
constexpr std::uint32_t kMaxLongTermRefPics = 32;
// maxSubLayersMinus1 comes from a 3-bit field, so it is at most 7 and the flag arrays cannot be
// overrun.
constexpr unsigned kMaxSubLayers = 8;

[[noreturn]] void fail() {
    throw Failure("unexpected_format");
}

void skipUe(RbspReader& reader, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        reader.readUe();
    }
}

// The general part is 2 + 1 + 5 + 32 + 48 = 88 profile bits and 8 level bits. Each sub-layer
// repeats those two blocks, each only if its flag is set, which is why 88 and 8 are skipped below.
void walkProfileTierLevel(RbspReader& reader, unsigned maxSubLayersMinus1, HevcSps& sps) {
    reader.skipBits(2);  // general_profile_space
    sps.generalTierFlag = reader.readBits(1);
    sps.generalProfileIdc = reader.readBits(5);
    reader.skipBits(32);  // general_profile_compatibility_flags
    reader.skipBits(48);  // constraint flags
    sps.generalLevelIdc = reader.readBits(8);
    bool profilePresent[kMaxSubLayers] = {};
    bool levelPresent[kMaxSubLayers] = {};
    for (unsigned i = 0; i < maxSubLayersMinus1; ++i) {
        profilePresent[i] = reader.readFlag();
        levelPresent[i] = reader.readFlag();
    }
    // Flag pairs and padding always add up to 16 bits: with two sub-layers, 4 flag bits and 2 * 6
    // = 12 reserved bits. With none, neither is coded.
    if (maxSubLayersMinus1 > 0) {
        reader.skipBits(2 * (8 - maxSubLayersMinus1));  // reserved_zero_2bits
    }
    for (unsigned i = 0; i < maxSubLayersMinus1; ++i) {
        reader.skipBits((profilePresent[i] ? 88 : 0) + (levelPresent[i] ? 8 : 0));
    }
}

void skipScalingListData(RbspReader& reader) {
    for (unsigned sizeId = 0; sizeId < 4; ++sizeId) {
        // The largest size codes only matrices 0 and 3, hence the step of 3; the other sizes code
        // all six.
        for (unsigned matrixId = 0; matrixId < 6; matrixId += (sizeId == 3) ? 3 : 1) {
            if (!reader.readFlag()) {  // scaling_list_pred_mode_flag
                reader.readUe();       // scaling_list_pred_matrix_id_delta
                continue;
            }
            // Gives 16 coefficients for sizeId 0 and 64 for the rest, since larger matrices are
            // still coded as 64 values.
            const unsigned coefficients = std::min(64u, 1u << (4 + 2 * sizeId));
            if (sizeId > 1) {
                reader.readUe();  // scaling_list_dc_coef_minus8 (se, same length)
            }
            skipUe(reader, coefficients);  // scaling_list_delta_coef (se)
        }
    }
}

void skipShortTermRefPicSets(RbspReader& reader) {
    const std::uint32_t setCount = reader.readUe();
    if (setCount > kMaxShortTermRefPicSets) {
        fail();
    }
    std::uint64_t previousDeltaPocs = 0;
    for (std::uint32_t i = 0; i < setCount; ++i) {
        if (i > 0 && reader.readFlag()) {  // inter_ref_pic_set_prediction_flag
            reader.skipBits(1);            // delta_rps_sign
            reader.readUe();               // abs_delta_rps_minus1
            std::uint64_t deltaPocs = 0;
            // The bound is inclusive: a predicted set codes one entry more than the previous set
            // has pictures.
            for (std::uint64_t j = 0; j <= previousDeltaPocs; ++j) {
                const bool usedByCurrent = reader.readFlag();
                // The second flag is in the stream only when the first is 0, so the short circuit
                // must stay. After a set of 3, the bits 1, 01, 00, 1 make four entries, three of
                // them counted.
                const bool useDelta = usedByCurrent || reader.readFlag();
                deltaPocs += useDelta ? 1 : 0;
            }
            previousDeltaPocs = deltaPocs;
            continue;
        }
        // C++ does not fix which readUe runs first, but both codes are consumed either way and
        // only their sum is used.
        const std::uint64_t pictures = std::uint64_t{reader.readUe()} + reader.readUe();
        if (pictures > kMaxPicturesPerSet) {
            fail();
        }
        for (std::uint64_t k = 0; k < pictures; ++k) {
            reader.readUe();     // delta_poc_s0/s1_minus1
            reader.skipBits(1);  // used_by_curr_pic_s0/s1_flag
        }
        previousDeltaPocs = pictures;
    }
}

}  // namespace

// No field can be jumped to: most lengths depend on earlier values, so a single misread shifts
// everything behind it, including the recorded VUI position. Description use is stricter, refusing
// streams that the format record could not express.
HevcSps walkHevcSps(RbspReader& reader, HevcSpsUse use) {
    HevcSps sps;
    reader.skipBits(4);  // sps_video_parameter_set_id
    const unsigned maxSubLayersMinus1 = reader.readBits(3);
    reader.skipBits(1);  // sps_temporal_id_nesting_flag
    walkProfileTierLevel(reader, maxSubLayersMinus1, sps);

    reader.readUe();  // sps_seq_parameter_set_id
    sps.chromaFormatIdc = reader.readUe();
    if (sps.chromaFormatIdc == 0 || sps.chromaFormatIdc > 3) {
        fail();
    }
    if (sps.chromaFormatIdc == 3) {
        sps.separateColourPlane = reader.readFlag();
        if (sps.separateColourPlane && use == HevcSpsUse::Description) {
            fail();
        }
    }
    sps.width = reader.readUe();
    sps.height = reader.readUe();
    if (reader.readFlag()) {  // conformance_window_flag
        sps.confLeft = reader.readUe();
        sps.confRight = reader.readUe();
        sps.confTop = reader.readUe();
        sps.confBottom = reader.readUe();
    }
    sps.bitDepthLumaMinus8 = reader.readUe();
    sps.bitDepthChromaMinus8 = reader.readUe();
    // The record has a single bit depth, taken from luma, so differing depths cannot be described.
    if (use == HevcSpsUse::Description && sps.bitDepthLumaMinus8 != sps.bitDepthChromaMinus8) {
        fail();
    }
    // Kept because it sets the width of the long-term picture entries further down, and capped so
    // that width stays at 17 bits or less.
    const std::uint32_t pocLsbMinus4 = reader.readUe();
    if (pocLsbMinus4 > kMaxPocLsbMinus4) {
        fail();
    }
    const bool orderingForAllLayers = reader.readFlag();
    // If the flag is 0, only one triple is coded, for the highest sub-layer. With
    // maxSubLayersMinus1 = 2 the loop runs once, otherwise for 0, 1 and 2.
    for (unsigned i = orderingForAllLayers ? 0 : maxSubLayersMinus1; i <= maxSubLayersMinus1; ++i) {
        skipUe(reader, 3);  // max_dec_pic_buffering, max_num_reorder_pics, max_latency_increase
    }
    skipUe(reader, 6);  // coding block and transform sizes and depths

    // The second flag exists only when the first is 1; && keeps it from being read otherwise.
    if (reader.readFlag() && reader.readFlag()) {  // scaling_list_enabled, sps_scaling_list_data_present
        skipScalingListData(reader);
    }
    reader.skipBits(2);       // amp_enabled_flag, sample_adaptive_offset_enabled_flag
    if (reader.readFlag()) {  // pcm_enabled_flag
        reader.skipBits(8);   // PCM sample bit depths
        skipUe(reader, 2);    // PCM coding block sizes
        reader.skipBits(1);   // pcm_loop_filter_disabled_flag
    }
    skipShortTermRefPicSets(reader);
    if (reader.readFlag()) {  // long_term_ref_pics_present_flag
        // Two pictures with pocLsbMinus4 = 4 take 2 * 9 = 18 bits.
        const std::uint32_t longTermPictures = reader.readUe();
        if (longTermPictures > kMaxLongTermRefPics) {
            fail();
        }
        // lt_ref_pic_poc_lsb_sps (pocLsbMinus4 + 4 bits) and used_by_curr_pic_lt_sps_flag
        reader.skipBits(std::uint64_t{longTermPictures} * (pocLsbMinus4 + 5));
    }
    reader.skipBits(2);  // sps_temporal_mvp_enabled_flag, strong_intra_smoothing_enabled_flag

    // Taken before the flag is read, so that it names the flag's own bit and not the one behind
    // it.
    sps.vuiFlagPosition = reader.position();
    sps.vuiPresent = reader.readFlag();
    if (sps.vuiPresent) {
        walkVuiSignalType(reader, sps);
    }
    return sps;
}

}  // namespace VideoBackend::videoNegotiation
