// Hand-built H.264 and HEVC bits and NAL units for parser tests.
#include "BitstreamBuilder.h"

#include <bit>
#include <stdexcept>

namespace TestSupport {

// Appends the low count bits of value, highest first, and opens a new zero byte whenever the last
// one is full. On an empty builder u(5, 3) writes 101, giving the byte 0xA0. A count of 0 writes
// nothing; 64 is the most that value can hold.
BitBuilder& BitBuilder::u(std::uint64_t value, unsigned count) {
    for (unsigned i = count; i > 0; --i) {
        if (bits_ % 8 == 0) {
            bytes_.push_back(0);
        }
        if ((value >> (i - 1)) & 1u) {
            bytes_.back() |= static_cast<std::uint8_t>(0x80u >> (bits_ % 8));
        }
        ++bits_;
    }
    return *this;
}

// Unsigned Exp-Golomb code: value + 1 in binary, after one zero fewer than it has digits. For 3
// the code is 100, so 00100 is written; 0 becomes the single bit 1. The largest 64-bit value is
// out of range, since adding 1 wraps to 0.
BitBuilder& BitBuilder::ue(std::uint64_t value) {
    const std::uint64_t code = value + 1;
    const unsigned length = static_cast<unsigned>(std::bit_width(code));
    u(0, length - 1);
    return u(code, length);
}

BitBuilder& BitBuilder::se(std::int64_t value) {
    // Signed values take turns in the unsigned code, positive first: 0, 1, -1, 2, -2 become 0, 1,
    // 2, 3, 4.
    return ue(value > 0 ? static_cast<std::uint64_t>(2 * value - 1) : static_cast<std::uint64_t>(-2 * value));
}

BitBuilder& BitBuilder::trailing() {
    // The stop bit is written even when the data already ends on a byte boundary, which then adds
    // a whole 0x80 byte. A reader finds the end of the data by this last set bit.
    u(1, 1);
    while (bits_ % 8 != 0) {
        u(0, 1);
    }
    return *this;
}

Bytes escapeRbsp(const Bytes& rbsp) {
    Bytes out;
    int zeros = 0;
    for (const std::uint8_t byte : rbsp) {
        // After two zero bytes, a byte of 0 to 3 could look like a start code or an escape, so a 3
        // goes in front: 00 00 01 becomes 00 00 03 01. The 3 breaks the run, so counting starts
        // again, and 00 00 00 00 becomes 00 00 03 00 00.
        if (zeros == 2 && byte <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    return out;
}

Bytes hevcNal(unsigned type, const Bytes& rbsp, unsigned layerId, unsigned temporalIdPlus1) {
    // The six-bit layer id spans both bytes: its top bit ends the first and the other five start
    // the second. Type 33 in layer 0 with temporalIdPlus1 of 1 gives 0x42 0x01. The header itself
    // is not escaped.
    Bytes nal{static_cast<std::uint8_t>((type << 1) | (layerId >> 5)),
              static_cast<std::uint8_t>(((layerId & 0x1F) << 3) | temporalIdPlus1)};
    const Bytes escaped = escapeRbsp(rbsp);
    nal.insert(nal.end(), escaped.begin(), escaped.end());
    return nal;
}

// Expects NAL units that are already escaped; otherwise their own bytes could pass for a start
// code.
Bytes annexB(std::initializer_list<Bytes> nals) {
    Bytes out;
    for (const Bytes& nal : nals) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), nal.begin(), nal.end());
    }
    return out;
}

