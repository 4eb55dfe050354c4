// The Media Foundation encoder's encode: one picture in, one checked access unit out.
#include <algorithm>
#include <stdexcept>
#include <thread>

#include "Platform/Media/Objects/QueryInterface.h"
#include "VideoBackend/Bitstream/AccessUnitParser.h"
#include "VideoBackend/Color/CheckStep.h"
#include "VideoBackend/Bitstream/FormatDescription.h"
#include "VideoBackend/Bitstream/H264AccessUnit.h"
#include "VideoBackend/Bitstream/H264Sps.h"
#include "VideoBackend/Bitstream/HevcSps.h"
#include "MfEncoder.h"

namespace VideoBackend::windows::video {

using namespace Platform::Media;

namespace {

// Takes one raw picture through the open transform and returns it as a checked access unit. The
// picture becomes a timed sample, goes in, and receiveOutput fetches the result, with waitForEvent
// pacing both sides of an asynchronous transform. The bytes are then copied out, optionally given
// new SPS colour data, parsed and compared with what was asked for. Parameter sets seen on the way
// live in cachedParameterSets_, which completes units that carry none. A failed step throws, and
// frameCount_ advances only when a unit is returned.
constexpr std::uint64_t kIdrIntervalNs = 10'000'000'000;  // at least one IDR every 10 s
// Media Foundation sample times and durations count in units of 100 ns.
constexpr std::int64_t kSecond100ns = 10'000'000;
constexpr std::uint32_t kMinOutputBuffer = 0x100000;        // 1 MiB
constexpr std::uint32_t kMaxOutputWorkspace = 0x4000000;    // 64 MiB
constexpr std::uint32_t kMaxSequenceHeader = 0x10000;
constexpr std::size_t kMaxParameterSets = 0x40000;
constexpr int kOutputAttempts = 4;  // the first try and up to three output type changes

// Unlocks a locked buffer on every path out of a copy.
class LockedBuffer {
public:
    // If Lock fails, checkStep throws out of the constructor and the destructor does not run, so a
    // buffer that was never locked is not unlocked. The data pointer is valid only while this
    // object lives.
    LockedBuffer(MediaBuffer& buffer, const char* step) : buffer_(buffer) {
        checkStep(buffer_.Lock(&data, nullptr, nullptr), step);
    }
    ~LockedBuffer() { buffer_.Unlock(); }
    LockedBuffer(const LockedBuffer&) = delete;
    LockedBuffer& operator=(const LockedBuffer&) = delete;

