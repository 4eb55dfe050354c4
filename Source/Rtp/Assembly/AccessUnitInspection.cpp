// Checks an Annex-B access unit and puts its parameter sets first for the decoder.
#include "AccessUnitInspection.h"

#include "Rtc/Media/AnnexB.h"

namespace Share {

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

// Units are kept as offsets into the picture; their bytes are copied only after the parameter sets
// have been checked.
struct Unit {
    std::size_t begin;  // first byte after the start code
    std::size_t size;
    bool parameterSet;
};

}  // namespace

// The output is cleared before the input is read, so normalized must not be the buffer that
// picture views. On failure it is left empty, though randomAccess may already be true.
bool InspectAccessUnit(std::span<const uint8_t> picture, bool isH265, std::vector<uint8_t>& normalized,
                       bool& randomAccess, bool requireParameterSets) {
    normalized.clear();
    randomAccess = false;
    const std::size_t headerSize = isH265 ? 2 : 1;
    // One bit per parameter set type, counted from the first: H.265 types 32 to 34 fill bits 0 to
    // 2, H.264 types 7 and 8 fill bits 0 and 1.
    const unsigned completeMask = isH265 ? 0x7u : 0x3u;

    std::vector<Unit> units;
    unsigned mask = 0;
    const auto* base = reinterpret_cast<const std::byte*>(picture.data());
    rtc::ForEachNalUnit(std::as_bytes(picture), [&](const std::byte* nal, std::size_t size) {
        if (size < headerSize) return;
        const std::size_t begin = static_cast<std::size_t>(nal - base);
        // For H.264 a first byte of 0x67 gives 0x67 & 0x1F = 7, an SPS; for H.265 0x40 gives 0x40
        // >> 1 = 32, a VPS.
        const unsigned type = isH265 ? (picture[begin] >> 1) & 0x3F : picture[begin] & 0x1F;
        const unsigned firstParameterSet = isH265 ? 32 : 7;
        const bool parameterSet = type >= firstParameterSet && type < firstParameterSet + (isH265 ? 3u : 2u);
        if (parameterSet) mask |= 1u << (type - firstParameterSet);
        if (isH265 ? (type >= 16 && type <= 21) : type == 5) randomAccess = true;
        units.push_back({begin, size, parameterSet});
    });
    // An H.264 unit with only a PPS has mask 2 instead of 3 and fails. With no parameter sets at
    // all it passes unless they are required.
    if ((mask != 0 || requireParameterSets) && mask != completeMask) return false;

    bool hasPicture = false;
    normalized.reserve(picture.size());
    for (const bool parameterSets : {true, false}) {
        for (const auto& unit : units) {
            if (unit.parameterSet != parameterSets) continue;
            hasPicture = hasPicture || !unit.parameterSet;
            normalized.insert(normalized.end(), kStartCode, kStartCode + 4);
            normalized.insert(normalized.end(), picture.begin() + static_cast<std::ptrdiff_t>(unit.begin),
                              picture.begin() + static_cast<std::ptrdiff_t>(unit.begin + unit.size));
        }
    }
    if (!hasPicture) normalized.clear();
    return hasPicture;
}

}  // namespace Share
