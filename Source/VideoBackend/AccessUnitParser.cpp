/*
 * Turns the bytes of one access unit into an AccessUnit with normalized start codes and flags
 * describing its picture; H.264 is delegated, HEVC is parsed here. HEVC takes two passes over the
 * split units: PpsTable first collects what slice headers depend on, then HevcParse checks, copies
 * and classifies each unit in stream order. The first pass must be complete before the second,
 * because a slice header cannot be read past its PPS id without the matching PPS. Malformed HEVC
 * ends in a Failure, so no partial result is returned. A separate function lists NAL types as text
 * for logs.
 */
#include "VideoBackend/AccessUnitParser.h"

#include <array>
#include <optional>

#include "VideoBackend/AnnexB.h"
#include "VideoBackend/Failure.h"
#include "VideoBackend/H264AccessUnit.h"
#include "VideoBackend/RbspReader.h"

namespace VideoBackend::videoNegotiation {
namespace {

constexpr std::array<std::uint8_t, 4> kStartCode{0, 0, 0, 1};
constexpr unsigned kVps = 32;
constexpr unsigned kSps = 33;
constexpr unsigned kPps = 34;
constexpr unsigned kPrefixSei = 39;
constexpr std::uint32_t kMaxPpsId = 63;
constexpr std::uint32_t kMaxSpsId = 15;
constexpr std::size_t kMaxListedUnits = 32;

[[noreturn]] void fail() {
    throw Failure("unexpected_format");
}

// The type is the six bits below the top bit of the first header byte: 0x40 gives 32 (VPS), 0x26
// gives 19. The unit must not be empty, which splitAnnexB ensures.
unsigned hevcType(ByteView unit) {
    return (unit[0] >> 1) & 0x3F;
}

// Covers the whole IRAP range including the reserved types 22 and 23, since the extra slice header
// flag is present for all of them.
bool isIrap(unsigned type) {
    return type >= 16 && type <= 23;
}

void appendUnit(std::vector<std::uint8_t>& out, ByteView unit) {
    out.insert(out.end(), kStartCode.begin(), kStartCode.end());
    out.insert(out.end(), unit.begin(), unit.end());
}

// num_extra_slice_header_bits of every PPS seen, by pps_pic_parameter_set_id.
class PpsTable {
public:
    // Runs before the per-unit header check, so add() tests the size of a PPS itself.
    void scan(const std::vector<ByteView>& units, bool irap) {
        for (const ByteView unit : units) {
            if (hevcType(unit) == kPps) {
                add(unit, irap);
            }
        }
    }

    // The range test must come first: the id is read from a slice header and indexes the array.
    // nullopt also means that no PPS with this id was seen.
    std::optional<std::uint32_t> extraSliceHeaderBits(std::uint32_t ppsId) const {
        if (ppsId > kMaxPpsId || !extraBits_[ppsId]) {
            return std::nullopt;
        }
        return extraBits_[ppsId];
    }

private:
    void add(ByteView unit, bool irap) {
        if (unit.size() < 3) {
            fail();
        }
        RbspReader reader(unit.subspan(2), true);
        const std::uint32_t ppsId = reader.readUe();
        const std::uint32_t spsId = reader.readUe();
        if (ppsId > kMaxPpsId || spsId > kMaxSpsId) {
            fail();
        }
        // Our own streams use one parameter set of each kind.
        if (!irap && (ppsId != 0 || spsId != 0)) {
            fail();
        }
        reader.skipBits(2);  // dependent_slice_segments_enabled_flag, output_flag_present_flag
        // A later PPS with the same id replaces the earlier value.
        extraBits_[ppsId] = reader.readBits(3);
    }

    std::array<std::optional<std::uint32_t>, kMaxPpsId + 1> extraBits_{};
};

struct HevcParse {
    AccessUnit unit;
    PpsTable pps;
    bool irap = false;
    bool sawVps = false;
    bool sawSps = false;
    bool sawPps = false;
    std::optional<unsigned> sliceType;  // NAL type of the slices seen
    unsigned firstSlices = 0;

    // The masks split the two header bytes: 0x81 covers the forbidden bit and the top layer id
    // bit, 0xF8 the other five layer id bits, 0x07 the temporal id. The size test also makes the
    // later subspan(2) valid.
    void checkHeader(ByteView nal) const {
        // forbidden_zero_bit and nuh_layer_id clear, nuh_temporal_id_plus1 not zero.
        if (nal.size() < 2 || (nal[0] & 0x81) != 0 || (nal[1] & 0x07) == 0 || (nal[1] & 0xF8) != 0) {
            fail();
        }
    }

