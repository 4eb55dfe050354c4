// The format description of a stream's parameter sets, and their SDP format parameters.
#include "FormatDescription.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "AnnexB.h"
#include "H264Sps.h"
#include "HevcSps.h"

namespace VideoBackend::videoNegotiation {
namespace {

// Turns a stream's parameter sets into a JSON record of codec, profile, level, tier, chroma, bit
// depth and colour, and derives SDP parameters from that record. describeFormat picks the codec
// from the first NAL unit and hands the bytes to one of two describers. Each takes one SPS, has it
// walked into a plain struct, works out the displayed size and maps the numbers to text through
// shared helpers. buildHevcFmtp starts from the finished record, so it has to turn the level text
// back into a number. Nothing is kept between calls.
constexpr unsigned kHevcSps = 33;
constexpr std::uint64_t kMinHevcSide = 2;
constexpr std::uint64_t kMaxHevcSide = 0x4000;

[[noreturn]] void fail() {
    throw Failure("unexpected_format");
}

// The type is the six bits below the top bit of the first header byte: 0x42 gives 33, an SPS. The
// unit must not be empty, as nal[0] is read unchecked.
unsigned hevcType(ByteView nal) {
    return (nal[0] >> 1) & 0x3F;
}

// The displayed size of a coded picture: computed in 64 bits, so a hostile SPS can
// neither wrap a side nor its cropping past the checks.
struct DisplaySize {
    std::uint64_t width;
    std::uint64_t height;
};

DisplaySize cropped(std::uint64_t codedWidth, std::uint64_t codedHeight, std::uint64_t cropX,
                    std::uint64_t cropY) {
    constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
    // A crop equal to the coded side is rejected too, so neither subtraction can wrap and each
    // displayed side is at least 1. The 32-bit limit applies to the coded size, before cropping. A
    // coded height of 1088 with a crop of 8 gives 1080.
    if (codedWidth > kMax32 || codedHeight > kMax32 || cropX >= codedWidth || cropY >= codedHeight) {
        fail();
    }
    return {codedWidth - cropX, codedHeight - cropY};
}

// Both describers fill this by position. Swapping two of the flags or two of the codes here would
// still compile but report wrong colours, so the order must match both initialiser lists.
struct Colour {
    bool signalTypePresent;
    bool fullRange;
    bool descriptionPresent;
    std::uint32_t primaries;
    std::uint32_t transfer;
    std::uint32_t matrix;
};

JsonValue colourJson(const Colour& colour) {
    // A code counts only when the colour description was present, and 1 is the only value given a
    // name. Any other code, or a missing description, reads "unspecified".
    const auto bt709 = [&colour](std::uint32_t value) {
        return JsonValue::FromString(colour.descriptionPresent && value == 1 ? "bt709" : "unspecified");
    };
    return JsonValue::FromObject({
        {"primaries", bt709(colour.primaries)},
        {"transfer", bt709(colour.transfer)},
        {"matrix", bt709(colour.matrix)},
        {"range", JsonValue::FromString(colour.signalTypePresent && colour.fullRange ? "full" : "limited")},
    });
}

JsonValue formatJson(std::vector<std::pair<std::string, JsonValue>> members, const DisplaySize& size,
                     bool includeSize) {
    // The size is computed by the callers in either case, so impossible cropping is rejected even
    // when width and height are left out of the record.
    if (includeSize) {
        members.emplace_back("width", JsonValue::FromUint64(size.width));
        members.emplace_back("height", JsonValue::FromUint64(size.height));
    }
    return JsonValue::FromObject(std::move(members));
}

std::string hevcProfile(const HevcSps& sps) {
    switch (sps.generalProfileIdc) {
        case 1:
            return "main";
        case 2:
            return "main10";
        // Profile 4 covers several chroma formats, so the chroma format decides the name; with
        // 4:2:0 it stays "unknown".
        case 4:
            return sps.chromaFormatIdc == 3 ? "main444" : sps.chromaFormatIdc == 2 ? "main42210" : "unknown";
        default:
            return "unknown";
    }
}

std::string h264Profile(std::uint32_t profileIdc) {
    switch (profileIdc) {
        case 77:
            return "main";
        case 66:
            return "baseline";
        case 100:
            return "high";
        case 122:
            return "high422";
        case 244:
            return "high444";
        default:
            return "unknown";
    }
}

// The callers split the level differently. HEVC codes thirty times the level: 153 gives 153 / 30 =
// 5 and 153 % 30 / 3 = 1, so "5.1". H.264 codes ten times the level: 41 gives "4.1".
std::string levelText(std::uint32_t whole, std::uint32_t tenth) {
    return std::to_string(whole) + "." + std::to_string(tenth);
}

// A level text "W.T" read as a decimal number times 30, rounded ("5.1" gives 153). Read
// without the C locale, which may use another decimal separator.
std::uint64_t levelId(const std::string& level) {
    const std::size_t point = level.find('.');
    std::uint64_t whole = 0;
    std::uint64_t fraction = 0;
    // Without a point, find returns npos and min cuts it to the text's length, so "5" is read
    // whole and gives 150. Text without digits leaves the preset 0.
    std::from_chars(level.data(), level.data() + std::min(point, level.size()), whole);
    std::uint64_t scale = 1;
    if (point != std::string::npos) {
        std::from_chars(level.data() + point + 1, level.data() + level.size(), fraction);
        // The scale comes from the number of characters behind the point, not from the parsed
        // value, so leading zeros count: "5.05" gives 5 / 100, not 5 / 10.
        for (std::size_t digits = level.size() - point - 1; digits > 0; --digits) {
            scale *= 10;
        }
    }
    // Tenths have no exact binary form, so the product can land just under the whole number;
    // rounding, where truncation could lose one, restores it.
    return static_cast<std::uint64_t>(std::llround(
        (static_cast<double>(whole) + static_cast<double>(fraction) / static_cast<double>(scale)) * 30));
}

}  // namespace

bool startsWithHevcParameterSet(std::span<const std::uint8_t> bytes) {
    // An H.264 SPS header such as 0x67 reads as type 51 under the HEVC rule, outside 32 to 34, and
    // so takes the H.264 path.
    const unsigned type = hevcType(splitAnnexB(bytes).front());
    return type >= 32 && type <= 34;
}

JsonValue describeFormat(std::span<const std::uint8_t> bytes, bool includeSize) {
    return startsWithHevcParameterSet(bytes) ? describeHevcFormat(bytes, includeSize)
                                             : describeH264Format(bytes, includeSize);
}

JsonValue describeHevcFormat(std::span<const std::uint8_t> bytes, bool includeSize) {
    const std::vector<ByteView> units = splitAnnexB(bytes);
    const ByteView* spsUnit = nullptr;
    // The first SPS decides and later ones are ignored. spsUnit points into units, so that vector
    // must stay alive and unchanged while the pointer is used.
    for (const ByteView& unit : units) {
        if (hevcType(unit) == kHevcSps) {
            spsUnit = &unit;
            break;
        }
    }
    // Two header bytes are cut off below, so a unit needs at least three bytes to leave any
    // payload to walk.
    if (spsUnit == nullptr || spsUnit->size() < 3) {
        fail();
    }
    RbspReader reader(spsUnit->subspan(2), true);
    const HevcSps sps = walkHevcSps(reader, HevcSpsUse::Description);

    if (sps.width < kMinHevcSide || sps.width > kMaxHevcSide || sps.height < kMinHevcSide ||
        sps.height > kMaxHevcSide) {
        fail();
    }
    // Conformance offsets count chroma samples, so they are scaled to luma pixels: by 2 across and
    // down for 4:2:0, by 2 across only for 4:2:2, by 1 for 4:4:4. A height of 1088 with confBottom
    // 4 in 4:2:0 loses 4 * 2 = 8 rows.
    const std::uint64_t subWidthC = sps.chromaFormatIdc == 3 ? 1 : 2;
    const std::uint64_t subHeightC = sps.chromaFormatIdc == 1 ? 2 : 1;
    const DisplaySize size =
        cropped(sps.width, sps.height, (std::uint64_t{sps.confLeft} + sps.confRight) * subWidthC,
                (std::uint64_t{sps.confTop} + sps.confBottom) * subHeightC);
    // walkHevcSps lets only 1, 2 and 3 through, so the last branch means exactly 4:2:0.
    const char* chroma = sps.chromaFormatIdc == 3 ? "444" : sps.chromaFormatIdc == 2 ? "422" : "420";
    return formatJson(
        {
            {"codec", JsonValue::FromString("h265")},
            {"profile", JsonValue::FromString(hevcProfile(sps))},
            {"level",
             JsonValue::FromString(levelText(sps.generalLevelIdc / 30, sps.generalLevelIdc % 30 / 3))},
            {"tier", JsonValue::FromString(sps.generalTierFlag == 1 ? "high" : "main")},
            {"chroma", JsonValue::FromString(chroma)},
            {"bitDepth", JsonValue::FromUint64(std::uint64_t{sps.bitDepthLumaMinus8} + 8)},
            {"color",
             colourJson({sps.videoSignalTypePresent, sps.videoFullRange, sps.colourDescriptionPresent,
                         sps.colourPrimaries, sps.transferCharacteristics, sps.matrixCoeffs})},
        },
        size, includeSize);
}

JsonValue describeH264Format(std::span<const std::uint8_t> bytes, bool includeSize) {
    // The stripped payload needs a name of its own because the reader works on it through the
    // whole walk.
    const std::vector<std::uint8_t> rbsp = stripEmulationPrevention(extractH264Sps(bytes));
    RbspReader reader(rbsp, false);
    const H264Sps sps = walkH264Sps(reader);

    // When frameMbsOnly is false, a map unit covers two macroblock rows, so both the height and
    // the vertical crop unit double. Progressive 4:2:0 with 67 map units minus 1 and cropBottom 4
    // gives 68 * 16 - 4 * 2 = 1080; interlaced with 33 and cropBottom 2 gives 34 * 16 * 2 - 2 * 4
    // = 1080.
    const std::uint64_t fieldFactor = sps.frameMbsOnly ? 1 : 2;
    const std::uint64_t cropUnitX = (sps.chromaFormatIdc == 1 || sps.chromaFormatIdc == 2) ? 2 : 1;
    const std::uint64_t cropUnitY = (sps.chromaFormatIdc == 1 ? 2 : 1) * fieldFactor;
    const DisplaySize size = cropped(16 * (std::uint64_t{sps.picWidthInMbsMinus1} + 1),
                                     16 * (std::uint64_t{sps.picHeightInMapUnitsMinus1} + 1) * fieldFactor,
                                     (std::uint64_t{sps.cropLeft} + sps.cropRight) * cropUnitX,
                                     (std::uint64_t{sps.cropTop} + sps.cropBottom) * cropUnitY);
    const char* chroma = sps.chromaFormatIdc == 1   ? "420"
                         : sps.chromaFormatIdc == 2 ? "422"
                         : sps.chromaFormatIdc == 3 ? "444"
                                                    : "400";
    return formatJson(
        {
            {"codec", JsonValue::FromString("h264")},
            {"profile", JsonValue::FromString(h264Profile(sps.profileIdc))},
            {"level", JsonValue::FromString(levelText(sps.levelIdc / 10, sps.levelIdc % 10))},
            {"tier", JsonValue::FromString("main")},
            {"chroma", JsonValue::FromString(chroma)},
            {"bitDepth", JsonValue::FromUint64(std::uint64_t{sps.bitDepthLumaMinus8} + 8)},
            {"color",
             colourJson({sps.videoSignalTypePresent, sps.videoFullRange, sps.colourDescriptionPresent,
                         sps.colourPrimaries, sps.transferCharacteristics, sps.matrixCoeffs})},
        },
        size, includeSize);
}

std::string buildHevcFmtp(std::span<const std::uint8_t> parameterSets) {
    // Despite its name, this also serves H.264 input, which gets its own parameter string.
    if (!startsWithHevcParameterSet(parameterSets)) {
        return buildH264Fmtp(parameterSets);
    }
    const JsonValue format = describeFormat(parameterSets, false);
    const std::string profile = format.At("profile").AsString(64);
    const std::string tier = format.At("tier").AsString(64);
    const std::string level = format.At("level").AsString(64);
    return "profile-id=" + std::string(profile == "main" ? "1" : "4") +
           ";tier-flag=" + (tier == "high" ? "1" : "0") + ";level-id=" + std::to_string(levelId(level)) +
           ";tx-mode=SRST";
}

}  // namespace VideoBackend::videoNegotiation
