// The probes' checks: the sizes an encode probe tries and the bitstream's format.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "VideoBackend/Bitstream/FormatDescription.h"
#include "HardwareProbes.h"
#include "VideoBackend/Color/NativeSize.h"

namespace VideoBackend::windows::video {
namespace {

// Side limits of a share size the probes accept.
constexpr std::uint32_t kMinProbeSide = 2;
constexpr std::uint32_t kMaxProbeSide = 16384;
// The encoders' own limits (validateNativeSize): a side of 8192, 8,294,400 pixels.
constexpr double kMaxPixels = 8294400.0;

// Description texts are short; the bound only keeps the reads from throwing on them.
constexpr std::size_t kMaxText = 256;

struct SizeCap {
    double width;
    double height;
};

// Encoder limits first, then the two fall-back sizes most hardware handles.
constexpr SizeCap kCaps[] = {{8192, 8192}, {1920, 1080}, {1280, 720}};

std::uint32_t scaledSide(std::uint32_t side, double scale) {
    const auto scaled = static_cast<std::uint32_t>(side * scale);
    return std::max<std::uint32_t>(scaled & ~1u, 2);
}

}  // namespace

std::vector<std::pair<std::uint32_t, std::uint32_t>> encoderProbeSizes(std::uint64_t size) {
    const std::uint32_t width = nativeWidth(size);
    const std::uint32_t height = nativeHeight(size);
    if (width < kMinProbeSide || height < kMinProbeSide || width > kMaxProbeSide || height > kMaxProbeSide) {
        throw std::runtime_error("Invalid encoder probe source size");
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
    const double pixels = static_cast<double>(width) * height;
    for (const SizeCap& cap : kCaps) {
        const double scale =
            std::min({1.0, cap.width / width, cap.height / height, std::sqrt(kMaxPixels / pixels)});
        const std::pair candidate{scaledSide(width, scale), scaledSide(height, scale)};
        if (std::find(sizes.begin(), sizes.end(), candidate) == sizes.end()) {
            sizes.push_back(candidate);
        }
    }
    return sizes;
}

void checkBitstreamFormat(const VideoFormat& format, std::span<const std::uint8_t> parameterSets) {
    const JsonValue description = videoNegotiation::describeFormat(parameterSets, true);
    const bool matches = description.At("codec").AsString(kMaxText) == format.codec &&
                         description.At("profile").AsString(kMaxText) == format.profile &&
                         description.At("chroma").AsString(kMaxText) == chromaName(format.chroma) &&
                         description.At("bitDepth").AsUint64(std::numeric_limits<std::uint64_t>::max()) == 8;
    if (!matches) {
        throw std::runtime_error("actual bitstream does not match requested codec/profile/chroma/depth");
    }
}

}  // namespace VideoBackend::windows::video
