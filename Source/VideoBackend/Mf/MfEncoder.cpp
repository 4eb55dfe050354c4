// The Media Foundation encoder: finding and setting up an encoder transform.
#include "MfEncoder.h"

#include <stdexcept>

#include "Platform/Media/Objects/QueryInterface.h"
#include "Platform/Media/Objects/Utf16.h"
#include "VideoBackend/Color/CheckStep.h"
#include "VideoBackend/Color/NativeSize.h"

namespace VideoBackend::windows::video {

using namespace Platform::Media;

namespace {

// Finds an encoder transform that works for the requested size, chroma and codec, and keeps it
// open for encode. The constructor validates the request, then openTransform walks the enumerated
// candidates and tryCandidate configures each and runs one picture through encode as a probe.
// Failures inside a candidate become a false result and a text in lastError_, which the
// constructor puts into its exception. Between candidates, and at destruction, releaseTransform
// drops the interfaces and resets the counters and cached parameter sets that encode works with.
constexpr std::uint32_t kInitialBitrate = 6'000'000;
constexpr std::uint32_t kH264ProfileMain = 77;  // eAVEncH264VProfile_Main
// eAVEncH265VProfile_Main_420_8, _Main_422_10 and _Main_444_8.
constexpr std::uint32_t kHevcProfile420 = 1;
constexpr std::uint32_t kHevcProfile422 = 4;
constexpr std::uint32_t kHevcProfile444 = 6;

// Used both for the enumeration filter and for the input media type, so a transform is configured
// with the same raw layout it was searched by.
Guid rawSubtype(ChromaFormat chroma) {
    switch (chroma) {
    case ChromaFormat::Chroma444:
        return MFVideoFormat_AYUV;
    case ChromaFormat::Chroma422:
        return MFVideoFormat_YUY2;
    default:
        return MFVideoFormat_NV12;
    }
}

// Values for MF_MT_MPEG2_PROFILE. acceptOutputTypeChange writes the same numbers as literals, so a
// change here has to be made there too.
std::uint32_t hevcProfile(ChromaFormat chroma) {
    switch (chroma) {
    case ChromaFormat::Chroma444:
        return kHevcProfile444;
    case ChromaFormat::Chroma422:
        return kHevcProfile422;
    default:
        return kHevcProfile420;
    }
}

// For HEVC each chroma format goes with exactly one profile name: 4:2:2 with "main42210" passes,
// 4:2:2 with "main" throws. Other codec names fall through to the H.264 comparison, which accepts
// a single combination, so an unknown codec is refused there as well.
void checkRequestedFormat(const VideoFormat& format, AccelerationMode mode) {
    if (format.codec == "h265") {
        const bool matches = (format.chroma == ChromaFormat::Chroma444 && format.profile == "main444") ||
                             (format.chroma == ChromaFormat::Chroma422 && format.profile == "main42210") ||
                             (format.chroma == ChromaFormat::Chroma420 && format.profile == "main");
        if (!matches) {
            throw std::runtime_error("Unsupported HEVC profile/chroma");
        }
        if (mode == AccelerationMode::SoftwareOnly) {
            throw std::runtime_error("HEVC requires hardware");
        }
        return;
    }
    if (!(format == VideoFormat{"h264", "main", ChromaFormat::Chroma420})) {
        throw std::runtime_error("Unsupported MFT H264 profile/chroma");
    }
}

// The cast to 32 unsigned bits gives at most eight digits, which fit the buffer with the
// terminator. E_FAIL, a negative HRESULT, becomes "80004005".
std::string hexResult(HRESULT hr) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%x", static_cast<unsigned>(static_cast<std::uint32_t>(hr)));
    return digits;
}

}  // namespace

