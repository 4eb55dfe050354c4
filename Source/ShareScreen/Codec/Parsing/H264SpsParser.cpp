// Reading an H.264 SPS for profile, level, chroma format and cropped size.
#include "H264SpsParser.h"

#include <limits>
#include <span>

#include "Bitstream/EmulationPrevention.h"

namespace ShareScreen {
namespace {

// Reads the header fields of an H.264 SPS to learn the profile, chroma format and visible picture
// size. A unit is stripped of its header and emulation bytes, then read bit by bit in two stages:
// profile and chroma first, geometry second. The fields have variable length, so even unwanted
// ones must be read in order to reach the next. If the first stage fails the result is empty; if
// only the second fails, the profile data is kept without a valid size.
constexpr std::uint8_t kSpsType = 7;
// The largest count the standard allows; it also bounds the loop that skips that many values.
constexpr std::uint32_t kLongestPocCycle = 255;
// A larger picture keeps its computed width and height but is not marked as having a valid size.
constexpr std::uint64_t kLargestSide = 16384;

// The fields after the chroma block that the size needs.
struct SpsGeometry {
    std::uint32_t widthInMbsMinus1 = 0;
    std::uint32_t heightInMapUnitsMinus1 = 0;
    bool frameMbsOnly = true;
    std::uint32_t crop[4] = {0, 0, 0, 0};  // left, right, top, bottom
};

bool SkipUe(BitReader& reader, unsigned count = 1) {
    std::uint32_t ignored = 0;
    for (unsigned i = 0; i < count; ++i) {
        if (!reader.ReadUe(ignored)) {
            return false;
        }
    }
    return true;
}

// A count of zero reads nothing and succeeds, which an empty picture-order cycle relies on.
bool SkipSe(BitReader& reader, std::uint32_t count = 1) {
    std::int32_t ignored = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!reader.ReadSe(ignored)) {
            return false;
        }
    }
    return true;
}

bool SkipBits(BitReader& reader, unsigned count) {
    std::uint32_t ignored = 0;
    return reader.ReadBits(count, ignored);
}

// seq_parameter_set_data from profile_idc to the chroma block's end.
bool ReadProfileAndChroma(BitReader& reader, SpsInfo& info) {
    std::uint32_t spsId = 0;
    if (!reader.ReadBits(8, info.profileIdc) || !reader.ReadBits(8, info.constraintFlags) ||
        !reader.ReadBits(8, info.levelIdc) || !reader.ReadUe(spsId)) {
        return false;
    }
    // Other profiles carry none of the fields below, so reading on would take later fields for
    // chroma data. The chroma format keeps its initial value.
    if (!ProfileHasChromaFormat(info.profileIdc)) {
        return true;
    }
    if (!reader.ReadUe(info.chromaFormatIdc)) {
        return false;
    }
    // The flag exists in the stream only for 4:4:4.
    if (info.chromaFormatIdc == 3 && !reader.ReadBit(info.separateColourPlane)) {
        return false;
    }
    bool scalingMatrix = false;
    // Passes over the luma and chroma bit depths and the transform bypass flag.
    if (!SkipUe(reader, 2) || !SkipBits(reader, 1) || !reader.ReadBit(scalingMatrix)) {
        return false;
    }
    // 4:4:4 has 12 lists and the other formats 8. The first six hold 16 entries each and the rest
    // 64.
    const unsigned lists = scalingMatrix ? (info.chromaFormatIdc == 3 ? 12 : 8) : 0;
    for (unsigned i = 0; i < lists; ++i) {
        bool present = false;
        if (!reader.ReadBit(present) || (present && !reader.SkipScalingList(i < 6 ? 16 : 64))) {
            return false;
        }
    }
    return true;
}