    std::uint8_t* data = nullptr;

private:
    MediaBuffer& buffer_;
};

}  // namespace

// At 60 fps the count rule fires 600 pictures after the last IDR, and the time rule covers sources
// that deliver fewer pictures. The >= test guards the unsigned subtraction: a timestamp that went
// backwards would wrap to a huge difference and force an IDR.
bool MfEncoder::idrNeeded(std::uint64_t timestampNs, bool forceIdr) const {
    return forceIdr || frameCount_ == 0 || frameCount_ - lastIdrFrame_ >= std::uint64_t{fps_} * 10 ||
           (timestampNs >= lastIdrTimestampNs_ && timestampNs - lastIdrTimestampNs_ >= kIdrIntervalNs);
}

// The caller's timestamp only drives the IDR interval and is stamped on the result; the transform
// sees the times made by makeInputSample.
AccessUnit MfEncoder::encode(std::span<const std::uint8_t> picture, std::uint64_t timestampNs, std::stop_token stop,
                             bool forceIdr) {
    // The exact size is required because the whole span is copied into a buffer described to the
    // transform by the configured format. A stop requested beforehand ends here too, with the same
    // message.
    if (picture.size() != frameByteSize(format_.width, format_.height, format_.format.chroma) ||
        stop.stop_requested()) {
        throw std::runtime_error("Invalid or cancelled encoder input");
    }
    const bool needIdr = idrNeeded(timestampNs, forceIdr);
    // The request applies to the next input, so it has to come before ProcessInput. Whether it was
    // honoured is checked on the parsed unit below.
    if (needIdr && !setCodecValue(CODECAPI_AVEncVideoForceKeyFrame, PropVariant::Ui4(1))) {
        throw std::runtime_error("Encoder IDR request failed");
    }
    std::int64_t inputTime = 0;
    const std::shared_ptr<Sample> input = makeInputSample(picture, &inputTime);
    // One deadline covers both the wait for input and the wait for output, so together they get
    // one second. It is only tested in waitForEvent, thus only for asynchronous transforms.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(1);
    // An asynchronous transform takes an input only after it has asked for one with an event.
    if (asyncTransform_) {
        waitForEvent(true, deadline, stop);
    }
    checkStep(transform_->ProcessInput(inputStreamId_, input, 0), "Encode H264 input");

    const std::shared_ptr<Sample> output = receiveOutput(deadline, stop);
    std::int64_t outputTime = 0;
    checkStep(output->GetSampleTime(&outputTime), "H264 output time");
    // Equal times show that the output belongs to this picture. At 30 fps the sample with index 3
    // has time 1,000,000; an output with 666,666 would be index 2, held back by the encoder.
    if (outputTime != inputTime) {
        throw std::runtime_error("Reordered/delayed encoder output is unsupported");
    }
    std::vector<std::uint8_t> bytes = copySampleBytes(*output);
    // Done before parsing so that the parameter sets taken from the unit and cached already carry
    // the new colour data.
    if (rewriteSpsColor_) {
        bytes = hevc_ ? videoNegotiation::rewriteHevcSpsColor(bytes) : videoNegotiation::rewriteH264SpsColor(bytes);
    }
    AccessUnit unit = parseOutput(std::move(bytes));
    // B slices are refused for H.264 only. For HEVC they may appear, and the time check above
    // still excludes reordering.
    if (!unit.hasPicture || (!hevc_ && unit.hasBSlices)) {
        throw std::runtime_error("Encoder must produce one low-latency picture");
    }
    // Sets in the output replace the cached ones. For H.264 without either, the output type's
    // sequence header is the fallback; parseHevcOutput has already done the same for HEVC.
    if (!unit.parameterSets.empty()) {
        cachedParameterSets_ = unit.parameterSets;
    } else if (!hevc_ && cachedParameterSets_.empty()) {
        refillH264Cache();
    }
    if (needIdr && !unit.keyFrame) {
        throw std::runtime_error("Encoder did not honor required IDR");
    }
    if (cachedParameterSets_.empty() || cachedParameterSets_.size() > kMaxParameterSets) {
        throw std::runtime_error("Missing/bounded video parameter sets");
    }
    if (hevc_) {
        checkHevcFormat();
    }
    // An IDR the encoder chose by itself also restarts the interval. frameCount_ is still the
    // index of this picture here, as it is incremented below.
    if (unit.keyFrame) {
        lastIdrTimestampNs_ = timestampNs;
        lastIdrFrame_ = frameCount_;
    }
    unit.parameterSets = cachedParameterSets_;
    unit.timestampNs = timestampNs;
    unit.width = format_.width;
    unit.height = format_.height;
    // A picture that failed is not counted. If the first one throws, the count stays 0 and the
    // next call asks for an IDR again.
    ++frameCount_;
    return unit;
}

// Times are computed from the running index instead of adding durations, so rounding does not
// build up: at 60 fps index 3 gives 500,000, while three durations of 166,666 add up to 499,998.
std::shared_ptr<Sample> MfEncoder::makeInputSample(std::span<const std::uint8_t> picture, std::int64_t* sampleTime) {
    std::shared_ptr<Sample> sample;
    checkStep(MFCreateSample(&sample), "Create NV12 sample");
    std::shared_ptr<MediaBuffer> buffer;
    const auto length = static_cast<std::uint32_t>(picture.size());
    checkStep(MFCreateMemoryBuffer(length, &buffer), "Allocate NV12");
    {
        LockedBuffer locked(*buffer, "Lock NV12");
        std::copy(picture.begin(), picture.end(), locked.data);
    }
    // A new memory buffer has a current length of zero whatever was copied into it, so without
    // this call the transform would see no data.
    checkStep(buffer->SetCurrentLength(length), "Set NV12 length");
    checkStep(sample->AddBuffer(buffer), "Attach NV12");
    *sampleTime = static_cast<std::int64_t>(sampleIndex_ * kSecond100ns / fps_);
    checkStep(sample->SetSampleTime(*sampleTime), "Set H264 sample time");
    ++sampleIndex_;
    checkStep(sample->SetSampleDuration(kSecond100ns / fps_), "Set H264 duration");
    return sample;
}

// Each pass makes one ProcessOutput call. A stream change yields no picture, so the new type is
// accepted and the call repeated. Other failures throw, including a request for more input,
// because one picture in must give one picture out.
std::shared_ptr<Sample> MfEncoder::receiveOutput(Clock::time_point deadline, const std::stop_token& stop) {
    for (int attempt = 0; attempt < kOutputAttempts; ++attempt) {
        if (asyncTransform_) {
            waitForEvent(false, deadline, stop);
        }
        if (stop.stop_requested()) {
            throw std::runtime_error("H264 cancelled");
        }
        OutputDataBuffer buffer;
        buffer.streamId = outputStreamId_;
        buffer.sample = provideOutputSample();
        std::uint32_t status = 0;
        const HRESULT hr = transform_->ProcessOutput(0, std::span(&buffer, 1), &status);
        // An event collection returned by the transform is the caller's to release; it is dropped
        // unread.
        buffer.events.reset();
        if (hr != MF_E_TRANSFORM_STREAM_CHANGE) {
            checkStep(hr, "Receive low latency H264 output");
            if (!buffer.sample) {
                throw std::runtime_error("H264 returned no sample");
            }
            return buffer.sample;
        }
        if ((buffer.status & MFT_PROCESS_OUTPUT_STATUS_NEW_STREAMS) != 0 ||
            (status & MFT_PROCESS_OUTPUT_STATUS_NEW_STREAMS) != 0) {
            throw std::runtime_error("Encoder added an unsupported output stream");
        }
        acceptOutputTypeChange();
    }
    throw std::runtime_error("Repeated H264 encoder output type changes");
}

// Returns null when the transform allocates its own samples; ProcessOutput then fills the pointer
// in. Otherwise the sample gets the size the transform reports, raised to 1 MiB if smaller and
// refused above 64 MiB.
std::shared_ptr<Sample> MfEncoder::provideOutputSample() {
    OutputStreamInfo info;
    checkStep(transform_->GetOutputStreamInfo(outputStreamId_, &info), "H264 output size");
    if ((info.flags & MFT_OUTPUT_STREAM_PROVIDES_SAMPLES) != 0) {
        return nullptr;
    }
    const std::uint32_t size = std::max(info.size, kMinOutputBuffer);
    if (size > kMaxOutputWorkspace) {
        throw std::runtime_error("H264 output workspace exceeds 64 MiB");
    }
    std::shared_ptr<Sample> sample;
    checkStep(MFCreateSample(&sample), "Create H264 output");
    std::shared_ptr<MediaBuffer> buffer;
    // The function expects alignment minus one: a reported 16 is passed as 15, and 0 stays 0
    // instead of wrapping around.
    checkStep(MFCreateAlignedMemoryBuffer(size, info.alignment > 0 ? info.alignment - 1 : 0, &buffer),
              "Allocate H264 output");
    checkStep(sample->AddBuffer(buffer), "Attach H264 output");
    return sample;
}

// Starts from the first type the transform now offers and writes the negotiated size, rate,
// profile and bit rate back into it, so a change cannot alter them unnoticed. The bit rate comes
// from format_, so a value set by setMeanBitrate carries over.
void MfEncoder::acceptOutputTypeChange() {
    std::shared_ptr<MediaType> type;
    checkStep(transform_->GetOutputAvailableType(outputStreamId_, 0, &type), "Get changed H264 output type");
    Guid subtype;
    checkStep(type->GetGUID(MF_MT_SUBTYPE, &subtype), "Get changed H264 output subtype");
    if (subtype != (hevc_ ? MFVideoFormat_HEVC : MFVideoFormat_H264)) {
        throw std::runtime_error("Encoder changed output subtype");
    }
    checkStep(MFSetAttributeSize(*type, MF_MT_FRAME_SIZE, format_.width, format_.height),
              "Keep H264 output dimensions");
    checkStep(MFSetAttributeRatio(*type, MF_MT_FRAME_RATE, fps_, 1), "Keep H264 output frame rate");
    // The same values as kH264ProfileMain and hevcProfile() in MfEncoder.cpp; the two places must
    // agree.
    std::uint32_t profile = 77;
    const char* profileStep = "Keep H264 output profile";
    if (hevc_) {
        profile = format_.format.chroma == ChromaFormat::Chroma444   ? 6
                  : format_.format.chroma == ChromaFormat::Chroma422 ? 4
                                                                     : 1;
        profileStep = "Keep HEVC output profile";
    }
    checkStep(type->SetUINT32(MF_MT_MPEG2_PROFILE, profile), profileStep);
    checkStep(type->SetUINT32(MF_MT_AVG_BITRATE, format_.bitrate), "Keep H264 output bitrate");
    checkStep(transform_->SetOutputType(outputStreamId_, type, 0), "Accept changed H264 output type");
    // Sets from before the change may not describe the new stream, so they have to be read again
    // from the next output or its type.
    cachedParameterSets_.clear();
    log("H264 encoder output type updated: " + format_.encoderName + " native=" + std::to_string(format_.width) +
        "x" + std::to_string(format_.height));
}

// Input requests and finished outputs arrive in one queue. A request read while waiting for output
// is counted in pendingInputEvents_, and the next input wait uses it up without touching the
// queue. With two requests at the start, the first admits picture one, the second is counted
// during its output wait and admits picture two at once. Other event types are read and ignored.
void MfEncoder::waitForEvent(bool forInput, Clock::time_point deadline, const std::stop_token& stop) {
    if (forInput && pendingInputEvents_ > 0) {
        --pendingInputEvents_;
        return;
    }
    while (!stop.stop_requested() && Clock::now() < deadline) {
        std::shared_ptr<MediaEvent> event;
        // A blocking call could not notice the stop token or the deadline, so the queue is polled
        // about once per millisecond.
        const HRESULT hr = eventGenerator_->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event);
        if (hr == MF_E_NO_EVENTS_AVAILABLE) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        checkStep(hr, "Read MFT event");
        // Reading an event can succeed while the event itself reports a failed operation, so both
        // results are checked.
        HRESULT status = S_OK;
        checkStep(event->GetStatus(&status), "Read MFT status");
        checkStep(status, "H264 MFT event");
        std::uint32_t type = 0;
        checkStep(event->GetType(&type), "Read MFT type");
        if (type == METransformNeedInput) {
            if (forInput) {
                return;
            }
            ++pendingInputEvents_;
        } else if (type == METransformHaveOutput) {
            if (!forInput) {
                return;
            }
            // Output with no picture in progress means the encoder held one back, which breaks the
            // one in, one out rule.
            throw std::runtime_error("Unexpected delayed H264 output");
        }
    }
    throw std::runtime_error(stop.stop_requested() ? "H264 cancelled" : "H264 MFT exceeded 1 second");
}

