#pragma once

#include <string>

#include "VideoBackend/Color/ChromaFormat.h"

namespace VideoBackend {

// Codec, profile and chroma of a stream: what probes prove, encoders produce and
// negotiation compares.
struct VideoFormat {
    std::string codec = "h264";    // "h264" or "h265"
    std::string profile = "main";  // "main", "main10", "main444", "main42210", "high422", "high444", ...
    ChromaFormat chroma = ChromaFormat::Chroma420;

    friend bool operator==(const VideoFormat&, const VideoFormat&) = default;
};

}  // namespace VideoBackend
