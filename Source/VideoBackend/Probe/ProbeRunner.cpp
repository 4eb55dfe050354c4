// The six-format probe pass over a given cache and given per-format probes.
#include "ProbeRunner.h"

#include <stdexcept>
#include <string>

#include "VideoBackend/Mf/MediaFoundationScope.h"
#include "VideoBackend/Color/NativeSize.h"

namespace VideoBackend::windows::video {
namespace {

// Decoding is always proven on the 4K test streams, so one result covers every share.
constexpr std::uint32_t kDecodeWidth = 3840;
constexpr std::uint32_t kDecodeHeight = 2160;
// The full-chroma pre-check size: small enough to fail a 4:2:2/4:4:4 encoder fast.
constexpr std::uint64_t kPreCheckSize = packNativeSize(320, 240);

// Together with kCodecOrder this fixes the order of the results: both codecs at 4:4:4, then 4:2:2,
// then 4:2:0, with HEVC first in each pair.
constexpr ChromaFormat kChromaOrder[] = {ChromaFormat::Chroma444, ChromaFormat::Chroma422,
                                         ChromaFormat::Chroma420};
constexpr const char* kCodecOrder[] = {"h265", "h264"};

[[noreturn]] void throwCancelled() {
    throw std::runtime_error("Hardware probe cancelled");
}

// HEVC 4:2:2 goes by the name of a 10-bit profile, although the bitstream check accepts only 8-bit
// streams.
std::string profileFor(const std::string& codec, ChromaFormat chroma) {
    switch (chroma) {
        case ChromaFormat::Chroma444:
            return codec == "h265" ? "main444" : "high444";
        case ChromaFormat::Chroma422:
            return codec == "h265" ? "main42210" : "high422";
        default:
            return "main";
    }
}

// The share size first, then smaller ones; the first that passes is the result's size.
void probeEncoding(ProbeResult& result, std::uint64_t size, std::stop_token stop,
                   const ProbeOperations& operations) {
    // Stands outside the loop's try block, so a failure here goes straight to probeFormat's catch:
    // no share size is tried and the result keeps the requested size.
    if (result.format.chroma != ChromaFormat::Chroma420) {
        operations.encoderFormat(result.format, kPreCheckSize, stop);
    }
    std::string lastFailure;
    // A 3840x2160 share tries 3840x2160, 1920x1080 and 1280x720 in turn. A size out of range
    // throws from encoderProbeSizes, and probeFormat turns that into the reason.
    for (const auto& [width, height] : encoderProbeSizes(size)) {
        try {
            operations.encoderFormat(result.format, packNativeSize(width, height), stop);
            result.width = width;
            result.height = height;
            result.supported = true;
            return;
        } catch (const std::exception& error) {
            lastFailure = error.what();
            // After a stop request the smaller sizes are not worth trying; runHardwareProbes sees
            // the same request and throws.
            if (stop.stop_requested()) {
                break;
            }
        }
    }
    // Reached only when no size passed. The reason is that of the last size tried, while width and
    // height still hold the share size.
    result.reason = lastFailure;
}

ProbeResult probeFormat(bool encode, const VideoFormat& format, std::uint64_t size, std::stop_token stop,
                        const ProbeOperations& operations) {
    ProbeResult result{format,
                       encode ? nativeWidth(size) : kDecodeWidth,
                       encode ? nativeHeight(size) : kDecodeHeight,
                       false,
                       {}};
    // Any standard exception becomes the reason of this one format, so a failing format does not
    // end the pass over the others.
    try {
        if (encode) {
            probeEncoding(result, size, stop, operations);
        } else {
            const std::uint64_t passed = operations.decoderFormat(format, stop);
            result.width = nativeWidth(passed);
            result.height = nativeHeight(passed);
            result.supported = true;
        }
    } catch (const std::exception& error) {
        result.reason = error.what();
    }
    return result;
}

std::string probeLine(bool encode, const ProbeResult& result, bool cached) {
    std::string line = "Hardware format probe: direction=";
    line += encode ? "encode" : "decode";
    line += " codec=" + result.format.codec + " profile=" + result.format.profile +
            " chroma=" + chromaName(result.format.chroma) +
            " bitDepth=8 resolution=" + std::to_string(result.width) + "x" + std::to_string(result.height) +
            " supported=" + (result.supported ? "yes" : "no") +
            " verification=bitstream-low-delay-no-reorder backend=hardware-required";
    if (cached) {
        line += " cached=yes";
    }
    if (!result.reason.empty()) {
        line += " reason=" + result.reason;
    }
    return line;
}

}  // namespace

std::vector<ProbeResult> runHardwareProbes(bool encode, std::uint64_t size, const ProbeLog& log,
                                           std::stop_token stop, ProbeCache& cache,
                                           const ProbeOperations& operations) {
    // Held across all six probes and outside the per-format catch, so a start-up failure ends the
    // whole pass.
    const MediaFoundationScope mediaFoundation(true);
    std::vector<ProbeResult> results;
    for (const ChromaFormat chroma : kChromaOrder) {
        for (const char* codec : kCodecOrder) {
            // Comes before the look-up, so a cancelled pass throws even when the remaining formats
            // are all cached.
            if (stop.stop_requested()) {
                throwCancelled();
            }
            const VideoFormat format{codec, profileFor(codec, chroma), chroma};
            // The key holds the size asked for, not the size that passed: a 3840x2160 share that
            // encodes only at 1920x1080 is stored under 3840x2160 with 1920x1080 in its result.
            // Decoding uses one fixed size, so each share finds the same entry.
            const std::uint32_t keyWidth = encode ? nativeWidth(size) : kDecodeWidth;
            const std::uint32_t keyHeight = encode ? nativeHeight(size) : kDecodeHeight;
            const std::string key = probeCacheKey(encode, format, keyWidth, keyHeight);
            std::optional<ProbeResult> result = cache.lookup(key);
            const bool cached = result.has_value();
            if (!cached) {
                result = probeFormat(encode, format, size, stop, operations);
                // probeFormat reports a cancellation as an ordinary failure. Throwing before the
                // store keeps that outcome from answering for the hardware during the next 30 s.
                if (stop.stop_requested()) {
                    throwCancelled();
                }
                cache.store(key, *result);
            }
            if (log) {
                log(probeLine(encode, *result, cached));
            }
            // Must stay last, since the move empties the result that the log line reads. The cache
            // holds its own copy.
            results.push_back(std::move(*result));
        }
    }
    return results;
}

}  // namespace VideoBackend::windows::video
