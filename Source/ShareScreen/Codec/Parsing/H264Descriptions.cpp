// The texts the H.264 decoder logs about a packet and its SPS.
#include "H264Descriptions.h"

#include <algorithm>

namespace ShareScreen {
namespace {

// Turns parsed H.264 data into short one-line texts for the log. The framing description is the
// widest: it joins the packet's size and framing flags, its unit types, its first bytes and, when
// an SPS can be read, the stream's profile, level and size. The helpers return fixed words for
// unknown codes and empty input, and the byte and type lists are cut at the two limits here so
// that a large packet still gives a short line.
constexpr std::size_t kHexPrefixBytes = 16;
constexpr std::size_t kListedTypes = 10;

const char* YesNo(bool value) {
    return value ? "YES" : "NO";
}

}  // namespace

std::string H264ProfileName(std::uint32_t profileIdc) {
    switch (profileIdc) {
    case 66: return "Baseline";
    case 77: return "Main";
    case 88: return "Extended";
    case 100: return "High";
    case 110: return "High10";
    case 122: return "High422";
    case 244: return "High444";
    default: return "Unknown";
    }
}

std::string H264ChromaName(std::uint32_t chromaFormatIdc) {
    switch (chromaFormatIdc) {
    case 0: return "monochrome";
    case 1: return "4:2:0";
    case 2: return "4:2:2";
    case 3: return "4:4:4";
    default: return "unknown";
    }
}

// The code is ten times the level, so 40 gives "4.0" and 31 gives "3.1". The value 9 is the
// exception and stands for level 1b.
std::string H264LevelName(std::uint32_t levelIdc) {
    if (levelIdc == 9) {
        return "1b";
    }
    return std::to_string(levelIdc / 10) + "." + std::to_string(levelIdc % 10);
}

// An SPS can be valid while its size is not, because parsing may stop after the chroma fields; the
// frame part is then left out.
std::string DescribeSps(const SpsInfo& info) {
    if (!info.valid) {
        return "profile=(unknown)";
    }
    std::string text = "profile=" + H264ProfileName(info.profileIdc) + "(" + std::to_string(info.profileIdc) +
                       ") level=" + H264LevelName(info.levelIdc) + " chroma=" + H264ChromaName(info.chromaFormatIdc) +
                       " separateColorPlane=" + YesNo(info.separateColourPlane);
    if (info.sizeValid) {
        text += " frame=" + std::to_string(info.width) + "x" + std::to_string(info.height);
    }
    return text;
}

std::string HexPrefix(const std::uint8_t* data, std::size_t size) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    if (data == nullptr) {
        return text;
    }
    for (std::size_t i = 0; i < std::min(size, kHexPrefixBytes); ++i) {
        if (i > 0) {
            text += ' ';
        }
        // High half first, so 0x67 becomes "67".
        text += kDigits[data[i] >> 4];
        text += kDigits[data[i] & 0x0F];
    }
    return text;
}

std::string NalTypeList(const std::vector<NaluView>& units) {
    if (units.empty()) {
        return "(none)";
    }
    std::string text;
    for (std::size_t i = 0; i < std::min(units.size(), kListedTypes); ++i) {
        if (i > 0) {
            text += ',';
        }
        text += std::to_string(units[i].type);
    }
    // Marks a cut list: twelve units give ten types followed by ",...".
    if (units.size() > kListedTypes) {
        text += ",...";
    }
    return text;
}

// The two framing flags are printed as passed in and are not checked against the bytes. Null data
// only leaves the prefix empty; the units are described separately.
std::string DescribeNaluFraming(const std::uint8_t* data, std::size_t size, const std::vector<NaluView>& units,
                                bool startCode, bool lengthPrefixed) {
    std::string text = "bytes=" + std::to_string(size) + " startCode=" + YesNo(startCode) +
                       " lengthPrefixed=" + YesNo(lengthPrefixed) + " nals=" + std::to_string(units.size()) +
                       " types=" + NalTypeList(units) + " sps=" + YesNo(ContainsNalType(units, 7)) +
                       " pps=" + YesNo(ContainsNalType(units, 8)) + " idr=" + YesNo(ContainsNalType(units, 5)) +
                       " prefix=\"" + HexPrefix(data, size) + "\"";
    // Uses the first SPS among the units. If there is none or it cannot be read, the text ends
    // after the byte prefix.
    const SpsInfo info = FindSpsInfo(units);
    if (info.valid) {
        text += " " + DescribeSps(info);
    }
    return text;
}

}  // namespace ShareScreen