// hevc_ is set from format.codec in the initializer list, before the body moves format into
// format_; reading the codec from the parameter after that move would be wrong.
MfEncoder::MfEncoder(std::uint64_t nativeSize, AccelerationMode mode, LogFunction log, std::uint32_t fps,
                     bool rewriteSpsColor, VideoFormat format)
    : scope_(false),
      log_(std::move(log)),
      fps_(fps),
      rewriteSpsColor_(rewriteSpsColor),
      hevc_(format.codec == "h265") {
    format_.width = nativeWidth(nativeSize);
    format_.height = nativeHeight(nativeSize);
    format_.hardware = false;
    format_.bitrate = kInitialBitrate;
    format_.format = std::move(format);
    validateNativeSize(nativeSize);
    // fps_ is later a divisor for sample times and a factor in the key frame interval, so it is
    // limited before a transform is opened.
    if (fps_ != 30 && fps_ != 60) {
        throw std::runtime_error("Unsupported video frame rate");
    }
    checkRequestedFormat(format_.format, mode);
    // Hardware first unless software was asked for; the software H.264 transform when
    // hardware was not tried or failed, unless only hardware may be used.
    bool opened = mode != AccelerationMode::SoftwareOnly && openTransform(true);
    if (!opened && !hevc_ && mode != AccelerationMode::HardwareOnly) {
        opened = openTransform(false);
    }
    // lastError_ holds only the latest failure. If hardware and software were both tried, the
    // message gives the software reason; the earlier ones went to the log.
    if (!opened) {
        throw std::runtime_error(std::string("No ") + (hevc_ ? "HEVC" : "H264 Main") + " encoder passed " +
                                 std::to_string(format_.width) + "x" + std::to_string(format_.height) + ": " +
                                 lastError_);
    }
}

// The destructor body runs before the members are destroyed, so the transform is shut down while
// scope_ still keeps Media Foundation and COM up.
MfEncoder::~MfEncoder() {
    releaseTransform();
}

// Returns true as soon as one candidate passes, leaving it in transform_. On false, lastError_ has
// been set by the enumeration, by the empty result or by the last rejected candidate.
bool MfEncoder::openTransform(bool hardware) {
    const std::uint32_t flags = (hardware ? MFT_ENUM_FLAG_HARDWARE : MFT_ENUM_FLAG_SYNCMFT) | MFT_ENUM_FLAG_SORTANDFILTER;
    const RegisterTypeInfo input{MFMediaType_Video, rawSubtype(format_.format.chroma)};
    const RegisterTypeInfo output{MFMediaType_Video, hevc_ ? MFVideoFormat_HEVC : MFVideoFormat_H264};
    std::vector<std::shared_ptr<Activate>> candidates;
    const HRESULT hr = MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, flags, &input, &output, &candidates);
    if (Failed(hr)) {
        lastError_ = "MFT enumeration failed (0x" + hexResult(hr) + ")";
        return false;
    }
    if (candidates.empty()) {
        lastError_ = std::string("No matching ") + (hardware ? "hardware" : "software") + " MFT for " +
                     format_.format.codec + " " + chromaName(format_.format.chroma);
        log(lastError_);
        return false;
    }
    bool passed = false;
    for (const auto& candidate : candidates) {
        if (tryCandidate(*candidate, hardware)) {
            passed = true;
            break;
        }
    }
    candidates.clear();
    return passed;
}

// The hardware flag and encoder name go into format_ before the probe, so after a success
// negotiatedFormat() describes the transform that was kept. Exceptions from activation,
// configuration and the probe end in the catch block, which lets openTransform go on to the next
// candidate.
bool MfEncoder::tryCandidate(Activate& activate, bool hardware) {
    releaseTransform();
    format_.hardware = hardware;
    std::u16string wideName;
    std::optional<std::string> name;
    if (Succeeded(activate.GetString(MFT_FRIENDLY_NAME_Attribute, &wideName))) {
        name = Utf16ToUtf8(wideName);
    }
    format_.encoderName = name.value_or("Media Foundation video encoder");
    const char* codecText = hevc_ ? "HEVC" : "H264";
    const char* hardwareText = hardware ? "yes" : "no";
    try {
        checkStep(activate.ActivateObject(&transform_), "Activate video MFT");
        configureTransform();
        const std::vector<std::uint8_t> solid =
            makeSolidPicture(format_.width, format_.height, format_.format.chroma, 16);
        // The probe takes the same path as a real picture. No forced IDR is needed:
        // releaseTransform left frameCount_ at 0, and idrNeeded answers true for that.
        const AccessUnit probe = encode(solid, 0, std::stop_token{}, false);
        if (!probe.keyFrame || probe.parameterSets.empty()) {
            throw std::runtime_error("Encoder probe needs parameter sets and IDR");
        }
        // Back to 0 so that the first real picture requests an IDR again. sampleIndex_ stays at 1,
        // which keeps sample times rising after the probe: at 60 fps the first real picture gets
        // 166,666, not a second 0.
        frameCount_ = 0;
        log(std::string(codecText) + " encoder ready: " + format_.encoderName + " hardware=" + hardwareText +
            " chroma=" + chromaName(format_.format.chroma) + " native=" + std::to_string(format_.width) + "x" +
            std::to_string(format_.height));
        return true;
    } catch (const std::exception& error) {
        lastError_ = error.what();
        log(std::string(codecText) + " MFT candidate rejected: name=" + format_.encoderName +
            " hardware=" + hardwareText + " reason=" + lastError_);
        // Our references and the streaming state are given up first, then the activation object
        // shuts down what it created.
        releaseTransform();
        activate.ShutdownObject();
        return false;
    }
}

