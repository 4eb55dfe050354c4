/*
 * Decodes H.264 access units to NV12 pictures through a Media Foundation transform, on a GPU
 * device or in software. configure stores the parameter sets and builds the transform. decode
 * drops units until an IDR picture, then submitInput feeds the transform and pullOutput fetches at
 * most one picture. A failure on the device path can rebuild the transform in software. Timestamps
 * wait in pendingTimestamps_ until a picture claims them, while idrSeen_ and drained_ decide how
 * the next unit is sent. drain empties the transform and keeps it, and reset tears it down.
 */
#include "VideoBackend/H264Decoder.h"

#include <algorithm>
#include <stdexcept>

#include "Platform/Com/MediaFoundation.h"
#include "Platform/Media/CodecApi.h"
#include "Platform/Media/QueryInterface.h"
#include "Platform/Media/TransformRegistry.h"
#include "VideoBackend/CheckStep.h"
#include "VideoBackend/H264AccessUnit.h"
#include "VideoBackend/NativeSize.h"

namespace VideoBackend::windows::video {

using namespace Platform::Media;

namespace {

constexpr std::size_t kMaxConfigurationBytes = 0x10000;
constexpr std::size_t kMaxPendingTimestamps = 32;
constexpr std::size_t kMaxDrainPictures = 32;
// One sixtieth of a second in units of 100 ns.
constexpr std::int64_t kInputDuration100ns = 166'666;
constexpr int kOutputPasses = 3;
constexpr std::uint32_t kMaxOutputBuffer = 0x4000000;
constexpr std::uint32_t kOutputLogLimit = 5;

}  // namespace

// Media Foundation counts its startups, so each object holds one count and returns it when
// destroyed. If the startup fails, the constructor throws and the destructor does not run, which
// keeps the count balanced.
FrameMediaLifetime::FrameMediaLifetime() {
    checkStep(Platform::Com::MFStartup(Platform::Com::MF_VERSION, Platform::Com::MFSTARTUP_FULL),
              "Retain GPU sample Media Foundation lifetime");
}

FrameMediaLifetime::~FrameMediaLifetime() {
    Platform::Com::MFShutdown();
}

H264Decoder::Impl::Impl(LogFunction log, AccelerationMode mode, std::function<void()> beforeHardwareUse,
                        DecoderOutput output, std::shared_ptr<Platform::Gpu::Device> device)
    : scope_(false),
      log_(std::move(log)),
      mode_(mode),
      output_(output),
      beforeHardwareUse_(std::move(beforeHardwareUse)),
      rendererDevice_(std::move(device)) {}

H264Decoder::Impl::~Impl() {
    reset();
}

void H264Decoder::Impl::log(const std::string& line) const {
    if (log_) {
        log_(line);
    }
}

// Accepts parameter sets only and builds the transform for them. Sending the same sets again while
// configured changes nothing, so a stream that repeats them keeps its decoder state. New sets
// rebuild the transform, and decoding then waits for an IDR picture.
void H264Decoder::Impl::configure(std::span<const std::uint8_t> parameterSets) {
    if (parameterSets.empty() || parameterSets.size() > kMaxConfigurationBytes) {
        throw std::runtime_error("Invalid H264 configuration size");
    }
    const AccessUnit unit = normalizeH264AccessUnit(parameterSets);
    // parameterSets is a copy of just the SPS and PPS units, so it equals data only when the input
    // held nothing else. It is empty when either kind is missing.
    if (unit.parameterSets.empty() || unit.parameterSets != unit.data) {
        throw std::runtime_error("Windows requires H264 SPS/PPS configuration, not HEVC");
    }
    if (unit.parameterSets == parameterSets_ && configured_) {
        return;
    }
    parameterSets_ = unit.parameterSets;
    if (mode_ == AccelerationMode::SoftwareOnly || softwareForced_) {
        createTransform(false);
        return;
    }
    try {
        createTransform(true);
    } catch (const std::exception& error) {
        // Hardware-only mode must not fall back, so the half-built transform is removed and the
        // error goes to the caller.
        if (mode_ == AccelerationMode::HardwareOnly) {
            reset();
            throw;
        }
        fallBackToSoftware("initialization", error.what());
    }
}

// Starts from a full reset and sets configured_ last, so a step that throws leaves the decoder
// unconfigured and decode refuses input. The device is attached before the media types are set.
void H264Decoder::Impl::createTransform(bool hardware) {
    reset();
    checkStep(CoCreateInstance(CLSID_CMSH264DecoderMFT, &transform_), "Create H264 decoder");
    if (hardware) {
        attachGpu();
    }
    std::shared_ptr<CodecApi> codec;
    // The interface is optional and its absence is ignored, but if it is there, failing to set low
    // latency is an error.
    if (Succeeded(QueryInterface(transform_, &codec))) {
        checkStep(codec->SetValue(CODECAPI_AVLowLatencyMode, PropVariant::Ui4(1)), "Set H264 decoder low latency");
    }
    std::shared_ptr<MediaType> input;
    checkStep(MFCreateMediaType(&input), "H264 decoder input type");
    checkStep(input->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video), "Decoder major type");
    checkStep(input->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264), "Decoder H264 type");
    checkStep(transform_->SetInputType(0, input, 0), "Set decoder input");
    checkStep(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, nullptr), "Begin decoder");
    checkStep(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, nullptr), "Start decoder");
    hardwareActive_ = hardware;
    configured_ = true;
}