namespace {

// The general part is 96 bits long: 8 for tier and profile, 32 of compatibility flags, 48 of
// constraint flags and 8 for the level. Sub-layer data follows only when there is more than one
// sub-layer.
void writeProfileTierLevel(BitBuilder& bits, const HevcSpsFields& f) {
    bits.u(0, 2).u(f.tierFlag, 1).u(f.profileIdc, 5);
    bits.u(0x60000000, 32);    // compatibility flags 1 and 2
    bits.u(0x90, 8).u(0, 40);  // progressive source, frame only; the rest zero
    bits.u(f.levelIdc, 8);
    for (std::uint32_t i = 0; i < f.maxSubLayersMinus1; ++i) {
        bits.flag(i == 0).flag(true);  // sub-layer 0 carries a profile, every sub-layer a level
    }
    if (f.maxSubLayersMinus1 > 0) {
        // The standard pads the flag pairs to eight once there are any: 2 sub-layers write 4 flag
        // bits and then 12 zeros, 16 bits in all.
        bits.u(0, 2 * (8 - f.maxSubLayersMinus1));
    }
    for (std::uint32_t i = 0; i < f.maxSubLayersMinus1; ++i) {
        if (i == 0) {
            bits.u(0, 24).u(0, 32).u(0, 32);  // 88 bits of sub-layer profile
        }
        bits.u(f.levelIdc, 8);
    }
}

void writeScalingListData(BitBuilder& bits) {
    for (unsigned sizeId = 0; sizeId < 4; ++sizeId) {
        // The largest size has only matrices 0 and 3, hence the step of 3. That makes 6 + 6 + 6 +
        // 2 = 20 lists, of which a single one is spelled out so that a parser meets both forms.
        for (unsigned matrixId = 0; matrixId < 6; matrixId += sizeId == 3 ? 3 : 1) {
            const bool explicitList = sizeId == 2 && matrixId == 1;
            bits.flag(explicitList);
            if (!explicitList) {
                // A delta of 0 stands for the default list, so no coefficients follow.
                bits.ue(0);
                continue;
            }
            // A separate DC value exists only from sizeId 2 up, and that size has 64 coded
            // coefficients. Moving the explicit list to a smaller size would mean dropping this
            // line, and for sizeId 0 also writing just 16 coefficients.
            bits.se(8);  // dc
            for (unsigned k = 0; k < 64; ++k) {
                bits.se(k % 3 == 0 ? 1 : 0);
            }
        }
    }
}

void writeShortTermSets(BitBuilder& bits, const HevcSpsFields& f) {
    bits.ue(f.shortTermSetCount);
    std::uint64_t previousDeltaPocs = 0;
    for (std::uint64_t i = 0; i < f.shortTermSetCount; ++i) {
        // The first set has no earlier one to be predicted from, so the flag is left out for it.
        if (i > 0) {
            bits.flag(f.interRpsSets);
        }
        if (i > 0 && f.interRpsSets) {
            bits.flag(false).ue(0);  // delta_rps_sign, abs_delta_rps_minus1
            std::uint64_t deltaPocs = 0;
            // A predicted set has one entry more than the previous set has pictures, hence <=.
            // With 5 before, j runs from 0 to 5, entries 2 and 5 are dropped, and the new count is
            // 4. The count must match what a parser derives, or the next set is read with the
            // wrong length.
            for (std::uint64_t j = 0; j <= previousDeltaPocs; ++j) {
                // used, not used but kept, dropped: in turn
                bits.flag(j % 3 == 0);
                if (j % 3 != 0) {
                    bits.flag(j % 3 == 1);
                }
                deltaPocs += j % 3 == 2 ? 0 : 1;
            }
            previousDeltaPocs = deltaPocs;
            continue;
        }
        bits.ue(f.numNegativePics).ue(f.numPositivePics);
        for (std::uint64_t k = 0; k < f.numNegativePics + f.numPositivePics; ++k) {
            bits.ue(k % 4).flag(k % 2 == 0);
        }
        previousDeltaPocs = f.numNegativePics + f.numPositivePics;
    }
}

void writeVui(BitBuilder& bits, const HevcVui& vui) {
    bits.flag(vui.aspectRatioIdc.has_value());
    if (vui.aspectRatioIdc) {
        bits.u(*vui.aspectRatioIdc, 8);
        // 255 means an explicit sample aspect ratio, here 4:3, as two 16-bit numbers.
        if (*vui.aspectRatioIdc == 255) {
            bits.u(4, 16).u(3, 16);
        }
    }
    bits.flag(vui.overscanAppropriate.has_value());
    if (vui.overscanAppropriate) {
        bits.flag(*vui.overscanAppropriate);
    }
    bits.flag(vui.videoSignalType);
    if (vui.videoSignalType) {
        bits.u(vui.videoFormat, 3).flag(vui.fullRange).flag(vui.colourDescription);
        if (vui.colourDescription) {
            bits.u(vui.primaries, 8).u(vui.transfer, 8).u(vui.matrix, 8);
        }
    }
    bits.flag(false).flag(false).flag(false).flag(
        false);        // chroma loc, neutral chroma, field seq, frame field
    bits.flag(false);  // default_display_window_flag
    bits.flag(vui.timing.has_value());
    if (vui.timing) {
        // The pair is units per tick, then time scale: 1 and 60 mean 60 pictures a second.
        bits.u(vui.timing->first, 32).u(vui.timing->second, 32);
        bits.flag(false).flag(false);  // poc proportional, hrd parameters
    }
    bits.flag(vui.bitstreamRestriction);
    if (vui.bitstreamRestriction) {
        bits.flag(false).flag(true).flag(true);  // tiles fixed, mvs over pic boundaries, restricted ref lists
        bits.ue(0).ue(2).ue(1).ue(15).ue(15);
    }
}

}  // namespace

