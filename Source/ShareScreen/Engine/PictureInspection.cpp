// Inspections of received pictures: key frame, parameter sets, size; safe on any bytes.
#include "PictureInspection.h"

#include <limits>
#include <span>

#include "ShareScreen/Codec/H264SpsParser.h"
#include "VideoBackend/AccessUnitParser.h"
#include "VideoBackend/FormatDescription.h"

namespace ShareScreen {

namespace {
// Answers questions about one received picture from its bytes alone, without decoding it. IDR
// slices of H.264 are found by a scan written out here, while random access checks and parameter
// sets come from the backend's access unit parser, whose exceptions become false or an empty
// vector. The key frame check picks between the two by codec. The size comes from the SPS reader
// for H.264 and from the extracted parameter sets otherwise.
constexpr std::uint8_t kH264IdrType = 5;

const char* ParserCodecName(ShareScreenCodec codec) { return codec == ShareScreenCodec::H265 ? "h265" : "h264"; }

// The NAL type is the low five bits; the upper bits vary between streams, so 0x65 and 0x25 both
// give 5.
bool IsIdrHeader(std::uint8_t header) { return (header & 0x1F) == kH264IdrType; }

std::uint32_t ReadBigEndian32(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

// Units behind 4-byte big-endian lengths; a length of 0 or one past the end ends the walk.
bool LengthPrefixedIdr(const std::uint8_t* data, std::size_t size) {
    std::size_t pos = 0;
    // Each step is checked against the bytes left before it is taken, so pos never passes size and
    // the subtraction cannot wrap.
    while (size - pos >= 4) {
        const std::uint32_t length = ReadBigEndian32(data + pos);
        // Comparing with the remainder avoids a sum that could overflow: with 10 bytes left a
        // length of 6 passes and 7 ends the walk. A length of at least 1 also guarantees that the
        // header byte read next exists.
        if (length == 0 || length > size - pos - 4) return false;
        if (IsIdrHeader(data[pos + 4])) return true;
        pos += 4 + static_cast<std::size_t>(length);
    }
    return false;
}
}  // namespace

bool IsKeyFramePicture(const MediaFrameHeader& header, const std::uint8_t* data, std::size_t size) {
    // For H.265 the header's key flag is not consulted, the bytes alone decide. For any other
    // codec value a set flag is enough and the scan is skipped.
    if (header.codec == static_cast<std::uint32_t>(ShareScreenCodec::H265)) {
        return IsRandomAccessPicture(ShareScreenCodec::H265, data, size);
    }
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
    if (data == nullptr || size <= 4) return false;
    bool foundStartCode = false;
    std::size_t i = 0;
    while (size - i >= 4) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            foundStartCode = true;
            if (IsIdrHeader(data[i + 3])) return true;
            i += 4;
        } else if (size - i >= 5 && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1) {
            // The 3-byte test above fails on 00 00 00 01 because its third byte is 0, so the
            // longer form needs its own test, with a fifth byte present for the NAL header.
            foundStartCode = true;
            if (IsIdrHeader(data[i + 4])) return true;
            i += 5;
        } else {
            ++i;
        }
    }
    // Bytes with start codes are not read again as lengths: 00 00 00 01 would pass there for a
    // unit of length 1.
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
    if (codec == ShareScreenCodec::H264) {
        int w = 0;
        int h = 0;
        // The reader fills signed values, so zero and negative ones are refused before the casts
        // could turn them into huge sizes.
        if (!ReadH264SpsSize(data, size, w, h) || w <= 0 || h <= 0) return false;
        width = static_cast<std::uint32_t>(w);
        height = static_cast<std::uint32_t>(h);
        return true;
    }
    try {
        const std::vector<std::uint8_t> parameterSets = ExtractParameterSets(codec, data, size);
        if (parameterSets.empty()) return false;
        const JsonValue format = VideoBackend::videoNegotiation::describeFormat(parameterSets, true);
        // Bounded reads: a value above 32 bits must fail, never wrap into a valid size.
        constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
        const std::uint64_t w = format.At("width").AsUint64(kMax);
        const std::uint64_t h = format.At("height").AsUint64(kMax);
        // Both reads have succeeded before either output is written, so a bad height cannot leave
        // a width behind.
        width = static_cast<std::uint32_t>(w);
        height = static_cast<std::uint32_t>(h);
        return true;
    } catch (...) {
        width = 0;
        height = 0;
        return false;
    }
}

bool IsDecodeFailureText(const std::string& error) {
    // This text must match exactly, while the ones below may stand anywhere in a longer message. A
    // text that matches none of them counts as a failure.
    if (error == "decoder produced no output") return false;
    for (const char* waiting : {"needs more input", "waiting for first H264 clean point", "waiting for H264 SPS/PPS",
                                "waiting for H264 access unit"}) {
        if (error.find(waiting) != std::string::npos) return false;
    }
    return true;
}

}  // namespace ShareScreen