// A sample may hold several buffers; they are joined first so that one length check and one copy
// cover the data.
std::vector<std::uint8_t> MfEncoder::copySampleBytes(Sample& sample) {
    std::shared_ptr<MediaBuffer> buffer;
    checkStep(sample.ConvertToContiguousBuffer(&buffer), "Get H264 buffer");
    std::uint32_t length = 0;
    checkStep(buffer->GetCurrentLength(&length), "Get H264 size");
    if (length == 0 || length > kMaxAccessUnitBytes) {
        throw std::runtime_error("Invalid H264 sample length");
    }
    LockedBuffer locked(*buffer, "Lock H264 output");
    // The returned vector is built before the lock object is destroyed, so the bytes are read
    // while the buffer is still locked.
    return std::vector<std::uint8_t>(locked.data, locked.data + length);
}

AccessUnit MfEncoder::parseOutput(std::vector<std::uint8_t> bytes) {
    if (!hevc_) {
        return normalizeH264AccessUnit(bytes);
    }
    return parseHevcOutput(bytes);
}

// The first try uses the cached sets, which may be empty. A failure with sets at hand is an error
// in the output and is rethrown. Without them, the sets are taken from the output type's sequence
// header and the same bytes are parsed a second time.
AccessUnit MfEncoder::parseHevcOutput(const std::vector<std::uint8_t>& bytes) {
    try {
        return videoNegotiation::parseAccessUnitIdr(bytes, "h265", cachedParameterSets_);
    } catch (const std::exception&) {
        if (!cachedParameterSets_.empty()) {
            throw;
        }
    }
    std::shared_ptr<MediaType> type;
    checkStep(transform_->GetOutputCurrentType(outputStreamId_, &type), "HEVC sequence type");
    std::uint32_t size = 0;
    checkStep(type->GetBlobSize(MF_MT_MPEG_SEQUENCE_HEADER, &size), "HEVC sequence header size");
    // Checked before the size is used to allocate the buffer.
    if (size == 0 || size > kMaxSequenceHeader) {
        throw std::runtime_error("Invalid HEVC sequence header size");
    }
    std::vector<std::uint8_t> header(size);
    checkStep(type->GetBlob(MF_MT_MPEG_SEQUENCE_HEADER, header, &size), "Read HEVC VPS/SPS/PPS");
    header.resize(size);
    if (rewriteSpsColor_) {
        header = videoNegotiation::rewriteHevcSpsColor(header);
    }
    cachedParameterSets_ = videoNegotiation::parseAccessUnitIdr(header, "h265").parameterSets;
    if (cachedParameterSets_.empty()) {
        throw std::runtime_error("HEVC MFT returned no VPS/SPS/PPS");
    }
    return videoNegotiation::parseAccessUnitIdr(bytes, "h265", cachedParameterSets_);
}

