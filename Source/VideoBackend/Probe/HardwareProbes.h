#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "ProbeFixture.h"
#include "ProbeResult.h"
#include "VideoBackend/Bitstream/VideoFormat.h"

// Proof, on this machine's own engines, that a format really encodes or decodes: the
// encode probe encodes four pictures in hardware with low delay and checks the
// bitstream; the decode probe decodes a built-in four-picture stream in hardware and
// checks every picture. Everything runs on the caller's thread and may take seconds.
namespace VideoBackend::windows::video {

using ProbeLog = std::function<void(const std::string&)>;

// The six formats (HEVC, H.264 at 4:4:4, then 4:2:2, then 4:2:0) in one direction;
// encode false probes decoding. `size` (packed) is the share size; decoding ignores it.
// Each outcome is kept 30 s in the process's cache. Always six results: a failing
// format is supported=false with its reason. Throws std::runtime_error "Hardware probe
// cancelled" once `stop` is requested (nothing more is cached), and the COM or Media
// Foundation start-up failure.
std::vector<ProbeResult> probeHardwareFormats(bool encode, std::uint64_t size, ProbeLog log,
                                              std::stop_token stop);

// One H.264 Main 4:2:0 decode check; never cached. Throws std::runtime_error "Hardware probe
// cancelled" once `stop` is requested.
ProbeResult probeFastH264Decoder(ProbeLog log, std::stop_token stop = {});

// Encodes four pictures at `size` in hardware and checks them. Throws on failure.
void probeEncoderFormat(const VideoFormat& format, std::uint64_t size, std::stop_token stop);
// Decodes the format's built-in stream (H.264 4:2:0 falls back to a software-made 720p
// one) in hardware; returns the packed size that passed. Throws on failure, and "Hardware
// probe cancelled" when `stop` is requested between its steps.
std::uint64_t probeDecoderFormat(const VideoFormat& format, std::stop_token stop);
// Decodes `fixture` in hardware and checks that four pictures of `size` come out.
void decodeProbeFixture(const VideoFormat& format, const ProbeFixture& fixture, std::uint64_t size,
                        std::stop_token stop);

// The sizes an encode probe tries for a share size, largest first: the size scaled to
// fit 8192x8192 and 8,294,400 pixels, then within 1920x1080, then within 1280x720 (each
// even, at least 2, listed once). Throws std::runtime_error "Invalid encoder probe source
// size" unless both sides are 2..16384.
std::vector<std::pair<std::uint32_t, std::uint32_t>> encoderProbeSizes(std::uint64_t size);

// Throws std::runtime_error "actual bitstream does not match requested
// codec/profile/chroma/depth" unless the parameter sets describe the format at 8 bits;
// the description's own failures pass through.
void checkBitstreamFormat(const VideoFormat& format, std::span<const std::uint8_t> parameterSets);

}  // namespace VideoBackend::windows::video