// Writes the fields in the order the standard reads them. Nothing marks where a field begins, so
// one bit too many or too few shifts whatever comes after it. Values are not checked, which lets a
// test ask for ones out of range.
Bytes hevcSpsRbsp(const HevcSpsFields& f) {
    BitBuilder bits;
    bits.u(0, 4).u(f.maxSubLayersMinus1, 3).flag(true);
    writeProfileTierLevel(bits, f);
    bits.ue(f.spsId).ue(f.chromaFormatIdc);
    // Only 4:4:4 has this flag in the stream; for other formats separateColourPlane is ignored.
    if (f.chromaFormatIdc == 3) {
        bits.flag(f.separateColourPlane);
    }
    bits.ue(f.width).ue(f.height);
    bits.flag(f.conformanceWindow.has_value());
    if (f.conformanceWindow) {
        // The offsets count chroma units, not luma samples: at 4:2:0 a bottom offset of 4 cuts 8
        // rows, taking 1088 to 1080.
        for (const std::uint64_t offset : *f.conformanceWindow) {
            bits.ue(offset);
        }
    }
    bits.ue(f.bitDepthLumaMinus8).ue(f.bitDepthChromaMinus8).ue(f.pocLsbMinus4);
    bits.flag(true);  // sub-layer ordering info for every sub-layer
    // The bound is inclusive because the field is a count minus 1; a stream with one sub-layer
    // still needs one triple.
    for (std::uint32_t i = 0; i <= f.maxSubLayersMinus1; ++i) {
        bits.ue(4).ue(2).ue(0);
    }
    // Sizes are log2 values with a base: coding blocks start at 8 and double 3 times to 64, and
    // transforms go from 4 to 32.
    bits.ue(0).ue(3).ue(0).ue(3).ue(2).ue(2);  // block and transform sizes and depths
    bits.flag(f.scalingListData);
    if (f.scalingListData) {
        bits.flag(true);
        writeScalingListData(bits);
    }
    bits.flag(false).flag(true);  // amp, sample adaptive offset
    bits.flag(f.pcm);
    if (f.pcm) {
        // Both PCM depths are written minus 1, so 7 means 8 bits. Block sizes then run from 8 to
        // 16.
        bits.u(7, 4).u(7, 4).ue(0).ue(1).flag(false);
    }
    writeShortTermSets(bits, f);
    bits.flag(f.numLongTermPics > 0);
    if (f.numLongTermPics > 0) {
        bits.ue(f.numLongTermPics);
        for (std::uint64_t k = 0; k < f.numLongTermPics; ++k) {
            // Each entry is as wide as the picture order count's low bits, so pocLsbMinus4 of 4
            // gives 8 bits; higher bits of k are cut off.
            bits.u(k, static_cast<unsigned>(f.pocLsbMinus4 + 4)).flag(true);
        }
    }
    bits.flag(true).flag(true);  // temporal mvp, strong intra smoothing
    bits.flag(f.vui.has_value());
    if (f.vui) {
        writeVui(bits, *f.vui);
    }
    bits.flag(f.extension);
    if (f.extension) {
        bits.flag(true).u(0, 7);  // sps_range_extension_flag only
        bits.u(0x1FF, 9);         // the nine range-extension flags, all set
    }
    return bits.trailing().bytes();
}

