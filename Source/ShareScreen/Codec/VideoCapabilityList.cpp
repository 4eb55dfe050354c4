// This PC's encode and decode capabilities from the video backend's probes, cached per process.
#include "VideoCapabilityList.h"

#include <exception>
#include <stdexcept>
#include <string>

#include "CapabilityRecord.h"
#include "VideoLog.h"
#include "VideoBackend/Color/ChromaFormat.h"
#include "VideoBackend/Probe/HardwareProbes.h"
#include "VideoBackend/Color/NativeSize.h"

namespace ShareScreen {
namespace {

namespace Video = VideoBackend::windows::video;

// Builds the capability records for the video negotiation out of hardware probe results.
// BuildVideoCapabilities asks a ReceiverCapabilityCache for decode or encode results and turns the
// supported ones into formats. The cache runs the slow probes outside its mutex and uses state
// flags and condition variables to keep callers of Ensure, or of EncodeResults for one size, from
// probing side by side. The free functions at the end work on a single cache shared by the
// process.
constexpr std::uint32_t kMaxFps = 60;
constexpr std::uint32_t kReceiverProbeWidth = 3840;
constexpr std::uint32_t kReceiverProbeHeight = 2160;

VideoFormatCapability FormatOf(const VideoBackend::ProbeResult& result, VideoCapabilityDirection direction) {
    VideoFormatCapability format;
    const std::string chroma = VideoBackend::chromaName(result.format.chroma);
    // Any codec text other than "h265" is reported as H264.
    format.codec = result.format.codec == "h265" ? ShareScreenCodec::H265 : ShareScreenCodec::H264;
    format.profile = result.format.profile;
    format.chroma = chroma;
    format.capabilityId = std::string(direction == VideoCapabilityDirection::Decode ? "win-decode-" : "win-encode-") +
                          result.format.codec + "-" + chroma;
    format.verification = "bitstream-and-I-P-frames";
    format.maxWidth = result.width;
    format.maxHeight = result.height;
    format.maxFps = kMaxFps;
    // Widening the first factor makes the whole product 64-bit: 3840 x 2160 x 60 is 497,664,000,
    // but 16,384 x 16,384 x 60 is 16,106,127,360 and would wrap in 32 bits.
    format.maxPixelsPerSecond = std::uint64_t{result.width} * result.height * kMaxFps;
    return format;
}

[[noreturn]] void ThrowCancelled() { throw std::runtime_error("Hardware probe cancelled"); }

ReceiverCapabilityCache& ProcessCache() {
    // Built on first use; the language makes that initialisation happen once even when several
    // threads arrive together.
    static ReceiverCapabilityCache cache;
    return cache;
}

}  // namespace

VideoCapabilityProbes DefaultVideoCapabilityProbes() {
    return {[](bool encode, std::uint64_t size, std::stop_token stop) {
                return Video::probeHardwareFormats(encode, size, LogVideo, std::move(stop));
            },
            [](std::stop_token stop) { return Video::probeFastH264Decoder(LogVideo, std::move(stop)); }};
}

ReceiverCapabilityCache::ReceiverCapabilityCache(VideoCapabilityProbes probes) : probes_(std::move(probes)) {}

void ReceiverCapabilityCache::Ensure(std::stop_token stop) {
    {
        std::unique_lock lock(mutex_);
        // Waits only while another caller is warming. The wait also ends on a stop request,
        // possibly with the state still Running, which is why the stop is tested again below.
        warmChanged_.wait(lock, stop, [this] { return warm_ != WarmState::Running; });
        if (warm_ == WarmState::Done || stop.stop_requested()) return;
        // Claimed under the same lock as the test, so only one caller goes on to Warm while the
        // others wait.
        warm_ = WarmState::Running;
    }
    const bool finished = Warm(stop);
    {
        std::lock_guard lock(mutex_);
        // A cancelled warm-up goes back to NotStarted, so that a woken waiter or a later call can
        // take it over. Any other result that Warm returns, including a logged failure, is final.
        warm_ = finished ? WarmState::Done : WarmState::NotStarted;
    }
    warmChanged_.notify_all();
}

bool ReceiverCapabilityCache::Warm(std::stop_token stop) {
    try {
        // The probe runs without the lock, so DecodeResults can go on answering with the fast
        // probe in the meantime.
        auto results =
            probes_.hardwareFormats(false, Video::packNativeSize(kReceiverProbeWidth, kReceiverProbeHeight), stop);
        {
            std::lock_guard lock(mutex_);
            results_ = std::move(results);
            // Set together with results_ under one lock: whoever sees ready_ also sees the full
            // results.
            ready_ = true;
        }
        LogVideo("receiver capability cache ready; per-stream hardware validation remains required");
    } catch (const std::exception& error) {
        LogVideo(std::string("receiver capability warmup failed: ") + error.what());
        // A failure counts as finished unless a stop was requested. After a failure ready_ stays
        // as it was, so on a fresh cache DecodeResults keeps using the fast probe.
        return !stop.stop_requested();
    }
    return true;
}

std::vector<VideoBackend::ProbeResult> ReceiverCapabilityCache::DecodeResults(std::stop_token stop) {
    {
        std::lock_guard lock(mutex_);
        if (ready_) {
            return results_;
        }
    }
    // This result is not stored, so each call before the cache is ready probes again. What the
    // probe throws reaches the caller.
    return {probes_.fastH264Decoder(std::move(stop))};
}

std::vector<VideoBackend::ProbeResult> ReceiverCapabilityCache::EncodeResults(std::uint64_t size,
                                                                                std::stop_token stop) {
    {
        std::unique_lock lock(mutex_);
        // The wait returns the predicate's value, so false means that the stop came while this
        // size was still being probed.
        if (!encodeProbed_.wait(lock, stop, [&] { return encodeProbing_.count(size) == 0; })) ThrowCancelled();
        // A waiter whose predecessor succeeded finds the results here. If the predecessor failed
        // there is nothing kept, and the first waiter to get the lock probes for itself.
        if (const auto kept = encodeResults_.find(size); kept != encodeResults_.end()) return kept->second;
        // Wait, lookup and this claim share one lock, so two callers cannot both start on the same
        // size. Different sizes can be probed at the same time.
        encodeProbing_.insert(size);
    }
    std::vector<VideoBackend::ProbeResult> results;
    try {
        results = probes_.hardwareFormats(true, size, std::move(stop));
    } catch (...) {
        {
            std::lock_guard lock(mutex_);
            // The claim must be dropped on failure too, or later callers for this size would wait
            // until their stop token fires.
            encodeProbing_.erase(size);
        }
        encodeProbed_.notify_all();
        throw;
    }
    {
        std::lock_guard lock(mutex_);
        // Results go in before the claim is released, both under the lock, so a woken waiter never
        // meets a size that is neither claimed nor kept.
        encodeResults_[size] = results;
        encodeProbing_.erase(size);
    }
    // All waiters share one condition variable whatever their size, so waking just one could reach
    // a caller who waits for another size.
    encodeProbed_.notify_all();
    return results;
}

void ReceiverCapabilityCache::WarmEncode(std::uint32_t width, std::uint32_t height, std::stop_token stop) {
    if (width == 0 || height == 0) return;
    try {
        // The returned copy is dropped; the call is made for what it leaves in encodeResults_.
        EncodeResults(Video::packNativeSize(width, height), std::move(stop));
        LogVideo("sender capability cache ready resolution=" + std::to_string(width) + "x" + std::to_string(height));
    } catch (const std::exception& error) {
        LogVideo(std::string("sender capability warmup failed: ") + error.what());
    }
}

VideoCapabilities BuildVideoCapabilities(ReceiverCapabilityCache& cache, VideoCapabilityDirection direction,
                                         VideoNegotiationOperation operation, std::uint32_t pixelWidth,
                                         std::uint32_t pixelHeight, std::uint32_t logicalWidth,
                                         std::uint32_t logicalHeight, float backingScale, std::uint32_t requestId,
                                         bool webrtcRtpV2, std::stop_token stop) {
    VideoCapabilities capabilities = MakeCapabilityRecord(direction, operation, pixelWidth, pixelHeight, logicalWidth,
                                                          logicalHeight, backingScale, requestId, webrtcRtpV2);
    std::vector<VideoBackend::ProbeResult> results;
    try {
        // Encoding is probed for the pixel size asked for, while decode results do not depend on
        // it. The logical size goes into the record only.
        results = direction == VideoCapabilityDirection::Decode
                      ? cache.DecodeResults(stop)
                      : cache.EncodeResults(Video::packNativeSize(pixelWidth, pixelHeight), stop);
    } catch (const std::exception& error) {
        LogVideo(std::string("hardware capability probe unavailable: ") + error.what());
        // The record is already filled in apart from its formats, so a failed probe still gives
        // the caller an answer.
        return capabilities;
    }
    for (const auto& result : results) {
        if (result.supported) {
            capabilities.formats.push_back(FormatOf(result, direction));
        }
    }
    return capabilities;
}

VideoCapabilities BuildVideoCapabilities(VideoCapabilityDirection direction, VideoNegotiationOperation operation,
                                         std::uint32_t pixelWidth, std::uint32_t pixelHeight,
                                         std::uint32_t logicalWidth, std::uint32_t logicalHeight, float backingScale,
                                         std::uint32_t requestId, bool webrtcRtpV2, std::stop_token stop) {
    return BuildVideoCapabilities(ProcessCache(), direction, operation, pixelWidth, pixelHeight, logicalWidth,
                                  logicalHeight, backingScale, requestId, webrtcRtpV2, std::move(stop));
}

void EnsureReceiverCapabilityCache(std::stop_token stop) {
    ProcessCache().Ensure(std::move(stop));
}

void WarmReceiverCapabilityCache() {
    ProcessCache().Warm();
}

void WarmSenderCapabilityCache(std::uint32_t width, std::uint32_t height, std::stop_token stop) {
    ProcessCache().WarmEncode(width, height, std::move(stop));
}

}  // namespace ShareScreen
