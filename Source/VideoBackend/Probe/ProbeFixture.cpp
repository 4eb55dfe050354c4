// Loading a built-in probe stream and cutting it into parameter sets and pictures.
#include "ProbeFixture.h"

#include <stdexcept>

#include "Platform/Com/HResult.h"
#include "Platform/Crypt/StringToBinary.h"
#include "VideoBackend/Bitstream/AccessUnitParser.h"
#include "VideoBackend/Bitstream/AnnexB.h"
#include "VideoBackend/Color/CheckStep.h"

namespace VideoBackend::windows::video {
namespace {

using Platform::Com::E_FAIL;
using Platform::Com::S_OK;
using Platform::Crypt::CRYPT_STRING_BASE64;
using Platform::Crypt::CryptStringToBinaryA;

constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};
constexpr std::size_t kFixturePictures = 4;

// Asks twice: the call with a null buffer only yields the length, the second fills the buffer. The
// final resize keeps the count that the second call reported.
std::vector<std::uint8_t> decodeBase64(std::string_view text) {
    std::uint32_t length = 0;
    checkStep(CryptStringToBinaryA(text, CRYPT_STRING_BASE64, nullptr, &length) ? S_OK : E_FAIL,
              "Probe Base64 length");
    std::vector<std::uint8_t> bytes(length);
    checkStep(CryptStringToBinaryA(text, CRYPT_STRING_BASE64, bytes.data(), &length) ? S_OK : E_FAIL,
              "Probe Base64");
    bytes.resize(length);
    return bytes;
}

// HEVC types 32 to 34 are VPS, SPS and PPS; H.264 types 7 and 8 are SPS and PPS.
bool isParameterSet(bool hevc, int type) {
    return hevc ? (type >= 32 && type <= 34) : (type == 7 || type == 8);
}

bool isDelimiter(bool hevc, int type) {
    return hevc ? type == 35 : type == 9;
}

// Gathers the stream's units into pictures, each closed by the next delimiter.
class FixtureBuilder {
public:
    // Keeps a view of the codec text, so the caller's string must outlive the builder.
    explicit FixtureBuilder(std::string_view codec) : codec_(codec), hevc_(codec == "h265") {}

    void add(std::span<const std::uint8_t> unit) {
        // Needs a non-empty unit. HEVC keeps the type in bits 1 to 6 of the first byte, H.264 in
        // the low five: 0x40 gives 32 (VPS), 0x67 gives 7 (SPS).
        const int type = hevc_ ? (unit[0] >> 1) & 0x3F : unit[0] & 0x1F;
        if (isParameterSet(hevc_, type)) {
            append(fixture_.parameterSets, unit);
            return;
        }
        // Closing comes before the append below, so the delimiter becomes the first unit of the
        // new picture, not the last of the old one.
        if (isDelimiter(hevc_, type)) {
            closePicture();
        }
        append(picture_, unit);
    }

    ProbeFixture finish() {
        // No delimiter follows the last picture, so it is still open here.
        closePicture();
        if (fixture_.accessUnits.size() != kFixturePictures || !fixture_.accessUnits.front().keyFrame) {
            throw std::runtime_error("Invalid I+3P fixture");
        }
        return std::move(fixture_);
    }

private:
    static void append(std::vector<std::uint8_t>& to, std::span<const std::uint8_t> unit) {
        to.insert(to.end(), std::begin(kStartCode), std::end(kStartCode));
        to.insert(to.end(), unit.begin(), unit.end());
    }

    void closePicture() {
        if (picture_.empty()) {
            return;
        }
        // The parser gets the parameter sets gathered so far, so a picture's sets must come before
        // the delimiter that closes it.
        AccessUnit unit = videoNegotiation::parseAccessUnitIdr(picture_, codec_, fixture_.parameterSets);
        // A group without a picture is dropped silently and does not count towards the four.
        if (unit.hasPicture) {
            fixture_.accessUnits.push_back(std::move(unit));
        }
        picture_.clear();
    }

    std::string_view codec_;
    bool hevc_;
    ProbeFixture fixture_;
    std::vector<std::uint8_t> picture_;
};

}  // namespace

ProbeFixture loadProbeFixture(const VideoFormat& format) {
    const std::string_view text = probeFixtureBase64(format.codec, chromaName(format.chroma));
    if (text.empty()) {
        throw std::runtime_error("No independent codec probe fixture");
    }
    return probeFixtureFromBase64(format.codec, text);
}

ProbeFixture probeFixtureFromBase64(std::string_view codec, std::string_view text) {
    const std::vector<std::uint8_t> bytes = decodeBase64(text);
    const std::span<const std::uint8_t> view(bytes);
    FixtureBuilder builder(codec);
    std::size_t pos = 0;
    // Each pass starts on a start code. For 00 00 00 01 67 AA 00 00 01 68, the first pass has
    // prefix 4 and takes bytes 4 and 5; the second starts at 6 with prefix 3, takes byte 9 and
    // ends the loop at 10.
    while (pos < view.size()) {
        const std::size_t prefix = videoNegotiation::startCodeLength(view, pos);
        const std::size_t begin = pos + prefix;
        const std::size_t end = prefix == 0 ? begin : videoNegotiation::nextStartCode(view, begin);
        // An empty unit has no header to read; it is as malformed as a missing start code.
        if (prefix == 0 || end == begin) {
            throw std::runtime_error("Invalid fixture Annex B");
        }
        builder.add(view.subspan(begin, end - begin));
        pos = end;
    }
    return builder.finish();
}

}  // namespace VideoBackend::windows::video
