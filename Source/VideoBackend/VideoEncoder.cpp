// The one encoder: picks the oneVPL or the Media Foundation back-end once, then forwards to it.
#include "VideoBackend/VideoEncoder.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "VideoBackend/Color/ChromaFormat.h"
#include "VideoBackend/Mf/MfEncoder.h"
#include "VideoBackend/Color/NativeSize.h"
#include "VideoBackend/Vpl/VplEncoder.h"

namespace VideoBackend::windows::video {

namespace {

// Media Foundation rate ranges in bit/s, both ends inclusive.
constexpr std::uint32_t kMinHevcBitrate = 1'000'000;
constexpr std::uint32_t kMaxHevcBitrate = 400'000'000;
constexpr std::uint32_t kMinH264Bitrate = 3'000'000;
constexpr std::uint32_t kMaxH264Bitrate = 12'000'000;

// One IDR, then three pictures that are not: proves that every call returns the picture
// it submitted with no reordering, which the real-time path depends on.
constexpr std::uint32_t kWarmupPictures = 4;
constexpr std::uint64_t kNanosecondsPerSecond = 1'000'000'000;

// Runs the throwaway encoder over identical flat pictures, forcing an IDR on the first alone. A
// call that returns no picture, the wrong key flag or empty parameter sets throws, and the
// constructor takes that exception as a reason to fall back.
void warmUp(VplEncoder& encoder, std::uint64_t nativeSize, ChromaFormat chroma, std::uint32_t fps) {
    const std::vector<std::uint8_t> picture =
        makeSolidPicture(nativeWidth(nativeSize), nativeHeight(nativeSize), chroma, 16);
    for (std::uint32_t i = 0; i < kWarmupPictures; ++i) {
        // Multiplying before dividing keeps the rounding error from adding up: at 60 fps the four
        // times are 0, 16'666'666, 33'333'333 and 50'000'000 ns.
        const std::uint64_t timestampNs = std::uint64_t{i} * kNanosecondsPerSecond / fps;
        const AccessUnit unit = encoder.encode(picture, timestampNs, std::stop_token{}, i == 0);
        if (!unit.hasPicture || unit.keyFrame != (i == 0) || unit.parameterSets.empty()) {
            throw std::runtime_error("oneVPL low-delay warmup did not produce IDR and three pictures");
        }
    }
}

}  // namespace

VideoEncoder::VideoEncoder(std::uint64_t nativeSize, AccelerationMode mode, LogFunction log, std::uint32_t fps,
                           bool rewriteSpsColor, VideoFormat format, std::uint32_t bitrate) {
    std::string vplReason;
    bool vplTried = false;
    if (format.codec == "h265" && mode != AccelerationMode::SoftwareOnly) {
        vplTried = true;
        try {
            {
                // The inner block destroys the warm-up encoder before the lasting one is built.
                // The new encoder starts with its own picture count at zero, so the caller's first
                // picture is an IDR whatever the warm-up did.
                VplEncoder warmup(nativeSize, format, fps, log, bitrate);
                warmUp(warmup, nativeSize, format.chroma, fps);
            }
            vpl_ = std::make_unique<VplEncoder>(nativeSize, format, fps, log, bitrate);
            if (log) log(std::string("HEVC encoder selected oneVPL hardware chroma=") + chromaName(format.chroma));
            return;
        } catch (const std::exception& error) {
            // Kept so that a later Media Foundation failure can report both causes in one message.
            vplReason = error.what();
            if (log) log("HEVC oneVPL encoder rejected: " + vplReason + "; trying hardware MFT");
            vpl_.reset();
        }
    }
    try {
        mf_ = std::make_unique<MfEncoder>(nativeSize, mode, std::move(log), fps, rewriteSpsColor, std::move(format));
    } catch (const std::exception& error) {
        // With oneVPL never tried there is nothing to add, so the original exception goes on with
        // its type unchanged.
        if (!vplTried) throw;
        throw std::runtime_error("oneVPL: " + vplReason + "; hardware MFT: " + error.what());
    }
}

VideoEncoder::~VideoEncoder() {
    vpl_.reset();
    mf_.reset();
}

AccessUnit VideoEncoder::encode(std::span<const std::uint8_t> picture, std::uint64_t timestampNs, std::stop_token stop,
                                bool forceIdr) {
    if (vpl_) return vpl_->encode(picture, timestampNs, std::move(stop), forceIdr);
    return mf_->encode(picture, timestampNs, std::move(stop), forceIdr);
}

bool VideoEncoder::setBitrate(std::uint32_t bps) {
    if (vpl_) return vpl_->setBitrate(bps);
    // The oneVPL back-end checks its own range, so these limits apply to Media Foundation alone
    // and follow the negotiated codec. A request for 2'000'000 bit/s passes for HEVC but returns
    // false for H.264, whose lowest rate is 3'000'000.
    const bool hevc = mf_->negotiatedFormat().format.codec == "h265";
    const std::uint32_t lowest = hevc ? kMinHevcBitrate : kMinH264Bitrate;
    const std::uint32_t highest = hevc ? kMaxHevcBitrate : kMaxH264Bitrate;
    if (bps < lowest || bps > highest) return false;
    return mf_->setMeanBitrate(bps);
}

const EncoderFormat& VideoEncoder::negotiatedFormat() const {
    // A finished constructor leaves exactly one back-end set, so a null `vpl_` means that `mf_` is
    // there.
    return vpl_ ? vpl_->negotiatedFormat() : mf_->negotiatedFormat();
}

}  // namespace VideoBackend::windows::video
