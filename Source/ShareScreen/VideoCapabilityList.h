#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "Protocol/VideoNegotiationTypes.h"
#include "VideoBackend/ProbeResult.h"

// This PC's encode and decode capabilities for the video negotiation, from the video
// backend's hardware probes. Decoding probes are slow: their results are computed once
// per process in the background, and until then only the fast H.264 decoder probe counts.
namespace ShareScreen {

// The two backend probes (both may throw std::exception with a text).
struct VideoCapabilityProbes {
    // encode, packed size (NativeSize.h) -> HEVC and H.264 at 4:4:4, 4:2:2, 4:2:0.
    std::function<std::vector<VideoBackend::ProbeResult>(bool, std::uint64_t)> hardwareFormats;
    std::function<VideoBackend::ProbeResult()> fastH264Decoder;
};

// The backend's own probes, logging through LogVideo.
VideoCapabilityProbes DefaultVideoCapabilityProbes();

// The receiver's decode results, filled once by Ensure. The mutex is never held while
// probing.
class ReceiverCapabilityCache {
public:
    explicit ReceiverCapabilityCache(VideoCapabilityProbes probes = DefaultVideoCapabilityProbes());

    // Warms the cache once per object, on the calling thread; later calls return at once,
    // also after a failed warm-up, which is not tried again.
    void Ensure();
    // Probes decoding at 3840x2160 and keeps every result.
    void Warm();
    // The kept results when warmed; else the fast H.264 decoder probe's one result.
    std::vector<VideoBackend::ProbeResult> DecodeResults();
    const VideoCapabilityProbes& probes() const { return probes_; }

private:
    VideoCapabilityProbes probes_;
    std::once_flag warmed_;
    std::mutex mutex_;
    bool ready_ = false;
    std::vector<VideoBackend::ProbeResult> results_;
};

// With the cache's probes; decode results come from the cache.
VideoCapabilities BuildVideoCapabilities(ReceiverCapabilityCache& cache, VideoCapabilityDirection direction,
                                         VideoNegotiationOperation operation, std::uint32_t pixelWidth,
                                         std::uint32_t pixelHeight, std::uint32_t logicalWidth,
                                         std::uint32_t logicalHeight, float backingScale, std::uint32_t requestId,
                                         bool webrtcRtpV2);

// The same on the process's one cache.
VideoCapabilities BuildVideoCapabilities(VideoCapabilityDirection direction, VideoNegotiationOperation operation,
                                         std::uint32_t pixelWidth, std::uint32_t pixelHeight,
                                         std::uint32_t logicalWidth, std::uint32_t logicalHeight, float backingScale,
                                         std::uint32_t requestId, bool webrtcRtpV2);
void EnsureReceiverCapabilityCache();
void WarmReceiverCapabilityCache();

}  // namespace ShareScreen