// Called only while the cache is empty. A missing, empty or oversized header is not reported here:
// the cache stays empty and encode throws for the missing sets.
void MfEncoder::refillH264Cache() {
    std::shared_ptr<MediaType> type;
    checkStep(transform_->GetOutputCurrentType(outputStreamId_, &type), "H264 sequence type");
    std::uint32_t size = 0;
    if (Failed(type->GetBlobSize(MF_MT_MPEG_SEQUENCE_HEADER, &size)) || size == 0 || size > kMaxSequenceHeader) {
        return;
    }
    std::vector<std::uint8_t> header(size);
    checkStep(type->GetBlob(MF_MT_MPEG_SEQUENCE_HEADER, header, &size), "Read SPS/PPS");
    header.resize(size);
    if (rewriteSpsColor_) {
        header = videoNegotiation::rewriteH264SpsColor(header);
    }
    cachedParameterSets_ = normalizeH264AccessUnit(header).parameterSets;
}

// Runs for every HEVC picture, on the sets that will be attached to it, and so catches a transform
// that accepted the types but encodes something else, such as 4:2:0 for a 4:4:4 request. The depth
// must be 8 even for "main42210", a profile that allows more, because the raw input formats are
// 8-bit.
void MfEncoder::checkHevcFormat() const {
    const JsonValue description = videoNegotiation::describeFormat(cachedParameterSets_, true);
    constexpr std::size_t kMaxText = 64;
    const bool matches = description.At("codec").AsString(kMaxText) == format_.format.codec &&
                         description.At("profile").AsString(kMaxText) == format_.format.profile &&
                         description.At("chroma").AsString(kMaxText) == chromaName(format_.format.chroma) &&
                         description.At("bitDepth").AsUint64(64) == 8 &&
                         description.At("width").AsUint64(0xFFFFFFFFu) == format_.width &&
                         description.At("height").AsUint64(0xFFFFFFFFu) == format_.height;
    if (!matches) {
        throw std::runtime_error("HEVC MFT bitstream changed negotiated format");
    }
}

}  // namespace VideoBackend::windows::video
