// oneVPL helpers: status checks, waiting on a sync point, clock ticks, chroma values, formats.
#include "VplHelpers.h"

#include <stdexcept>
#include <string>

#include "VplSession.h"

namespace VideoBackend::windows::video {

namespace {

// Supporting routines for talking to oneVPL. checkVplStatus turns a returned status into an
// exception, and syncVplOperation passes its final status through it, so a finished wait and a
// direct call fail in the same way. The rest are pure conversions that share no state: time to
// ticks, chroma to oneVPL constants, and a JSON description to a VideoFormat.
constexpr std::uint64_t kNanosecondsPerSecond = 1'000'000'000;
constexpr std::uint64_t kVplClockRate = 90'000;
constexpr mfxU32 kSyncSliceMs = 10;
// Member texts of a format description are short; this bounds what a peer can send.
constexpr std::size_t kMaxDescriptionText = 64;

}  // namespace

void checkVplStatus(mfxStatus status, const char* step) {
    // Errors are negative and warnings positive, so partial acceleration, a warning, needs its own
    // test to count as failure.
    if (status < MFX_ERR_NONE || status == MFX_WRN_PARTIAL_ACCELERATION) {
        throw std::runtime_error(std::string(step) + " status=" + std::to_string(status));
    }
}

void syncVplOperation(const VplSession& session, mfxSyncPoint syncPoint, std::stop_token stop,
                      std::chrono::steady_clock::time_point deadline, const VplClock& now) {
    if (syncPoint == nullptr) throw std::runtime_error("oneVPL missing hardware sync point");
    // Stop and deadline are checked only between slices, so a stop request is noticed after about
    // 10 ms at most, and a deadline already past throws without polling.
    while (!stop.stop_requested() && now() < deadline) {
        const mfxStatus status =
            session.library.MFXVideoCORE_SyncOperation(session.session, syncPoint, kSyncSliceMs);
        if (status != MFX_WRN_IN_EXECUTION) {
            checkVplStatus(status, "oneVPL hardware synchronization");
            return;
        }
    }
    throw std::runtime_error(stop.stop_requested() ? "oneVPL cancelled" : "oneVPL hardware timeout");
}

std::uint64_t toVplTicks(std::uint64_t nanoseconds) {
    // Whole seconds and the remainder are scaled separately, because multiplying the full value by
    // 90,000 would overflow 64 bits after about 57 hours. Adding half a second's nanoseconds
    // rounds: 16,666,667 ns gives 1500 ticks.
    return nanoseconds / kNanosecondsPerSecond * kVplClockRate +
           ((nanoseconds % kNanosecondsPerSecond) * kVplClockRate + kNanosecondsPerSecond / 2) /
               kNanosecondsPerSecond;
}

mfxU32 vplFourCc(ChromaFormat chroma) {
    switch (chroma) {
        case ChromaFormat::Chroma444:
            return MFX_FOURCC_AYUV;
        case ChromaFormat::Chroma422:
            return MFX_FOURCC_YUY2;
        default:
            return MFX_FOURCC_NV12;
    }
}

// Must pair with vplFourCc: both switch on the same cases and fall back to 4:2:0.
mfxU16 vplChromaFormat(ChromaFormat chroma) {
    switch (chroma) {
        case ChromaFormat::Chroma444:
            return MFX_CHROMAFORMAT_YUV444;
        case ChromaFormat::Chroma422:
            return MFX_CHROMAFORMAT_YUV422;
        default:
            return MFX_CHROMAFORMAT_YUV420;
    }
}

VideoFormat vplFormatFromDescription(const JsonValue& description) {
    const std::string chroma = description.At("chroma").AsString(kMaxDescriptionText);
    VideoFormat format;
    format.codec = description.At("codec").AsString(kMaxDescriptionText);
    format.profile = description.At("profile").AsString(kMaxDescriptionText);
    if (description.At("bitDepth").AsUint64(UINT32_MAX) != 8) {
        throw std::runtime_error("oneVPL requires 8-bit negotiated pixels");
    }
    if (chroma == "444") {
        format.chroma = ChromaFormat::Chroma444;
    } else if (chroma == "422") {
        format.chroma = ChromaFormat::Chroma422;
    } else {
        // Any text other than 444 or 422 ends up here.
        format.chroma = ChromaFormat::Chroma420;
    }
    return format;
}

}  // namespace VideoBackend::windows::video