// From log2_max_frame_num_minus4 to the crop offsets; false ends the parse.
bool ReadGeometry(BitReader& reader, SpsGeometry& geometry) {
    std::uint32_t pocType = 0;
    if (!SkipUe(reader) || !reader.ReadUe(pocType)) {
        return false;
    }
    // Each picture-order type has its own fields: type 0 has one value, type 1 a flag, two offsets
    // and a counted cycle, and type 2 none. Larger types are not defined, so the fields after them
    // could not be located.
    if (pocType == 0 && !SkipUe(reader)) {
        return false;
    }
    if (pocType == 1) {
        std::uint32_t cycle = 0;
        if (!SkipBits(reader, 1) || !SkipSe(reader, 2) || !reader.ReadUe(cycle) || cycle > kLongestPocCycle ||
            !SkipSe(reader, cycle)) {
            return false;
        }
    }
    if (pocType > 2) {
        return false;
    }
    bool cropping = false;
    // Skips the reference frame count and the flag for gaps in frame numbers, which come before
    // the size.
    if (!SkipUe(reader) || !SkipBits(reader, 1) || !reader.ReadUe(geometry.widthInMbsMinus1) ||
        !reader.ReadUe(geometry.heightInMapUnitsMinus1) || !reader.ReadBit(geometry.frameMbsOnly)) {
        return false;
    }
    // The macroblock-adaptive flag is present only when the stream may contain field-coded
    // pictures.
    if (!geometry.frameMbsOnly && !SkipBits(reader, 1)) {
        return false;
    }
    if (!SkipBits(reader, 1) || !reader.ReadBit(cropping)) {
        return false;
    }
    // Without cropping nothing is read and the four offsets stay zero.
    for (std::uint32_t& offset : geometry.crop) {
        if (cropping && !reader.ReadUe(offset)) {
            return false;
        }
    }
    return true;
}

// Size is whole macroblocks minus the crop. For 1920x1080 frames, 119 gives 120 * 16 = 1920 and 67
// gives 68 * 16 = 1088; with 4:2:0 a bottom crop of 4 counts units of 2 rows, so 1088 - 8 = 1080.
void ComputeSize(const SpsGeometry& geometry, SpsInfo& info) {
    // Widened before the addition, since adding 1 to the largest 32-bit value would wrap to 0.
    const std::uint64_t codedWidth = (std::uint64_t{geometry.widthInMbsMinus1} + 1) * 16;
    // When fields are allowed, a map unit covers two macroblock rows, hence 32 lines.
    const std::uint64_t codedHeight =
        (std::uint64_t{geometry.heightInMapUnitsMinus1} + 1) * (geometry.frameMbsOnly ? 16 : 32);
    // Separately coded colour planes are each treated as monochrome, so crop offsets then count
    // single samples.
    const std::uint32_t chromaArrayType = info.separateColourPlane ? 0 : info.chromaFormatIdc;
    const std::uint64_t subWidthC = (chromaArrayType == 1 || chromaArrayType == 2) ? 2 : 1;
    const std::uint64_t subHeightC = chromaArrayType == 1 ? 2 : 1;
    const std::uint64_t cropUnitX = chromaArrayType != 0 ? subWidthC : 1;
    const std::uint64_t cropUnitY = (chromaArrayType != 0 ? subHeightC : 1) * (geometry.frameMbsOnly ? 1 : 2);
    const std::uint64_t cropX = (std::uint64_t{geometry.crop[0]} + geometry.crop[1]) * cropUnitX;
    const std::uint64_t cropY = (std::uint64_t{geometry.crop[2]} + geometry.crop[3]) * cropUnitY;
    // A crop that removes the whole picture leaves the size unset; this check also keeps the
    // subtractions below from wrapping.
    if (cropX >= codedWidth || cropY >= codedHeight) {
        return;
    }
    const std::uint64_t width = codedWidth - cropX;
    const std::uint64_t height = codedHeight - cropY;
    if (width > std::numeric_limits<std::uint32_t>::max() || height > std::numeric_limits<std::uint32_t>::max()) {
        return;
    }
    info.width = static_cast<std::uint32_t>(width);
    info.height = static_cast<std::uint32_t>(height);
    info.sizeValid = width >= 1 && width <= kLargestSide && height >= 1 && height <= kLargestSide;
}

}  // namespace