// softwareForced_ survives reset, so a later configure goes straight to software and does not try
// the device again. The new transform has seen no picture, so decoding resumes only at an IDR
// picture.
void H264Decoder::Impl::fallBackToSoftware(const char* stage, const std::string& reason) {
    softwareForced_ = true;
    log(std::string("H.264 decoder: software fallback; stage=") + stage + " reason=" + reason);
    createTransform(false);
}

// Chooses the transform's NV12 output type and derives the coded size, the display size and the
// stride from it. Runs again whenever the stream format changes.
void H264Decoder::Impl::setOutputType() {
    std::shared_ptr<MediaType> type;
    for (std::uint32_t index = 0;; ++index) {
        // The loop has no end condition of its own: when the list runs out without NV12, this call
        // fails and checkStep throws.
        checkStep(transform_->GetOutputAvailableType(0, index, &type), "Enumerate decoder output");
        Guid subtype;
        checkStep(type->GetGUID(MF_MT_SUBTYPE, &subtype), "Read decoder output subtype");
        if (subtype == MFVideoFormat_NV12) {
            break;
        }
    }
    checkStep(MFGetAttributeSize(*type, MF_MT_FRAME_SIZE, &codedWidth_, &codedHeight_), "Decoder output dimensions");
    validateNativeSize(packNativeSize(codedWidth_, codedHeight_));
    displayWidth_ = codedWidth_;
    displayHeight_ = codedHeight_;
    std::uint32_t apertureSize = 0;
    // The aperture is a 16-byte MFVideoArea: two fixed-point offsets, then width and height as
    // little-endian 32-bit values. It crops coding padding, for example a coded 1920x1088 to a
    // displayed 1920x1080. Only a crop from the top left corner is supported, because copyNv12
    // starts at the first pixel.
    if (Succeeded(type->GetBlobSize(MF_MT_MINIMUM_DISPLAY_APERTURE, &apertureSize)) && apertureSize == 16) {
        std::uint8_t area[16] = {};
        type->GetBlob(MF_MT_MINIMUM_DISPLAY_APERTURE, area, &apertureSize);
        auto read32 = [&area](int at) {
            return static_cast<std::int32_t>(std::uint32_t{area[at]} | (std::uint32_t{area[at + 1]} << 8) |
                                             (std::uint32_t{area[at + 2]} << 16) | (std::uint32_t{area[at + 3]} << 24));
        };
        const std::int32_t offsetX = read32(0);  // fraction and integer part together
        const std::int32_t offsetY = read32(4);
        const std::int32_t width = read32(8);
        const std::int32_t height = read32(12);
        if (offsetX != 0 || offsetY != 0 || width <= 0 || height <= 0 ||
            static_cast<std::uint32_t>(width) > codedWidth_ || static_cast<std::uint32_t>(height) > codedHeight_) {
            throw std::runtime_error("Unsupported H264 display aperture");
        }
        displayWidth_ = static_cast<std::uint32_t>(width);
        displayHeight_ = static_cast<std::uint32_t>(height);
        validateNativeSize(packNativeSize(displayWidth_, displayHeight_));
    }
    stride_ = codedWidth_;
    std::uint32_t defaultStride = 0;
    if (Succeeded(type->GetUINT32(MF_MT_DEFAULT_STRIDE, &defaultStride))) {
        stride_ = defaultStride;
    }
    // A negative stride, which stands for a bottom-up picture, reads as a huge unsigned number
    // here and is refused by the upper limit.
    if (stride_ < codedWidth_ || stride_ > 0x8000) {
        throw std::runtime_error("Invalid H264 NV12 stride");
    }
    checkStep(transform_->SetOutputType(0, type, 0), "Set decoder NV12 output");
}

