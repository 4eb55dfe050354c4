/*
 * Routes each call to one of two decoders, with hevc_ as the switch: while it is set, HEVC is
 * active, otherwise the H.264 decoder, which exists for the object's whole life. configure reads
 * the codec from the parameter sets and sets or clears that pointer, so it comes before decoding.
 */
#include "VideoBackend/VideoDecoder.h"

#include <stdexcept>

#include "VideoBackend/FormatDescription.h"

namespace VideoBackend::windows::video {

namespace {

constexpr std::size_t kMaxCodecText = 64;

}  // namespace

// h264_ is declared first and so built first; it gets copies of log and device before the later
// members move them away.
VideoDecoder::VideoDecoder(LogFunction log, AccelerationMode mode, std::function<void()> beforeHardwareUse,
                           DecoderOutput output, std::shared_ptr<Platform::Gpu::Device> device)
    : h264_(std::make_unique<H264Decoder::Impl>(log, mode, std::move(beforeHardwareUse), output, device)),
      log_(std::move(log)),
      mode_(mode),
      output_(output),
      device_(std::move(device)) {}

// Resetting here ends both decoders while log_ and device_ still exist; plain member destruction
// would release those two first.
VideoDecoder::~VideoDecoder() {
    hevc_.reset();
    h264_.reset();
}

void VideoDecoder::configure(std::span<const std::uint8_t> parameterSets) {
    const JsonValue description = videoNegotiation::describeFormat(parameterSets, false);
    if (description.At("codec").AsString(kMaxCodecText) == "h265") {
        if (mode_ == AccelerationMode::SoftwareOnly) throw std::runtime_error("HEVC requires hardware");
        // Built in a local, so a throwing constructor leaves both decoders untouched.
        auto next = std::make_unique<VplDecoder>(parameterSets, log_, output_ == DecoderOutput::Gpu, device_);
        hevc_ = std::move(next);
        // Calls the decoder's own reset, not the pointer's; h264_ stays non-null for later calls.
        h264_->reset();
        return;
    }
    hevc_.reset();
    h264_->configure(parameterSets);
}

std::optional<Nv12Image> VideoDecoder::decode(std::span<const std::uint8_t> accessUnit, std::uint64_t timestampNs) {
    if (hevc_) return hevc_->decode(accessUnit, timestampNs);
    return h264_->decode(accessUnit, timestampNs);
}

std::optional<Nv12Image> VideoDecoder::decode(std::span<const std::uint8_t> accessUnit, const AccessUnit& unit,
                                              std::uint64_t timestampNs) {
    if (hevc_ || unit.codec != "h264") return decode(accessUnit, timestampNs);
    return h264_->decode(unit, timestampNs);
}

std::vector<Nv12Image> VideoDecoder::drain(std::stop_token stop, Clock::time_point deadline) {
    if (hevc_) return hevc_->drain(std::move(stop), deadline);
    return h264_->drain(std::move(stop), deadline);
}

bool VideoDecoder::awaitingKeyFrame() const {
    return hevc_ ? hevc_->awaitingKeyFrame() : h264_->awaitingKeyFrame();
}

}  // namespace VideoBackend::windows::video
