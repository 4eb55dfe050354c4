#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <vector>

#include "Protocol/Negotiation/VideoNegotiationTypes.h"
#include "VideoBackend/Probe/ProbeResult.h"

// This PC's encode and decode capabilities for the video negotiation, from the video
// backend's hardware probes. Decoding probes are slow: their results are computed once
// per process in the background, and until then only the fast H.264 decoder probe counts.
// Encoding probes take seconds too: they are made once per picture size, the primary
// display's in the background at start-up, so that a share's start finds them ready.
// Every probe and every wait for one ends at its next step once its stop token is
// requested; nothing of a cancelled probe is kept.
namespace ShareScreen {

// The two backend probes (both may throw std::exception with a text).
struct VideoCapabilityProbes {
    // encode, packed size (NativeSize.h), stop -> HEVC and H.264 at 4:4:4, 4:2:2, 4:2:0.
    std::function<std::vector<VideoBackend::ProbeResult>(bool, std::uint64_t, std::stop_token)> hardwareFormats;
    std::function<VideoBackend::ProbeResult(std::stop_token)> fastH264Decoder;
};

// The backend's own probes, logging through LogVideo.
VideoCapabilityProbes DefaultVideoCapabilityProbes();

// The receiver's decode results, filled once by Ensure. The mutex is never held while
// probing.
class ReceiverCapabilityCache {
public:
    explicit ReceiverCapabilityCache(VideoCapabilityProbes probes = DefaultVideoCapabilityProbes());

    // Warms the cache once per object, on the calling thread; later calls return at once,
    // also after a failed warm-up, which is not tried again. A caller that comes during the
    // warm-up waits for it. A cancelled warm-up keeps nothing, and the next call tries again.
    void Ensure(std::stop_token stop = {});
    // Probes decoding at 3840x2160 and keeps every result; false only when cancelled.
    bool Warm(std::stop_token stop = {});
    // The kept results when warmed; else the fast H.264 decoder probe's one result.
    std::vector<VideoBackend::ProbeResult> DecodeResults(std::stop_token stop = {});
    // The encode results for a packed size (NativeSize.h): probed by the first caller and
    // kept; a caller that comes while that size is probed waits for it. A probe that throws
    // is not kept, and the error reaches its caller.
    // Throws "Hardware probe cancelled" once `stop` is requested, also while it waits.
    std::vector<VideoBackend::ProbeResult> EncodeResults(std::uint64_t size, std::stop_token stop = {});
    // EncodeResults for the size, logging a failure; `stop` cancels it.
    void WarmEncode(std::uint32_t width, std::uint32_t height, std::stop_token stop = {});
    const VideoCapabilityProbes& probes() const { return probes_; }

private:
    enum class WarmState { NotStarted, Running, Done };

    VideoCapabilityProbes probes_;
    std::mutex mutex_;
    WarmState warm_ = WarmState::NotStarted;
    std::condition_variable_any warmChanged_;
    bool ready_ = false;
    std::vector<VideoBackend::ProbeResult> results_;
    std::condition_variable_any encodeProbed_;
    std::set<std::uint64_t> encodeProbing_;
    std::map<std::uint64_t, std::vector<VideoBackend::ProbeResult>> encodeResults_;
};

// With the cache's probes; decode results come from the cache. A cancelled probe gives the
// record without formats.
VideoCapabilities BuildVideoCapabilities(ReceiverCapabilityCache& cache, VideoCapabilityDirection direction,
                                         VideoNegotiationOperation operation, std::uint32_t pixelWidth,
                                         std::uint32_t pixelHeight, std::uint32_t logicalWidth,
                                         std::uint32_t logicalHeight, float backingScale, std::uint32_t requestId,
                                         bool webrtcRtpV2, std::stop_token stop = {});

// The same on the process's one cache.
VideoCapabilities BuildVideoCapabilities(VideoCapabilityDirection direction, VideoNegotiationOperation operation,
                                         std::uint32_t pixelWidth, std::uint32_t pixelHeight,
                                         std::uint32_t logicalWidth, std::uint32_t logicalHeight, float backingScale,
                                         std::uint32_t requestId, bool webrtcRtpV2, std::stop_token stop = {});
void EnsureReceiverCapabilityCache(std::stop_token stop = {});
void WarmReceiverCapabilityCache();
// The encode results of the process's cache for this size; nothing for 0 x 0.
void WarmSenderCapabilityCache(std::uint32_t width, std::uint32_t height, std::stop_token stop);

}  // namespace ShareScreen