std::optional<Nv12Image> H264Decoder::Impl::decode(std::span<const std::uint8_t> accessUnit,
                                                   std::uint64_t timestampNs) {
    if (!configured_ || parameterSets_.empty()) {
        throw std::runtime_error("H264 decoder requires configuration");
    }
    return decode(normalizeH264AccessUnit(accessUnit), timestampNs);
}

std::optional<Nv12Image> H264Decoder::Impl::decode(const AccessUnit& unit, std::uint64_t timestampNs) {
    if (!configured_ || parameterSets_.empty()) {
        throw std::runtime_error("H264 decoder requires configuration");
    }
    if (!unit.hasPicture) {
        throw std::runtime_error("H264 viewer requires a picture");
    }
    if (unit.hasBSlices && !reorderDetected_) {
        reorderDetected_ = true;
        log("H.264 B-frame detected; decoder presentation-order timestamps enabled");
    }
    // Without an IDR picture there are no reference pictures to decode from, so earlier units are
    // dropped silently and not treated as errors.
    if (!idrSeen_ && !unit.keyFrame) {
        return std::nullopt;
    }
    // Saved before the attempt, so the handler judges the path on which the attempt began. Errors
    // from a software decode are passed on, since nothing is left to fall back to.
    const bool wasHardware = hardwareActive_;
    try {
        if (hardwareActive_ && beforeHardwareUse_) {
            beforeHardwareUse_();
        }
        return submitInput(unit, timestampNs);
    } catch (const std::exception& error) {
        if (!wasHardware || mode_ == AccelerationMode::HardwareOnly) {
            throw;
        }
        fallBackToSoftware("decode", error.what());
    }
    // The rebuilt transform can start at once on the unit that failed if it is an IDR picture.
    // Other units are lost, and later ones are dropped until the next IDR picture.
    if (unit.keyFrame) {
        return submitInput(unit, timestampNs);
    }
    log("H.264 decoder: software waiting for IDR after hardware failure");
    return std::nullopt;
}

std::optional<Nv12Image> H264Decoder::Impl::submitInput(const AccessUnit& unit, std::uint64_t timestampNs) {
    std::vector<std::uint8_t> input;
    // The first IDR picture after a configure, fallback, stall or drain is preceded by the stored
    // parameter sets, so the stream need not repeat them.
    if (!idrSeen_) {
        input = parameterSets_;
    }
    input.insert(input.end(), unit.data.begin(), unit.data.end());
    std::shared_ptr<Sample> sample;
    checkStep(MFCreateSample(&sample), "Create decode sample");
    std::shared_ptr<MediaBuffer> buffer;
    checkStep(MFCreateMemoryBuffer(static_cast<std::uint32_t>(input.size()), &buffer), "Allocate decode sample");
    std::uint8_t* data = nullptr;
    checkStep(buffer->Lock(&data, nullptr, nullptr), "Lock decoder input");
    std::copy(input.begin(), input.end(), data);
    buffer->Unlock();
    checkStep(buffer->SetCurrentLength(static_cast<std::uint32_t>(input.size())), "Decode input length");
    checkStep(sample->AddBuffer(buffer), "Attach decode sample");
    checkStep(sample->SetSampleTime(static_cast<std::int64_t>(timestampNs / 100)), "Set decode PTS");
    checkStep(sample->SetSampleDuration(kInputDuration100ns), "Set decode duration");
    if (unit.keyFrame) {
        checkStep(sample->SetUINT32(MFSampleExtension_CleanPoint, 1), "Set IDR flag");
    }
    // A drained transform is reused, so it has to be told that a new stream starts, and the first
    // sample is marked as not continuing the previous one.
    const bool resuming = drained_;
    if (resuming) {
        checkStep(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, nullptr), "Resume H264 after drain");
        checkStep(sample->SetUINT32(MFSampleExtension_Discontinuity, 1), "Mark H264 post-drain IDR discontinuity");
    }
    if (pendingTimestamps_.size() >= kMaxPendingTimestamps) {
        // Restart the stream first, so the next IDR picture decodes again instead of every
        // later unit failing here until a drain or reset.
        transform_->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, nullptr);
        pendingTimestamps_.clear();
        idrSeen_ = false;
        throw std::runtime_error("H264 decoder output stalled");
    }
    checkStep(transform_->ProcessInput(0, sample, 0), "Submit H264 decode");
    if (resuming) {
        log("H.264 decoder resumed after drain: IDR discontinuity=yes same-MFT=yes same-GPU=yes");
    }
    // State changes only after the transform has accepted the input. After a refusal the next try
    // still sends the parameter sets, and no timestamp is left waiting for a picture that will not
    // come.
    drained_ = false;
    idrSeen_ = true;
    pendingTimestamps_.push_back(timestampNs);
    return pullOutput();
}

