// The decode probe: decoding a built-in stream in hardware and checking every picture.
#include <chrono>
#include <stdexcept>
#include <vector>

#include "VideoBackend/Color/GpuPresentation.h"
#include "HardwareProbes.h"
#include "VideoBackend/Color/NativeSize.h"
#include "VideoBackend/VideoDecoder.h"
#include "VideoBackend/VideoEncoder.h"

namespace VideoBackend::windows::video {
namespace {

constexpr std::uint32_t kFixturePictures = 4;
constexpr std::uint64_t kPictureIntervalNs = 16'666'667;  // 60 frames per second
constexpr std::chrono::seconds kDrainTime{2};
constexpr std::uint64_t kFixtureSize = packNativeSize(3840, 2160);
// The H.264 fall-back stream: made by the software encoder at a size every hardware
// decoder takes, for decoders that refuse the 4K stream.
constexpr std::uint32_t kFallbackWidth = 1280;
constexpr std::uint32_t kFallbackHeight = 720;
constexpr std::uint32_t kFallbackFps = 60;
constexpr std::uint32_t kFallbackBitrate = 6'000'000;
// Black in limited range: the content of the fall-back stream and the presentation check.
constexpr std::uint8_t kBlackLuma = 16;
constexpr std::uint32_t kPresentationWidth = 320;
constexpr std::uint32_t kPresentationHeight = 240;

[[noreturn]] void throwCancelled() {
    throw std::runtime_error("Hardware probe cancelled");
}

void checkPicture(const Nv12Image& picture, const VideoFormat& format, std::uint64_t size) {
    if (picture.width != nativeWidth(size) || picture.height != nativeHeight(size) ||
        picture.chroma != format.chroma || !picture.hardware.value_or(false)) {
        throw std::runtime_error("hardware decode changed size/chroma/backend");
    }
}

void throwIfStopped(const std::stop_token& stop) {
    if (stop.stop_requested()) {
        throwCancelled();
    }
}

ProbeFixture makeSoftwareH264Fixture(const std::stop_token& stop) {
    const VideoFormat format{"h264", "main", ChromaFormat::Chroma420};
    VideoEncoder encoder(packNativeSize(kFallbackWidth, kFallbackHeight), AccelerationMode::SoftwareOnly, {},
                         kFallbackFps, true, format, kFallbackBitrate);
    const std::vector<std::uint8_t> picture =
        makeSolidPicture(kFallbackWidth, kFallbackHeight, ChromaFormat::Chroma420, kBlackLuma);
    ProbeFixture fixture;
    for (std::uint32_t i = 0; i < kFixturePictures; ++i) {
        throwIfStopped(stop);
        AccessUnit unit = encoder.encode(picture, i * kPictureIntervalNs, stop, i == 0);
        if (!unit.hasPicture || unit.hasBSlices || unit.keyFrame != (i == 0)) {
            throw std::runtime_error("Invalid independent 720p I+3P fixture");
        }
        // The last unit's sets; a unit without sets keeps the earlier ones.
        if (!unit.parameterSets.empty()) {
            fixture.parameterSets = unit.parameterSets;
        }
        fixture.accessUnits.push_back(std::move(unit));
    }
    return fixture;
}

void checkFullChromaPresentation(ChromaFormat chroma) {
    Nv12Image picture;
    picture.width = kPresentationWidth;
    picture.height = kPresentationHeight;
    picture.chroma = chroma;
    picture.pixels = makeSolidPicture(kPresentationWidth, kPresentationHeight, chroma, kBlackLuma);
    probeGpuPresentation(picture);
}

}  // namespace

void decodeProbeFixture(const VideoFormat& format, const ProbeFixture& fixture, std::uint64_t size,
                        std::stop_token stop) {
    checkBitstreamFormat(format, fixture.parameterSets);
    throwIfStopped(stop);
    VideoDecoder decoder({}, AccelerationMode::HardwareOnly, {}, DecoderOutput::Gpu, nullptr);
    throwIfStopped(stop);
    decoder.configure(fixture.parameterSets);
    std::uint32_t checked = 0;
    for (std::size_t i = 0; i < fixture.accessUnits.size(); ++i) {
        throwIfStopped(stop);
        const std::optional<Nv12Image> picture =
            decoder.decode(fixture.accessUnits[i].data, (i + 1) * kPictureIntervalNs);
        if (picture) {
            checkPicture(*picture, format, size);
            ++checked;
        }
    }
    for (const Nv12Image& picture : decoder.drain(stop, std::chrono::steady_clock::now() + kDrainTime)) {
        checkPicture(picture, format, size);
        ++checked;
    }
    if (checked != kFixturePictures) {
        throw std::runtime_error("hardware I+3P decode did not produce four pictures");
    }
}

std::uint64_t probeDecoderFormat(const VideoFormat& format, std::stop_token stop) {
    if (format.codec == "h264" && format.chroma != ChromaFormat::Chroma420) {
        throw std::runtime_error("MFT H264 runtime cannot retain 422/444 output (NV12 only)");
    }
    throwIfStopped(stop);
    std::uint64_t size = kFixtureSize;
    try {
        decodeProbeFixture(format, loadProbeFixture(format), size, stop);
    } catch (const std::exception&) {
        const bool h264Main = format.codec == "h264" && format.chroma == ChromaFormat::Chroma420;
        if (stop.stop_requested() || !h264Main) {
            throw;
        }
        size = packNativeSize(kFallbackWidth, kFallbackHeight);
        const ProbeFixture fixture = makeSoftwareH264Fixture(stop);
        decodeProbeFixture(format, fixture, size, stop);
    }
    if (format.chroma != ChromaFormat::Chroma420) {
        throwIfStopped(stop);
        checkFullChromaPresentation(format.chroma);
    }
    return size;
}

}  // namespace VideoBackend::windows::video