// The order matters: unlock an asynchronous transform, learn its stream IDs, set the codec
// controls, set the media types, and only then announce streaming. A failed checkStep throws to
// tryCandidate, which rejects the candidate.
void MfEncoder::configureTransform() {
    asyncTransform_ = false;
    std::shared_ptr<Attributes> attributes;
    std::uint32_t async = 0;
    // A transform without attributes, or with the flag missing or zero, is driven as a synchronous
    // one.
    if (Succeeded(transform_->GetAttributes(&attributes)) && attributes &&
        Succeeded(attributes->GetUINT32(MF_TRANSFORM_ASYNC, &async)) && async != 0) {
        asyncTransform_ = true;
        // Until it is unlocked, an asynchronous transform answers most calls with
        // MF_E_TRANSFORM_ASYNC_LOCKED, so this precedes the stream and type calls.
        checkStep(attributes->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, 1), "Unlock async MFT");
        checkStep(QueryInterface(transform_, &eventGenerator_), "H264 event generator");
    }
    std::uint32_t inputs = 0;
    std::uint32_t outputs = 0;
    checkStep(transform_->GetStreamCount(&inputs, &outputs), "H264 stream count");
    if (inputs != 1 || outputs != 1) {
        throw std::runtime_error("Video MFT requires one input/output");
    }
    inputStreamId_ = 0;
    outputStreamId_ = 0;
    const HRESULT ids = transform_->GetStreamIDs(std::span(&inputStreamId_, 1), std::span(&outputStreamId_, 1));
    // E_NOTIMPL means the streams are simply numbered from zero, so the zeros assigned above
    // stand.
    if (ids != E_NOTIMPL) {
        checkStep(ids, "Video stream IDs");
    }
    checkStep(QueryInterface(transform_, &codecApi_), "Video codec controls");
    // The value is offered as a boolean and then as an integer, since transforms differ in the
    // type they take. A candidate that refuses both is rejected.
    if (!setCodecValue(CODECAPI_AVLowLatencyMode, PropVariant::Bool(true)) &&
        !setCodecValue(CODECAPI_AVLowLatencyMode, PropVariant::Ui4(1))) {
        throw std::runtime_error("No video low latency mode");
    }
    // Results of these four settings are ignored, so a refusal does not reject the candidate;
    // encode checks the output instead. The GOP size is ten seconds of pictures, 300 at 30 fps and
    // 600 at 60, the same interval idrNeeded uses.
    setCodecValue(CODECAPI_AVEncMPVDefaultBPictureCount, PropVariant::Ui4(0));
    setCodecValue(CODECAPI_AVEncMPVGOPSize, PropVariant::Ui4(fps_ * 10));
    setCodecValue(CODECAPI_AVEncCommonRateControlMode, PropVariant::Ui4(eAVEncCommonRateControlMode_CBR));
    setCodecValue(CODECAPI_AVEncCommonMeanBitRate, PropVariant::Ui4(format_.bitrate));
    setTypes();
    checkStep(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, nullptr), "Begin H264 stream");
    checkStep(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, nullptr), "Start H264 stream");
}

// Encoders usually want the output type first. If that is refused, the input type is set, the
// output retried, and the input set once more against the output type now in force.
void MfEncoder::setTypes() {
    const auto outputType = makeVideoMediaType(true);
    const auto inputType = makeVideoMediaType(false);
    HRESULT hr = transform_->SetOutputType(outputStreamId_, outputType, 0);
    if (Failed(hr)) {
        checkStep(transform_->SetInputType(inputStreamId_, inputType, 0), "Set video input first");
        hr = transform_->SetOutputType(outputStreamId_, outputType, 0);
    }
    checkStep(hr, "Set video output");
    checkStep(transform_->SetInputType(inputStreamId_, inputType, 0), "Set video input");
}

