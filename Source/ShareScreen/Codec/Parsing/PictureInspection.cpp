// Inspections of received pictures: key frame, parameter sets, size; safe on any bytes.
#include "PictureInspection.h"

#include <limits>
#include <span>

#include "Bitstream/BigEndian.h"
#include "Bitstream/StartCode.h"
#include "Protocol/Timing/FrameMarker.h"
#include "H264SpsParser.h"
#include "VideoBackend/Bitstream/AccessUnitParser.h"
#include "VideoBackend/Bitstream/FormatDescription.h"

namespace ShareScreen {

namespace {
// Answers what the receiver asks of a picture's bytes: is it a key frame, which parameter sets
// does it carry, how large is it. The questions can be put to raw bytes, or InspectPicture can
// parse once and the ReceivedPicture overloads then answer from that result, going back to the
// bytes for H.264 where the parse has no answer. Exceptions of the access-unit parser and the
// format description are caught here and become a negative or empty answer. No state is kept
// between calls.
constexpr std::uint8_t kH264IdrType = 5;

const char* ParserCodecName(ShareScreenCodec codec) { return codec == ShareScreenCodec::H265 ? "h265" : "h264"; }

// The type sits in the low 5 bits of the H.264 NAL header: 0x65 & 0x1F is 5, an IDR slice, while
// 0x67 gives 7 and does not match.
bool IsIdrHeader(std::uint8_t header) { return (header & 0x1F) == kH264IdrType; }

// Units behind 4-byte big-endian lengths; a length of 0 or one past the end ends the walk.
bool LengthPrefixedIdr(const std::uint8_t* data, std::size_t size) {
    std::size_t pos = 0;
    // pos never passes size, so the unsigned subtraction cannot wrap. With 12 bytes and a first
    // length of 5, pos moves from 0 to 9; the 3 bytes left cannot hold another length and the walk
    // ends.
    while (size - pos >= 4) {
        const std::uint32_t length = Bitstream::LoadU32BigEndian(data + pos);
        // Comparing with the bytes that remain, instead of adding to pos, avoids overflow for huge
        // lengths. Refusing 0 also guarantees that the header byte at pos + 4 exists.
        if (length == 0 || length > size - pos - 4) return false;
        if (IsIdrHeader(data[pos + 4])) return true;
        pos += 4 + static_cast<std::size_t>(length);
    }
    return false;
}

bool ReadH264Size(const std::uint8_t* data, std::size_t size, std::uint32_t& width, std::uint32_t& height) {
    int w = 0;
    int h = 0;
    // The outputs are written only after both values are known to be positive, so the casts to
    // unsigned cannot turn a negative number into a huge size.
    if (!ReadH264SpsSize(data, size, w, h) || w <= 0 || h <= 0) return false;
    width = static_cast<std::uint32_t>(w);
    height = static_cast<std::uint32_t>(h);
    return true;
}

bool ReadH265Size(const std::vector<std::uint8_t>& parameterSets, std::uint32_t& width, std::uint32_t& height) {
    if (parameterSets.empty()) return false;
    try {
        const JsonValue format = VideoBackend::videoNegotiation::describeFormat(parameterSets, true);
        // Bounded reads: a value above 32 bits must fail, never wrap into a valid size.
        constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
        // Both values are read before either output is written, so a failing height never leaves a
        // lone width behind.
        const std::uint64_t w = format.At("width").AsUint64(kMax);
        const std::uint64_t h = format.At("height").AsUint64(kMax);
        width = static_cast<std::uint32_t>(w);
        height = static_cast<std::uint32_t>(h);
        return true;
    } catch (...) {
        width = 0;
        height = 0;
        return false;
    }
}

}  // namespace

bool IsKeyFramePicture(const MediaFrameHeader& header, const std::uint8_t* data, std::size_t size) {
    if (header.codec == static_cast<std::uint32_t>(ShareScreenCodec::H265)) {
        return IsRandomAccessPicture(ShareScreenCodec::H265, data, size);
    }
    // A set header flag settles it without a scan; a clear one is not final, since the bytes may
    // still hold an IDR slice.
    return header.keyFrame != 0 || ContainsH264IdrSlice(data, size);
}

bool IsRandomAccessPicture(ShareScreenCodec codec, const std::uint8_t* data, std::size_t size) {
    if (data == nullptr || size == 0) return false;
    try {
        return VideoBackend::videoNegotiation::parseAccessUnitIrap({data, size}, ParserCodecName(codec)).keyFrame;
    } catch (...) {
        return false;
    }
}

bool ContainsH264IdrSlice(const std::uint8_t* data, std::size_t size) {
    // A 4-byte prefix and one NAL header byte need at least 5 bytes.
    if (data == nullptr || size <= 4) return false;
    const std::span<const std::uint8_t> bytes(data, size);
    bool foundStartCode = false;
    for (std::size_t position = Bitstream::NextStartCode(bytes, 0); position < size;) {
        const std::size_t header = position + Bitstream::StartCodeLength(bytes, position);
        if (header >= size) break;
        foundStartCode = true;
        if (IsIdrHeader(data[header])) return true;
        // The search resumes behind the header byte, so each round moves forward and the loop
        // ends.
        position = Bitstream::NextStartCode(bytes, header + 1);
    }
    // Once a start code was seen, the length reading must not be tried: it would take the start
    // code 00 00 00 01 for a unit of length 1.
    if (foundStartCode) return false;
    return LengthPrefixedIdr(data, size);
}

std::vector<std::uint8_t> ExtractParameterSets(ShareScreenCodec codec, const std::uint8_t* data, std::size_t size) {
    if (data == nullptr || size == 0) return {};
    try {
        return VideoBackend::videoNegotiation::parseAccessUnitIrap({data, size}, ParserCodecName(codec))
            .parameterSets;
    } catch (...) {
        return {};
    }
}

bool ReadPictureSize(ShareScreenCodec codec, const std::uint8_t* data, std::size_t size, std::uint32_t& width,
                     std::uint32_t& height) {
    width = 0;
    height = 0;
    if (data == nullptr || size == 0) return false;
    if (codec == ShareScreenCodec::H264) return ReadH264Size(data, size, width, height);
    return ReadH265Size(ExtractParameterSets(codec, data, size), width, height);
}

ReceivedPicture InspectPicture(ShareScreenCodec codec, const std::uint8_t* data, std::size_t size) {
    ReceivedPicture picture;
    if (data == nullptr || size == 0) return picture;
    try {
        picture.unit = VideoBackend::videoNegotiation::parseAccessUnitIrap({data, size}, ParserCodecName(codec));
    } catch (...) {
        // The marker is still looked for in the raw bytes when the parse fails; unit stays empty,
        // which tells later callers to parse for themselves.
        picture.frameMarker = ReadFrameMarker(codec, data, size);
        return picture;
    }
    const VideoBackend::AccessUnit& unit = *picture.unit;
    picture.randomAccess = unit.keyFrame;
    picture.parameterSets = unit.parameterSets;
    for (const auto& [offset, length] : unit.seiUnits) {
        picture.frameMarker = ReadFrameMarkerInUnit(codec, unit.data.data() + offset, length);
        // The first SEI unit with a marker wins; 0 means that none was found.
        if (picture.frameMarker != 0) break;
    }
    return picture;
}

bool IsKeyFramePicture(const MediaFrameHeader& header, const ReceivedPicture& picture, const std::uint8_t* data,
                       std::size_t size) {
    if (header.codec == static_cast<std::uint32_t>(ShareScreenCodec::H265)) return picture.randomAccess;
    if (header.keyFrame != 0) return true;
    // Without a parse the H.264 bytes are scanned, so a unit that the parser refused can still
    // count as a key frame.
    return picture.unit ? picture.unit->keyFrame : ContainsH264IdrSlice(data, size);
}

bool ReadPictureSize(ShareScreenCodec codec, const ReceivedPicture& picture, const std::uint8_t* data,
                     std::size_t size, std::uint32_t& width, std::uint32_t& height) {
    width = 0;
    height = 0;
    if (codec != ShareScreenCodec::H264) return ReadH265Size(picture.parameterSets, width, height);
    // The parameter sets hold the unit's first SPS; a unit with an SPS but no PPS has none.
    if (!picture.parameterSets.empty()) {
        return ReadH264Size(picture.parameterSets.data(), picture.parameterSets.size(), width, height);
    }
    // Scanning the whole unit finds the size even when the SPS came without a PPS.
    return ReadPictureSize(codec, data, size, width, height);
}

}  // namespace ShareScreen
