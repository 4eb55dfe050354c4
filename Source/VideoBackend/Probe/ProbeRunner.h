#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <vector>

#include "HardwareProbes.h"
#include "ProbeCache.h"

// The six-format probe pass over a given cache and given per-format probes;
// probeHardwareFormats runs it with the process's cache and the real probes.
namespace VideoBackend::windows::video {

struct ProbeOperations {
    // probeEncoderFormat: throws unless the format encodes at the size.
    std::function<void(const VideoFormat&, std::uint64_t, std::stop_token)> encoderFormat;
    // probeDecoderFormat: the packed size that decoded; throws on failure.
    std::function<std::uint64_t(const VideoFormat&, std::stop_token)> decoderFormat;
};

std::vector<ProbeResult> runHardwareProbes(bool encode, std::uint64_t size, const ProbeLog& log,
                                           std::stop_token stop, ProbeCache& cache,
                                           const ProbeOperations& operations);

}  // namespace VideoBackend::windows::video
