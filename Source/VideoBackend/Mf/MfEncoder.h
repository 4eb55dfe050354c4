#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/Media/Transforms/CodecApi.h"
#include "Platform/Media/Objects/MediaEvent.h"
#include "Platform/Media/Objects/MediaType.h"
#include "Platform/Media/Transforms/Transform.h"
#include "Platform/Media/Transforms/TransformRegistry.h"
#include "VideoBackend/Bitstream/AccessUnit.h"
#include "CodecPolicy.h"
#include "VideoBackend/Bitstream/EncoderFormat.h"
#include "MediaFoundationScope.h"
#include "VideoBackend/Bitstream/VideoFormat.h"

namespace VideoBackend::windows::video {

// Encodes raw pictures (NV12, YUY2 or AYUV, tightly packed) into H.264 Main or HEVC
// access units with an encoder transform: one picture in, the same picture out, no
// reordering and no delay. Candidates are searched hardware first (then software for
// H.264) and the first that passes a one-picture self-test is kept; every output is
// checked against the requested format. Used by one thread at a time; an asynchronous
// transform is polled on the caller's thread.
class MfEncoder {
public:
    using LogFunction = std::function<void(const std::string&)>;

    // Throws std::runtime_error when no transform passes.
    MfEncoder(std::uint64_t nativeSize, AccelerationMode mode, LogFunction log, std::uint32_t fps,
              bool rewriteSpsColor, VideoFormat format);
    ~MfEncoder();

    MfEncoder(const MfEncoder&) = delete;
    MfEncoder& operator=(const MfEncoder&) = delete;

    // One access unit in Annex-B form with the current parameter sets. Throws on every
    // failure; the transform stays open.
    AccessUnit encode(std::span<const std::uint8_t> picture, std::uint64_t timestampNs, std::stop_token stop,
                      bool forceIdr);

    const EncoderFormat& negotiatedFormat() const { return format_; }

    // Sets the transform's mean bit rate (from the next picture on); on success the
    // format's bitrate follows. The output type keeps its average bit rate until the
    // transform changes its output type.
    bool setMeanBitrate(std::uint32_t bitsPerSecond);

private:
    using Clock = std::chrono::steady_clock;

    bool openTransform(bool hardware);
    bool tryCandidate(Platform::Media::Activate& activate, bool hardware);
    void configureTransform();
    void setTypes();
    bool setCodecValue(Platform::Media::CodecApiKey key, const Platform::Media::PropVariant& value);
    std::shared_ptr<Platform::Media::MediaType> makeVideoMediaType(bool compressed) const;

    std::shared_ptr<Platform::Media::Sample> makeInputSample(std::span<const std::uint8_t> picture,
                                                             std::int64_t* sampleTime);
    std::shared_ptr<Platform::Media::Sample> receiveOutput(Clock::time_point deadline, const std::stop_token& stop);
    std::shared_ptr<Platform::Media::Sample> provideOutputSample();
    void acceptOutputTypeChange();
    void waitForEvent(bool forInput, Clock::time_point deadline, const std::stop_token& stop);
    std::vector<std::uint8_t> copySampleBytes(Platform::Media::Sample& sample);
    AccessUnit parseOutput(std::vector<std::uint8_t> bytes);
    AccessUnit parseHevcOutput(const std::vector<std::uint8_t>& bytes);
    void refillH264Cache();
    void checkHevcFormat() const;
    bool idrNeeded(std::uint64_t timestampNs, bool forceIdr) const;
    void releaseTransform();
    void log(const std::string& line) const;

    MediaFoundationScope scope_;
    std::shared_ptr<Platform::Media::Transform> transform_;
    std::shared_ptr<Platform::Media::CodecApi> codecApi_;
    std::shared_ptr<Platform::Media::MediaEventGenerator> eventGenerator_;
    EncoderFormat format_;
    LogFunction log_;
    std::string lastError_;
    std::uint32_t fps_;
    bool rewriteSpsColor_;
    bool hevc_;
    std::uint32_t inputStreamId_ = 0;
    std::uint32_t outputStreamId_ = 0;
    std::uint32_t pendingInputEvents_ = 0;
    std::uint64_t sampleIndex_ = 0;
    std::uint64_t frameCount_ = 0;
    std::uint64_t lastIdrTimestampNs_ = 0;
    std::uint64_t lastIdrFrame_ = 0;
    bool asyncTransform_ = false;
    std::vector<std::uint8_t> cachedParameterSets_;
};

}  // namespace VideoBackend::windows::video
