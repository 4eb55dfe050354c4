// The encode probe: four pictures encoded in hardware at low delay, and their bitstream checked.
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "Json/JsonValue.h"
#include "Protocol/Negotiation/VideoNegotiationJson.h"
#include "VideoBackend/Bitstream/FormatDescription.h"
#include "HardwareProbes.h"
#include "VideoBackend/Color/HostColorConverter.h"
#include "VideoBackend/Color/NativeSize.h"
#include "VideoBackend/VideoEncoder.h"

namespace VideoBackend::windows::video {
namespace {

constexpr std::uint32_t kProbeFps = 60;
constexpr std::uint32_t kProbeBitrate = 6'000'000;
constexpr std::uint32_t kPictures = 4;
constexpr std::uint64_t kPictureIntervalNs = 16'666'667;  // 60 frames per second
// The probe's source: a grey 320x240 BGRA picture, scaled to the probed size the way a
// captured screen would be.
constexpr std::uint32_t kSourceWidth = 320;
constexpr std::uint32_t kSourceHeight = 240;
constexpr std::uint8_t kGrey = 128;

[[noreturn]] void throwCancelled() {
    throw std::runtime_error("Hardware probe cancelled");
}

Nv12Image greyPicture(const VideoFormat& format, std::uint64_t size) {
    HostColorConverter converter(packNativeSize(kSourceWidth, kSourceHeight), size, {}, nullptr, 0, 0,
                                 format.chroma);
    const std::vector<std::uint8_t> bgra(std::size_t{kSourceWidth} * kSourceHeight * 4, kGrey);
    return converter.convertBgra(bgra, 0);
}

// The encoder must keep the requested size and BT.709 limited-range colour.
void checkSizeAndColor(std::span<const std::uint8_t> parameterSets, std::uint64_t size) {
    const JsonValue description = videoNegotiation::describeFormat(parameterSets, true);
    const std::string width = std::to_string(nativeWidth(size));
    const std::string height = std::to_string(nativeHeight(size));
    const JsonValue expectedColor = ShareScreen::Bt709LimitedColorJson();
    const JsonValue* actualWidth = description.Find("width");
    const JsonValue* actualHeight = description.Find("height");
    const JsonValue* actualColor = description.Find("color");
    if (actualWidth == nullptr || actualWidth->text != width || actualHeight == nullptr ||
        actualHeight->text != height || actualColor == nullptr || !(*actualColor == expectedColor)) {
        throw std::runtime_error(
            "Encoder changed requested dimensions/color: actual=" + WriteJson(description) +
            " expected=" + width + "x" + height + " " + WriteJson(expectedColor));
    }
}

}  // namespace

void probeEncoderFormat(const VideoFormat& format, std::uint64_t size, std::stop_token stop) {
    if (stop.stop_requested()) {
        throwCancelled();
    }
    VideoEncoder encoder(size, AccelerationMode::HardwareOnly, {}, kProbeFps, true, format, kProbeBitrate);
    if (stop.stop_requested()) {
        throwCancelled();
    }
    const Nv12Image picture = greyPicture(format, size);
    for (std::uint32_t i = 0; i < kPictures; ++i) {
        if (stop.stop_requested()) {
            throwCancelled();
        }
        const AccessUnit unit = encoder.encode(picture.pixels, i * kPictureIntervalNs, stop, i == 0);
        checkBitstreamFormat(format, unit.parameterSets);
        checkSizeAndColor(unit.parameterSets, size);
        // HEVC may use low-delay B pictures; H.264 must not.
        const bool bSlicesRefused = format.codec == "h264" && unit.hasBSlices;
        if (!unit.hasPicture || bSlicesRefused || unit.keyFrame != (i == 0) ||
            !encoder.negotiatedFormat().hardware) {
            throw std::runtime_error("hardware low-delay encode failed");
        }
    }
}

}  // namespace VideoBackend::windows::video