Bytes hevcVpsRbsp() {
    BitBuilder bits;
    bits.u(0, 4).flag(true).flag(true).u(0, 6).u(0, 3).flag(true).u(0xFFFF, 16);
    // The same profile block as for an SPS, written out for a single sub-layer. Level 153 is 5.1
    // times 30.
    bits.u(0, 2).u(0, 1).u(1, 5).u(0x60000000, 32).u(0x90, 8).u(0, 40).u(153, 8);
    bits.flag(true).ue(4).ue(2).ue(0).u(0, 6).ue(0).flag(false).flag(false);
    return bits.trailing().bytes();
}

Bytes hevcPpsRbsp(std::uint64_t ppsId, std::uint64_t spsId, std::uint32_t extraSliceHeaderBits) {
    BitBuilder bits;
    // extraSliceHeaderBits is a three-bit count, 0 to 7. Give hevcSliceRbsp the same number,
    // because a parser skips that many bits before the slice type.
    bits.ue(ppsId).ue(spsId).flag(false).flag(false).u(extraSliceHeaderBits, 3);
    bits.flag(false).flag(false).ue(0).ue(0).se(0).flag(false).flag(false).flag(false);
    return bits.trailing().bytes();
}

Bytes hevcSliceRbsp(unsigned nalType, bool firstSliceInPicture, std::uint64_t ppsId, std::uint64_t sliceType,
                    std::uint32_t extraSliceHeaderBits) {
    BitBuilder bits;
    bits.flag(firstSliceInPicture);
    // Types 16 to 23 are the random access pictures, whose slice headers carry one more flag,
    // no_output_of_prior_pics_flag.
    if (nalType >= 16 && nalType <= 23) {
        bits.flag(false);
    }
    bits.ue(ppsId);
    // Only a first slice gets the extra bits and the slice type; for a later one sliceType and
    // extraSliceHeaderBits have no effect.
    if (firstSliceInPicture) {
        bits.u(0, extraSliceHeaderBits);
        bits.ue(sliceType);
    } else {
        bits.flag(false).u(5, 8);  // dependent_slice_segment_flag, slice_segment_address (any)
    }
    bits.u(0xA5C3, 16);  // stand-in slice data
    return bits.trailing().bytes();
}

namespace {

// Only these profiles carry chroma format, bit depth and scaling fields in the SPS. For others,
// such as 66 or 77, h264SpsRbsp leaves the fields out and a parser must assume 8-bit 4:2:0.
bool codesChromaFormat(std::uint32_t profileIdc) {
    for (const std::uint32_t profile :
         {100u, 110u, 122u, 244u, 44u, 83u, 86u, 118u, 128u, 138u, 139u, 134u, 135u}) {
        if (profile == profileIdc) {
            return true;
        }
    }
    return false;
}

void writeH264Vui(BitBuilder& bits, const H264Vui& vui) {
    bits.flag(vui.aspectRatioIdc.has_value());
    if (vui.aspectRatioIdc) {
        bits.u(*vui.aspectRatioIdc, 8);
        if (*vui.aspectRatioIdc == 255) {
            bits.u(4, 16).u(3, 16);
        }
    }
    bits.flag(vui.overscanAppropriate.has_value());
    if (vui.overscanAppropriate) {
        bits.flag(*vui.overscanAppropriate);
    }
    bits.flag(vui.videoSignalType);
    if (vui.videoSignalType) {
        bits.u(vui.videoFormat, 3).flag(vui.fullRange).flag(vui.colourDescription);
        if (vui.colourDescription) {
            bits.u(vui.primaries, 8).u(vui.transfer, 8).u(vui.matrix, 8);
        }
    }
    bits.flag(false);  // chroma_loc_info_present_flag
    bits.flag(vui.timing.has_value());
    if (vui.timing) {
        // H.264 counts two ticks to a frame, unlike HEVC, so 60 frames a second is 1 and 120.
        bits.u(vui.timing->first, 32).u(vui.timing->second, 32).flag(true);  // fixed_frame_rate_flag
    }
    bits.flag(false).flag(false);  // nal and vcl hrd parameters
    bits.flag(false);              // pic_struct_present_flag
    bits.flag(vui.bitstreamRestriction);
    if (vui.bitstreamRestriction) {
        // The last two values mean no reordering and a buffer of one frame, in line with the
        // single reference frame that h264SpsRbsp writes.
        bits.flag(true).ue(2).ue(1).ue(16).ue(16).ue(0).ue(1);
    }
}

}  // namespace