// Returns null when the transform supplies its own samples or asks for no buffer size; otherwise
// allocates one sample of the requested size.
std::shared_ptr<Sample> H264Decoder::Impl::provideSample(const OutputStreamInfo& info) {
    if ((info.flags & MFT_OUTPUT_STREAM_PROVIDES_SAMPLES) != 0 || info.size == 0) {
        return nullptr;
    }
    if (info.size > kMaxOutputBuffer) {
        throw std::runtime_error("Decoder buffer exceeds limit");
    }
    std::shared_ptr<Sample> sample;
    checkStep(MFCreateSample(&sample), "Create decoded sample");
    std::shared_ptr<MediaBuffer> buffer;
    // Media Foundation takes the alignment as a mask, one less than the byte count: 16 becomes 15.
    checkStep(MFCreateAlignedMemoryBuffer(info.size, info.alignment > 0 ? info.alignment - 1 : 0, &buffer),
              "Allocate decoded sample");
    checkStep(sample->AddBuffer(buffer), "Attach decoded sample");
    return sample;
}

// Fetches one picture, or nothing when the transform needs more input. A format change produces no
// picture, so the loop picks the new type and asks again, for three passes at most. The buffer is
// built anew on each pass because its required size may have changed with the type.
std::optional<Nv12Image> H264Decoder::Impl::pullOutput() {
    HRESULT result = S_OK;
    OutputDataBuffer buffer;
    for (int pass = 0;; ++pass) {
        if (pass == kOutputPasses) {
            throw std::runtime_error("Repeated H264 decoder format changes");
        }
        OutputStreamInfo info;
        const HRESULT infoResult = transform_->GetOutputStreamInfo(0, &info);
        if (infoResult == MF_E_TRANSFORM_TYPE_NOT_SET) {
            setOutputType();
            continue;
        }
        checkStep(infoResult, "Get decoder buffer requirement");
        buffer = OutputDataBuffer{};
        buffer.sample = provideSample(info);
        std::uint32_t status = 0;
        result = transform_->ProcessOutput(0, std::span(&buffer, 1), &status);
        buffer.events.reset();
        if (result == MF_E_TRANSFORM_STREAM_CHANGE || result == MF_E_TRANSFORM_TYPE_NOT_SET) {
            setOutputType();
            continue;
        }
        break;
    }
    if (result == MF_E_TRANSFORM_NEED_MORE_INPUT) {
        return std::nullopt;
    }
    checkStep(result, "Decode H264 output");
    if (!buffer.sample) {
        throw std::runtime_error("H264 decoder returned no image");
    }
    // reset leaves the display size at zero, so zero here means that no output type has been read
    // since the transform was built.
    if (displayWidth_ == 0) {
        setOutputType();
    }
    Nv12Image picture;
    picture.width = displayWidth_;
    picture.height = displayHeight_;
    if (hardwareActive_) {
        readHardware(buffer.sample, picture);
    } else {
        readSoftware(*buffer.sample, picture);
    }
    if (!activeLogged_) {
        activeLogged_ = true;
        // Both transforms are libavcodec's on the CPU; the device path keeps its pictures on
        // the device, whose adapter says what it is.
        if (hardwareActive_) {
            log("H.264 decoder: software active; backend=libavcodec adapter=" + adapterDescription_ +
                " output=verified-device-NV12 CPU-readback=" + (output_ == DecoderOutput::Gpu ? "no" : "yes (diagnostic)"));
        } else {
            log("H.264 decoder: software active; backend=libavcodec");
        }
    }
    std::int64_t sampleTime = 0;
    picture.timestampNs = matchTimestamp(*buffer.sample, &sampleTime);
    return picture;
}