// Returns false instead of throwing, also without a codec interface, so each caller decides
// whether a refused setting matters.
bool MfEncoder::setCodecValue(CodecApiKey key, const PropVariant& value) {
    return codecApi_ && Succeeded(codecApi_->SetValue(key, value));
}

bool MfEncoder::setMeanBitrate(std::uint32_t bitsPerSecond) {
    if (!setCodecValue(CODECAPI_AVEncCommonMeanBitRate, PropVariant::Ui4(bitsPerSecond))) {
        return false;
    }
    format_.bitrate = bitsPerSecond;
    return true;
}

// Both types share size, frame rate and BT.709 limited-range colour, so the transform is not asked
// to scale or convert. The compressed type adds bit rate and profile, the raw one its stride.
std::shared_ptr<MediaType> MfEncoder::makeVideoMediaType(bool compressed) const {
    std::shared_ptr<MediaType> type;
    checkStep(MFCreateMediaType(&type), "Create video type");
    const ChromaFormat chroma = format_.format.chroma;
    checkStep(type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video), "Set video major type");
    const Guid subtype = compressed ? (hevc_ ? MFVideoFormat_HEVC : MFVideoFormat_H264) : rawSubtype(chroma);
    checkStep(type->SetGUID(MF_MT_SUBTYPE, subtype), "Set video subtype");
    checkStep(MFSetAttributeSize(*type, MF_MT_FRAME_SIZE, format_.width, format_.height), "Set native size");
    checkStep(MFSetAttributeRatio(*type, MF_MT_FRAME_RATE, fps_, 1), "Set frame rate");
    checkStep(MFSetAttributeRatio(*type, MF_MT_PIXEL_ASPECT_RATIO, 1, 1), "Set aspect");
    checkStep(type->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive), "Set progressive");
    checkStep(type->SetUINT32(MF_MT_VIDEO_PRIMARIES, MFVideoPrimaries_BT709), "Set primaries");
    checkStep(type->SetUINT32(MF_MT_TRANSFER_FUNCTION, MFVideoTransFunc_709), "Set transfer");
    checkStep(type->SetUINT32(MF_MT_YUV_MATRIX, MFVideoTransferMatrix_BT709), "Set matrix");
    checkStep(type->SetUINT32(MF_MT_VIDEO_NOMINAL_RANGE, MFNominalRange_16_235), "Set range");
    if (compressed) {
        checkStep(type->SetUINT32(MF_MT_AVG_BITRATE, kInitialBitrate), "Set bitrate");
        if (hevc_) {
            checkStep(type->SetUINT32(MF_MT_MPEG2_PROFILE, hevcProfile(chroma)), "Set HEVC profile");
        } else {
            checkStep(type->SetUINT32(MF_MT_MPEG2_PROFILE, kH264ProfileMain), "Set H264 Main");
        }
    } else {
        // The stride leaves no padding between rows, which is what lets makeInputSample copy the
        // packed picture as one block.
        checkStep(type->SetUINT32(MF_MT_DEFAULT_STRIDE, format_.width * bytesPerPixel(chroma)), "Set stride");
    }
    return type;
}

// Can be called with no transform open. Results are ignored because teardown has to finish either
// way. Clearing the cached sets keeps one candidate's parameter sets from being used to parse the
// next one's output. The last-IDR fields may stay: frameCount_ at 0 forces an IDR, and that key
// frame overwrites them.
void MfEncoder::releaseTransform() {
    if (transform_) {
        transform_->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, nullptr);
        transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, nullptr);
        std::shared_ptr<Shutdownable> shutdown;
        if (Succeeded(QueryInterface(transform_, &shutdown))) {
            shutdown->Shutdown();
        }
    }
    eventGenerator_.reset();
    codecApi_.reset();
    transform_.reset();
    pendingInputEvents_ = 0;
    sampleIndex_ = 0;
    frameCount_ = 0;
    cachedParameterSets_.clear();
}

// Calling an empty std::function would throw std::bad_function_call, so an empty log function
// simply turns logging off.
void MfEncoder::log(const std::string& line) const {
    if (log_) {
        log_(line);
    }
}

}  // namespace VideoBackend::windows::video
