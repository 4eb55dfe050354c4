#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "VideoNegotiationTypes.h"

namespace ShareScreen {

// The sender's ordered offers: the best 4:4:4, 4:2:2 and 4:2:0 candidates first (60 fps
// before 30, H.265 before H.264), then the rest, at most maxCount. A bitrateCap of 0 means
// the 400,000,000 bit/s default. An empty list means no common format exists.
std::vector<VideoStreamConfiguration> BuildCandidateConfigurations(const VideoCapabilities& encode,
                                                                   const VideoCapabilities& decode,
                                                                   std::uint32_t width, std::uint32_t height,
                                                                   std::uint32_t bitrateCap, std::uint32_t maxCount);

// Whether both sides can carry config; the receiver judges each offer with it, passing the
// sender's advertisement as encode and its own as decode.
bool IsConfigurationAcceptable(const VideoStreamConfiguration& config, const VideoCapabilities& encode,
                               const VideoCapabilities& decode);

// An alignment of 0 counts as 1.
bool FormatAdmitsConfiguration(const VideoFormatCapability& format, const VideoStreamConfiguration& config);

bool FormatsMatch(const VideoFormatCapability& encode, const VideoFormatCapability& decode);

// Shrinks (never enlarges) to fit, keeping the aspect; each side a multiple of
// max(2, alignment) and at least that.
std::pair<std::uint32_t, std::uint32_t> ScaleToFit(std::uint32_t width, std::uint32_t height, std::uint32_t maxWidth,
                                                   std::uint32_t maxHeight, std::uint32_t alignment);
// Truncates, rounds down to a multiple of alignment and returns at least alignment (an
// alignment of 0 counts as 1).
std::uint32_t AlignDown(double value, std::uint32_t alignment);

// "windows-<monotonic ns>-<process-wide counter>"; the prefix is a text peers see.
std::string MakeNegotiationId();

// Codec, profile, chroma, size and frame rate are equal.
bool SameStreamMode(const VideoStreamConfiguration& a, const VideoStreamConfiguration& b);

// Drops every format that is not 4:2:0 when only420 is set.
VideoCapabilities RestrictCapabilitiesTo420(VideoCapabilities caps, bool only420);

}  // namespace ShareScreen