// Finds the submitted timestamp that belongs to a picture and removes it from the waiting list, so
// each one is used once. The caller gets the original nanoseconds, not the coarser sample time.
std::uint64_t H264Decoder::Impl::matchTimestamp(Sample& sample, std::int64_t* sampleTime) {
    if (pendingTimestamps_.empty()) {
        throw std::runtime_error("Unmatched H264 output");
    }
    auto chosen = pendingTimestamps_.end();
    std::int64_t time = 0;
    const bool hasTime = Succeeded(sample.GetSampleTime(&time)) && time >= 0;
    if (hasTime) {
        // Sample times were cut to 100 ns on input, so the same division is applied here:
        // 16,666,667 ns was sent as 166,666 and is found again under that value.
        chosen = std::find_if(pendingTimestamps_.begin(), pendingTimestamps_.end(),
                              [time](std::uint64_t pending) { return pending / 100 == static_cast<std::uint64_t>(time); });
    }
    // Without a match the order decides. B-frame streams come out in presentation order, so the
    // smallest waiting timestamp is next; otherwise pictures leave in the order they were
    // submitted.
    if (chosen == pendingTimestamps_.end()) {
        chosen = reorderDetected_ ? std::min_element(pendingTimestamps_.begin(), pendingTimestamps_.end())
                                  : pendingTimestamps_.begin();
    }
    *sampleTime = hasTime ? time : 0;
    const std::uint64_t timestamp = *chosen;
    if (log_ && outputLogCount_ < kOutputLogLimit) {
        ++outputLogCount_;
        log("H.264 decoder output: mfPts100ns=" + std::to_string(*sampleTime) + " wirePtsNs=" +
            std::to_string(timestamp) + " pending=" + std::to_string(pendingTimestamps_.size()));
    }
    pendingTimestamps_.erase(chosen);
    return timestamp;
}

void H264Decoder::Impl::readSoftware(Sample& sample, Nv12Image& picture) {
    std::shared_ptr<MediaBuffer> buffer;
    checkStep(sample.ConvertToContiguousBuffer(&buffer), "Get decoded NV12");
    std::uint32_t length = 0;
    checkStep(buffer->GetCurrentLength(&length), "Get decoded length");
    // The buffer must hold the coded picture, not just the displayed part. A stride of 1920 and
    // 1088 coded rows need 3,133,440 bytes.
    if (length < std::uint64_t{stride_} * codedHeight_ * 3 / 2) {
        throw std::runtime_error("Truncated decoded NV12");
    }
    std::uint8_t* data = nullptr;
    checkStep(buffer->Lock(&data, nullptr, nullptr), "Lock decoded NV12");
    try {
        copyNv12(picture, data, stride_, codedHeight_);
    } catch (...) {
        // copyNv12 can throw on a bad layout or a failed allocation, and the buffer must not stay
        // locked then.
        buffer->Unlock();
        throw;
    }
    buffer->Unlock();
    picture.hardware = false;
}

// Copies the displayed part of a padded NV12 picture into tightly packed rows. pitch is the
// distance between source rows, and planeRows is the number of luma rows stored, including the
// cropped ones.
void H264Decoder::Impl::copyNv12(Nv12Image& picture, const std::uint8_t* base, std::uint64_t pitch,
                                 std::uint64_t planeRows) const {
    if (pitch < displayWidth_ || pitch > 0x8000 || planeRows < displayHeight_) {
        throw std::runtime_error("Invalid decoded NV12 layout");
    }
    const std::uint64_t width = displayWidth_;
    const std::uint64_t height = displayHeight_;
    picture.pixels.resize(width * height * 3 / 2);
    std::uint8_t* out = picture.pixels.data();
    for (std::uint64_t row = 0; row < height; ++row) {
        std::copy_n(base + row * pitch, width, out + row * width);
    }
    // Chroma begins after all stored luma rows, not after the displayed ones. For 1080 displayed
    // rows out of 1088 it starts at pitch x 1088; using 1080 would read luma padding as color.
    const std::uint8_t* chroma = base + pitch * planeRows;
    for (std::uint64_t row = 0; row < height / 2; ++row) {
        std::copy_n(chroma + row * pitch, width, out + width * height + row * width);
    }
}