    // Reads just enough of the slice header to classify the picture. The fields have no fixed
    // offsets, so they must be read in exactly this order.
    void addSlice(ByteView nal, unsigned type) {
        if (sliceType && *sliceType != type) {
            fail();  // one picture type per unit
        }
        sliceType = type;
        unit.hasPicture = true;
        unit.pictureNalType = static_cast<std::int32_t>(type);
        unit.rasl = type == 8 || type == 9;
        if (irap ? (type >= 16 && type <= 21) : (type == 19 || type == 20)) {
            unit.keyFrame = true;
        }
        RbspReader reader(nal.subspan(2), true);
        const bool firstSliceInPicture = reader.readFlag();
        if (isIrap(type)) {
            reader.skipBits(1);  // no_output_of_prior_pics_flag
        }
        const std::optional<std::uint32_t> extraBits = pps.extraSliceHeaderBits(reader.readUe());
        if (!extraBits) {
            fail();
        }
        // Later segments carry further fields at this point, so parsing stops; they have still
        // been checked for type and a known PPS.
        if (!firstSliceInPicture) {
            return;
        }
        if (++firstSlices > 1) {
            fail();  // a second picture in the unit
        }
        reader.skipBits(*extraBits);
        const std::uint32_t sliceTypeCode = reader.readUe();
        // HEVC codes slice types as 0 for B, 1 for P and 2 for I.
        if (sliceTypeCode > 2) {
            fail();
        }
        if (sliceTypeCode == 0) {
            unit.hasBSlices = true;
        }
    }

    void add(ByteView nal) {
        checkHeader(nal);
        const unsigned type = hevcType(nal);
        if (type == kPrefixSei) {
            // Must be taken before the unit is appended: the current size plus four start code
            // bytes is where its header will stand, for example 4 for the first unit.
            unit.seiUnits.emplace_back(unit.data.size() + kStartCode.size(), nal.size());
        }
        appendUnit(unit.data, nal);
        if (type >= kVps && type <= kPps) {
            appendUnit(unit.parameterSets, nal);
            (type == kVps ? sawVps : type == kSps ? sawSps : sawPps) = true;
        } else if (type <= 31) {
            // Types 0 to 31 are the picture data range; types above 34 are copied without further
            // parsing.
            addSlice(nal, type);
        }
    }
};

AccessUnit parseHevc(ByteView data, ByteView parameterSets, bool irap) {
    HevcParse parse;
    parse.irap = irap;
    parse.unit.codec = "h265";
    // Empty sets are allowed here, but splitAnnexB would throw on them. They are scanned before
    // the unit's own PPS so that the latter win for the same id.
    if (!parameterSets.empty()) {
        parse.pps.scan(splitAnnexB(parameterSets), irap);
    }
    // Split once: the PPS scan and the walk below see the same units.
    const std::vector<ByteView> units = splitAnnexB(data);
    parse.pps.scan(units, irap);
    // Four bytes per unit cover start codes widened from three to four bytes, so the copy does not
    // reallocate.
    parse.unit.data.reserve(data.size() + 4 * units.size());
    for (const ByteView nal : units) {
        parse.add(nal);
    }
    // Slices without a first segment mean the start of the picture is missing. A unit with no
    // slices at all passes, with hasPicture false.
    if (parse.sliceType && parse.firstSlices != 1) {
        fail();
    }
    // A partial set is dropped only from parameterSets; its units remain in data.
    if (!(parse.sawVps && parse.sawSps && parse.sawPps)) {
        parse.unit.parameterSets.clear();
    }
    return std::move(parse.unit);
}

const char* hevcTypeName(unsigned type) {
    switch (type) {
        case 32:
            return "(VPS)";
        case 33:
            return "(SPS)";
        case 34:
            return "(PPS)";
        case 19:
        case 20:
            return "(IDR)";
        case 21:
            return "(CRA)";
        case 16:
        case 17:
        case 18:
            return "(BLA)";
        default:
            return "";
    }
}

}  // namespace

AccessUnit parseAccessUnit(std::span<const std::uint8_t> data, std::string_view codec,
                           std::span<const std::uint8_t> parameterSets, bool irap) {
    // The H.264 path uses neither parameterSets nor irap.
    if (codec == "h264") {
        return windows::video::normalizeH264AccessUnit(data);
    }
    if (codec != "h265") {
        throw Failure("unsupported_profile");
    }
    return parseHevc(data, parameterSets, irap);
}

std::string describeNalUnits(std::span<const std::uint8_t> data, std::string_view codec) {
    try {
        const bool hevc = codec == "h265";
        std::string text;
        std::size_t count = 0;
        for (const ByteView unit : splitAnnexB(data)) {
            // The 33rd unit adds the ellipsis and ends the list.
            if (++count > kMaxListedUnits) {
                text += ",...";
                break;
            }
            if (!text.empty()) {
                text += ',';
            }
            const unsigned type = hevc ? hevcType(unit) : (unit[0] & 0x1Fu);
            text += std::to_string(type);
            if (hevc) {
                text += hevcTypeName(type);
            }
        }
        return text;
    } catch (...) {
        return "invalid-annex-b";
    }
}

}  // namespace VideoBackend::videoNegotiation