// Reads into 64 bits first so that a value outside the 32-bit range is refused and not wrapped.
// `value` is unchanged on failure.
bool BitReader::ReadSe(std::int32_t& value) {
    std::int64_t signedValue = 0;
    if (!reader_.ReadSe(signedValue, kLongestUeZeros) || signedValue < std::numeric_limits<std::int32_t>::min() ||
        signedValue > std::numeric_limits<std::int32_t>::max()) {
        return false;
    }
    value = static_cast<std::int32_t>(signedValue);
    return true;
}

// The entries are delta-coded and their number in the stream depends on their values, so the list
// must be decoded to find where it ends.
bool BitReader::SkipScalingList(unsigned size) {
    std::int64_t lastScale = 8;
    std::int64_t nextScale = 8;
    for (unsigned j = 0; j < size; ++j) {
        // Once the next scale is 0, the rest of the list repeats the last one and takes no bits. A
        // first delta of -8 does this at once, since 8 - 8 = 0.
        if (nextScale != 0) {
            std::int32_t delta = 0;
            if (!ReadSe(delta)) {
                return false;
            }
            // Mathematical modulo: a delta below -256 must still land in 0..255.
            nextScale = ((lastScale + delta + 256) % 256 + 256) % 256;
        }
        if (nextScale != 0) {
            lastScale = nextScale;
        }
    }
    return true;
}

// Drops the header byte and the 03 inserted after two zero bytes, so 00 00 03 01 reads as 00 00
// 01. A unit with only a header gives an empty result.
std::vector<std::uint8_t> NalPayloadToRbsp(const NaluView& unit) {
    if (unit.data == nullptr || unit.size <= 1) {
        return {};
    }
    return Bitstream::RemoveEmulationPrevention(
        std::span<const std::uint8_t>(unit.data + 1, static_cast<std::size_t>(unit.size - 1)));
}

bool ProfileHasChromaFormat(std::uint32_t profileIdc) {
    switch (profileIdc) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86:
    case 118: case 128: case 138: case 139: case 134: case 135:
        return true;
    default:
        return false;
    }
}

SpsInfo ParseSps(const NaluView& unit) {
    if (unit.data == nullptr || unit.size == 0 || unit.type != kSpsType) {
        return {};
    }
    const std::vector<std::uint8_t> rbsp = NalPayloadToRbsp(unit);
    BitReader reader(rbsp);
    SpsInfo info;
    if (!ReadProfileAndChroma(reader, info)) {
        return {};
    }
    // Set before the geometry is read, so a failure there still leaves the profile, level and
    // chroma usable.
    info.valid = true;
    SpsGeometry geometry;
    if (ReadGeometry(reader, geometry)) {
        ComputeSize(geometry, info);
    }
    return info;
}

// The first SPS decides: if it cannot be parsed, later ones are not tried.
SpsInfo FindSpsInfo(const std::vector<NaluView>& units) {
    for (const NaluView& unit : units) {
        if (unit.type == kSpsType) {
            return ParseSps(unit);
        }
    }
    return {};
}

// Accepts either framing. Both sizes are 0 whenever the result is false.
bool ReadH264SpsSize(const std::uint8_t* data, std::size_t size, int& width, int& height) {
    width = 0;
    height = 0;
    std::vector<std::uint8_t> annexB;
    bool startCode = false;
    bool lengthPrefixed = false;
    if (!NormalizeToAnnexB(data, size, annexB, startCode, lengthPrefixed)) {
        return false;
    }
    // The views point into `annexB`, which must outlive this call; the returned info holds plain
    // values.
    const SpsInfo info = FindSpsInfo(SplitAnnexB(annexB.data(), annexB.size()));
    if (!info.sizeValid) {
        return false;
    }
    // A valid size has sides of at most 16384, so the conversion to int cannot overflow.
    width = static_cast<int>(info.width);
    height = static_cast<int>(info.height);
    return true;
}

// An SPS that could not be read passes, so only a known mismatch is refused. Otherwise it takes
// 4:2:0 in Baseline, Main or High; High10 (110), for example, is turned down.
bool IsWindowsDecodableSps(const SpsInfo& info) {
    if (!info.valid) {
        return true;
    }
    return info.chromaFormatIdc == 1 && !info.separateColourPlane &&
           (info.profileIdc == 66 || info.profileIdc == 77 || info.profileIdc == 100);
}

}  // namespace ShareScreen
