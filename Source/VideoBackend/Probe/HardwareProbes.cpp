// The six-format hardware probe pass with the process's cache and the real probes.
#include "HardwareProbes.h"

#include <stdexcept>

#include "VideoBackend/Mf/MediaFoundationScope.h"
#include "VideoBackend/Color/NativeSize.h"
#include "ProbeRunner.h"

namespace VideoBackend::windows::video {

// The log object lives in this parameter for the whole call, so the runner can take it by
// reference.
std::vector<ProbeResult> probeHardwareFormats(bool encode, std::uint64_t size, ProbeLog log,
                                              std::stop_token stop) {
    return runHardwareProbes(encode, size, log, std::move(stop), ProbeCache::process(),
                             ProbeOperations{probeEncoderFormat, probeDecoderFormat});
}

ProbeResult probeFastH264Decoder(ProbeLog log, std::stop_token stop) {
    // Created outside the try block, so a start-up failure leaves as an exception instead of
    // becoming an unsupported result.
    const MediaFoundationScope mediaFoundation(true);
    // 3840x2160 stands in the result when the probe fails; a pass replaces it with the size that
    // really decoded, such as 1280x720 from the fallback stream.
    ProbeResult result{{"h264", "main", ChromaFormat::Chroma420}, 3840, 2160, false, {}};
    try {
        const std::uint64_t size = probeDecoderFormat(result.format, stop);
        result.width = nativeWidth(size);
        result.height = nativeHeight(size);
        result.supported = true;
    } catch (const std::exception& error) {
        result.reason = error.what();
    }
    // The catch above also swallows a cancellation thrown inside the probe. Without this check a
    // cancelled run would be returned as a failed one.
    if (stop.stop_requested()) {
        throw std::runtime_error("Hardware probe cancelled");
    }
    if (log) {
        std::string line = "Fast H264 decoder probe supported=";
        line += result.supported ? "yes" : "no";
        line += " verification=bitstream-and-I-P-frames";
        if (!result.reason.empty()) {
            line += " reason=" + result.reason;
        }
        log(line);
    }
    return result;
}

}  // namespace VideoBackend::windows::video