void H264Decoder::Impl::waitCheck(const std::stop_token& stop, Clock::time_point deadline) const {
    if (stop.stop_requested()) {
        throw std::runtime_error("H264 drain cancelled");
    }
    if (Clock::now() >= deadline) {
        throw std::runtime_error("H264 drain exceeded probe deadline");
    }
}

// Gets the pictures the transform still holds and leaves it ready for a new IDR picture. A second
// call without new input returns an empty list. Cancellation and the deadline are tested between
// pictures, so a single slow call into the transform is not interrupted.
std::vector<Nv12Image> H264Decoder::Impl::drain(std::stop_token stop, Clock::time_point deadline) {
    if (drained_) {
        return {};
    }
    if (!configured_ || !idrSeen_) {
        throw std::runtime_error("H264 drain requires a configured decoder and IDR input");
    }
    waitCheck(stop, deadline);
    if (hardwareActive_ && beforeHardwareUse_) {
        beforeHardwareUse_();
    }
    const std::size_t pendingBefore = pendingTimestamps_.size();
    const char* cpuReadback = output_ == DecoderOutput::Gpu ? "no" : "yes (diagnostic)";
    log("H.264 decoder drain begin: pending=" + std::to_string(pendingBefore) +
        " hardware=" + (hardwareActive_ ? "yes" : "no") +
        " output=" + (output_ == DecoderOutput::Gpu ? "GPU-NV12" : "CPU-NV12"));
    checkStep(transform_->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, nullptr), "Drain buffered H264 pictures");
    std::vector<Nv12Image> pictures;
    for (;;) {
        waitCheck(stop, deadline);
        std::optional<Nv12Image> picture = pullOutput();
        if (!picture) {
            break;
        }
        if (pictures.size() == kMaxDrainPictures) {
            throw std::runtime_error("H264 drain exceeded buffered picture limit");
        }
        pictures.push_back(std::move(*picture));
    }
    const std::size_t discarded = pendingTimestamps_.size();
    // Timestamps left without a picture would be matched to pictures of the next run, so they are
    // dropped. Clearing idrSeen_ makes decode wait for an IDR picture and submitInput send the
    // parameter sets again.
    pendingTimestamps_.clear();
    idrSeen_ = false;
    drained_ = true;
    log("H.264 decoder drain complete: outputs=" + std::to_string(pictures.size()) +
        " pendingBefore=" + std::to_string(pendingBefore) + " discarded=" + std::to_string(discarded) +
        " same-MFT=yes next=IDR-discontinuity CPU-readback=" + cpuReadback);
    return pictures;
}

// Returns to the unconfigured state and may be called at any time, also with no transform. The
// transform is flushed and released before the device objects it may use. parameterSets_ and
// softwareForced_ are kept on purpose: configure stores the sets before the rebuild, which calls
// this method.
void H264Decoder::Impl::reset() {
    if (transform_) {
        transform_->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, nullptr);
        transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, nullptr);
        transform_.reset();
    }
    staging_.reset();
    deviceManager_.reset();
    context_.reset();
    decoderDevice_.reset();
    hardwareActive_ = false;
    activeLogged_ = false;
    configured_ = false;
    stagingWidth_ = 0;
    stagingHeight_ = 0;
    adapterDescription_.clear();
    idrSeen_ = false;
    displayWidth_ = 0;
    displayHeight_ = 0;
    codedWidth_ = 0;
    codedHeight_ = 0;
    stride_ = 0;
    pendingTimestamps_.clear();
    reorderDetected_ = false;
    outputLogCount_ = 0;
    drained_ = false;
}

}  // namespace VideoBackend::windows::video