Bytes h264SpsRbsp(const H264SpsFields& f) {
    BitBuilder bits;
    bits.u(f.profileIdc, 8).u(f.constraintFlags, 8).u(f.levelIdc, 8).ue(0);
    if (codesChromaFormat(f.profileIdc)) {
        bits.ue(f.chromaFormatIdc);
        if (f.chromaFormatIdc == 3) {
            bits.flag(f.separateColourPlane);
        }
        // One field sets both the luma and the chroma depth.
        bits.ue(f.bitDepthLumaMinus8).ue(f.bitDepthLumaMinus8).flag(false);
        bits.flag(f.scalingMatrix);
        if (f.scalingMatrix) {
            // There are six 4x4 lists, followed by six 8x8 lists for 4:4:4 or two otherwise. Every
            // second one is left absent, so that a parser also meets the fallback case.
            const unsigned lists = f.chromaFormatIdc == 3 ? 12 : 8;
            for (unsigned i = 0; i < lists; ++i) {
                bits.flag(i % 2 == 0);
                if (i % 2 == 0) {
                    // Deltas that climb, then one that ends the list early (nextScale 0).
                    const unsigned size = i < 6 ? 16 : 64;
                    for (unsigned j = 0; j < size / 2; ++j) {
                        bits.se(1);
                    }
                    // The scale starts at 8. For 16 entries, eight steps of 1 bring it to 16 and
                    // -16 takes it to 0; for 64 entries, 32 steps reach 40 and -40 ends it.
                    bits.se(-(8 + static_cast<std::int64_t>(size / 2)));
                }
            }
        }
    }
    bits.ue(0);  // log2_max_frame_num_minus4
    bits.ue(f.pocType);
    // Type 2 needs no further fields, so it falls through both branches.
    if (f.pocType == 0) {
        bits.ue(2);
    } else if (f.pocType == 1) {
        bits.flag(false).se(-1).se(2).ue(f.pocCycleFrames);
        for (std::uint64_t i = 0; i < f.pocCycleFrames; ++i) {
            // The offsets repeat -2, -1, 0, 1, 2, so that signs are mixed.
            bits.se(static_cast<std::int64_t>(i % 5) - 2);
        }
    }
    bits.ue(1).flag(false);  // max_num_ref_frames, gaps
    // Sizes are in 16-sample macroblocks minus 1: 119 gives 1920 wide and, for frame-only coding,
    // 67 gives 1088 high. Without frameMbsOnly a height unit covers two macroblock rows.
    bits.ue(f.widthInMbsMinus1).ue(f.heightInMapUnitsMinus1);
    bits.flag(f.frameMbsOnly);
    if (!f.frameMbsOnly) {
        bits.flag(false);
    }
    bits.flag(true);  // direct_8x8_inference_flag
    bits.flag(f.cropping.has_value());
    if (f.cropping) {
        for (const std::uint64_t offset : *f.cropping) {
            bits.ue(offset);
        }
    }
    bits.flag(f.vui.has_value());
    if (f.vui) {
        writeH264Vui(bits, *f.vui);
    }
    return bits.trailing().bytes();
}

Bytes h264Nal(unsigned type, const Bytes& rbsp) {
    // 0x60 sets the two reference bits to 3, so type 7 gives 0x67. The type must stay below 32 to
    // leave those bits alone.
    Bytes nal{static_cast<std::uint8_t>(0x60 | type)};
    const Bytes escaped = escapeRbsp(rbsp);
    nal.insert(nal.end(), escaped.begin(), escaped.end());
    return nal;
}

// Refers to SPS 0, the id that h264SpsRbsp writes. Unlike hevcPpsRbsp it returns a finished NAL
// unit, header and escaping included.
Bytes h264Pps() {
    BitBuilder bits;
    bits.ue(0).ue(0).flag(false).flag(false).ue(0).ue(0).ue(0).flag(false).u(0, 2).se(0).se(0).se(0);
    bits.flag(true).flag(false).flag(false);
    return h264Nal(8, bits.trailing().bytes());
}

Bytes h264IdrSlice() {
    BitBuilder bits;
    bits.ue(0).ue(7).ue(0).u(0, 4).ue(0).u(0x5A5A, 16);
    return h264Nal(5, bits.trailing().bytes());
}

}  // namespace TestSupport
