// The oneVPL HEVC encoder: low-delay constant-rate encoding of one picture per call.
#include "VplEncoder.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Protocol/Negotiation/VideoNegotiationJson.h"
#include "VideoBackend/Bitstream/AccessUnitParser.h"
#include "VideoBackend/Bitstream/FormatDescription.h"
#include "VideoBackend/Bitstream/HevcSps.h"
#include "VideoBackend/Color/NativeSize.h"
#include "VplHelpers.h"
#include "VplSession.h"
#include "VplSystemSurface.h"

namespace VideoBackend::windows::video {

namespace {

// The most bytes one encoded picture may take together with its parameter sets, and the cap on the
// growing output buffer.
constexpr std::size_t kWireLimit = 0x1FFFFE0;
constexpr std::size_t kInitialBuffer = 0x800000;
constexpr std::size_t kMaxParameterSets = 0x40000;
constexpr std::uint64_t kIdrIntervalNs = 5'000'000'000;
constexpr std::uint32_t kMinBitrate = 1'000'000;
constexpr std::uint32_t kMaxBitrate = 400'000'000;
// The library's rate fields are 16 bits wide, so a higher figure needs BRCParamMultiplier.
constexpr mfxU16 kMaxKbps = 65'535;
constexpr mfxU16 kIdrFrameType = MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR;
constexpr auto kPictureDeadline = std::chrono::seconds(2);
constexpr auto kBusyWait = std::chrono::milliseconds(1);

// The sizes the library checks against the header it was built with.
static_assert(sizeof(mfxExtVideoSignalInfo) == 20);
static_assert(sizeof(mfxExtCodingOption) == 64);
static_assert(sizeof(mfxExtCodingOption3) == 512);

// Rounds up to a multiple of 16: 1080 becomes 1095 & ~15 = 1088, while 1920 stays as it is.
std::uint32_t alignTo16(std::uint32_t value) { return (value + 15u) & ~15u; }

// Finds the smallest factor, at least 1, that brings the kbit/s figure down to 60'000 or less so
// that it fits in 16 bits. For 100'000'000 bit/s this is (100'000 + 59'999) / 60'000 = 2, and for
// 400'000'000 it is 7.
mfxU16 multiplierFor(std::uint32_t bitrate) {
    return static_cast<mfxU16>(std::max<std::uint32_t>(1, (bitrate / 1000 + 59'999) / 60'000));
}

// Compares the number's text rather than its value, so 1920.0 does not equal 1920. A missing
// member or one of another kind gives false.
bool sizeIs(const JsonValue& description, std::string_view name, std::uint32_t expected) {
    const JsonValue* member = description.Find(name);
    return member != nullptr && member->kind == JsonValue::Kind::Number && member->text == std::to_string(expected);
}

}  // namespace

// Owns the oneVPL session and all that must live as long as it. Each picture passes from encode(),
// which submits and waits, to takeOutput(), which verifies the result and updates the counters the
// next encode() uses to decide on an IDR.
struct VplEncoder::Impl {
    Impl(std::uint64_t nativeSize, const VideoFormat& requested, std::uint32_t framesPerSecond, LogFunction logFunction,
         std::uint32_t bitrate, Clock clock);
    ~Impl();

    void initialise();
    AccessUnit encode(std::span<const std::uint8_t> picture, std::uint64_t timestampNs, std::stop_token stop,
                      bool forceIdr);
    AccessUnit takeOutput(const mfxBitstream& bitstream, std::uint64_t timestampNs, bool idrNeeded);
    bool setBitrate(std::uint32_t bps);
    const VplLibrary& vpl() const { return session.library; }

    VplSession session;
    EncoderFormat format;
    mfxVideoParam params{};
    mfxExtVideoSignalInfo videoSignal{};
    mfxExtCodingOption codingOption{};
    mfxExtCodingOption3 codingOption3{};
    // `params` points to this array, and the array points to the three structures above, so the
    // object must stay at one address while the library uses them.
    mfxExtBuffer* extensionBuffers[3] = {};
    std::unique_ptr<VplSystemSurface> inputSurface;
    // The latest parameter sets seen in the output. Units that bring none are parsed with these
    // and leave with them attached.
    std::vector<std::uint8_t> cachedParameterSets;
    // Reused for each picture. It grows when the library asks for more room and does not shrink
    // again.
    std::vector<std::uint8_t> bitstreamBuffer;
    LogFunction log;
    Clock now;
    // Counts only pictures that passed all checks, so a failed first picture leaves it at 0 and
    // the next one is an IDR again.
    std::uint64_t frameCount = 0;
    std::uint64_t lastIdrTimestampNs = 0;
    std::uint32_t fps = 0;
    bool encoderInitialized = false;
    std::uint64_t size = 0;
};

VplEncoder::Impl::Impl(std::uint64_t nativeSize, const VideoFormat& requested, std::uint32_t framesPerSecond,
                       LogFunction logFunction, std::uint32_t bitrate, Clock clock)
    : session(true), log(std::move(logFunction)), now(std::move(clock)), fps(framesPerSecond), size(nativeSize) {
    format.width = nativeWidth(nativeSize);
    format.height = nativeHeight(nativeSize);
    format.hardware = true;
    format.encoderName = "Intel oneVPL D3D11 hardware";
    format.bitrate = bitrate;
    format.format = requested;
    if (log) log("Intel oneVPL HEVC encoder implementation=" + session.implementationName + " deviceId=" + session.deviceId);
    validateNativeSize(nativeSize);
    if (requested.codec != "h265" || (fps != 30 && fps != 60)) {
        throw std::runtime_error("Unsupported oneVPL encode format");
    }
    if (bitrate < kMinBitrate || bitrate > kMaxBitrate) throw std::runtime_error("Unsupported oneVPL encode bitrate");

    const ChromaFormat chroma = requested.chroma;
    params.AsyncDepth = 1;
    params.IOPattern = MFX_IOPATTERN_IN_SYSTEM_MEMORY;
    params.mfx.CodecId = MFX_CODEC_HEVC;
    params.mfx.CodecProfile = chroma == ChromaFormat::Chroma420 ? MFX_PROFILE_HEVC_MAIN : MFX_PROFILE_HEVC_REXT;
    params.mfx.TargetUsage = 4;
    params.mfx.RateControlMethod = MFX_RATECONTROL_CBR;
    // The real rate is TargetKbps times this factor. At 100'000'000 bit/s the factor is 2 and
    // TargetKbps is 50'000. Equal target and maximum suit the constant-rate mode.
    params.mfx.BRCParamMultiplier = multiplierFor(bitrate);
    params.mfx.TargetKbps = static_cast<mfxU16>(bitrate / 1000 / params.mfx.BRCParamMultiplier);
    params.mfx.MaxKbps = params.mfx.TargetKbps;
    // Five seconds of pictures, 300 at 60 fps; encode() uses the same length when it decides on an
    // IDR.
    params.mfx.GopPicSize = static_cast<mfxU16>(fps * 5);
    // A distance of 1 leaves no pictures to be coded out of order, so each call can return the
    // picture it was given. initialise() checks that the library kept it.
    params.mfx.GopRefDist = 1;
    params.mfx.GopOptFlag = MFX_GOP_CLOSED;
    params.mfx.IdrInterval = 0;
    params.mfx.NumRefFrame = 1;
    mfxFrameInfo& info = params.mfx.FrameInfo;
    info.FourCC = vplFourCc(chroma);
    info.ChromaFormat = vplChromaFormat(chroma);
    info.BitDepthLuma = 8;
    info.BitDepthChroma = 8;
    info.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
    // The coded size is a multiple of 16, while the crop fields carry the true size, which
    // takeOutput() later expects to find in the stream.
    info.Width = static_cast<mfxU16>(alignTo16(format.width));
    info.Height = static_cast<mfxU16>(alignTo16(format.height));
    info.CropW = static_cast<mfxU16>(format.width);
    info.CropH = static_cast<mfxU16>(format.height);
    info.FrameRateExtN = fps;
    info.FrameRateExtD = 1;

    videoSignal.Header.BufferId = MFX_EXTBUFF_VIDEO_SIGNAL_INFO;
    videoSignal.Header.BufferSz = sizeof videoSignal;
    videoSignal.VideoFormat = 5;
    videoSignal.VideoFullRange = 0;
    videoSignal.ColourDescriptionPresent = 1;
    videoSignal.ColourPrimaries = 1;
    videoSignal.TransferCharacteristics = 1;
    videoSignal.MatrixCoefficients = 1;
    codingOption.Header.BufferId = MFX_EXTBUFF_CODING_OPTION;
    codingOption.Header.BufferSz = sizeof codingOption;
    codingOption.AUDelimiter = MFX_CODINGOPTION_OFF;
    codingOption.PicTimingSEI = MFX_CODINGOPTION_OFF;
    codingOption3.Header.BufferId = MFX_EXTBUFF_CODING_OPTION3;
    codingOption3.Header.BufferSz = sizeof codingOption3;
    // Allows predicted pictures to be coded as B pictures that refer only to the past, so this
    // adds no reordering. It is why takeOutput() may see B slices although GopRefDist is 1.
    codingOption3.GPB = MFX_CODINGOPTION_ON;
    extensionBuffers[0] = &videoSignal.Header;
    extensionBuffers[1] = &codingOption.Header;
    extensionBuffers[2] = &codingOption3.Header;
    params.ExtParam = extensionBuffers;
    params.NumExtParam = 3;

    // This copies the pointer to the extension buffers, not the buffers, so Query reads and writes
    // the same three structures through both arguments.
    mfxVideoParam supported = params;
    checkVplStatus(vpl().MFXVideoENCODE_Query(session.session, &params, &supported), "oneVPL encode query");
    // Query can succeed after replacing a value it does not support, so the fields that decide the
    // picture format are compared one by one.
    if (supported.mfx.FrameInfo.FourCC != info.FourCC || supported.mfx.FrameInfo.ChromaFormat != info.ChromaFormat ||
        supported.mfx.CodecProfile != params.mfx.CodecProfile) {
        throw std::runtime_error("oneVPL query downgraded requested chroma/profile");
    }
    // Query may have changed this through the shared buffer, so the request is restored before
    // Init reads it.
    codingOption3.GPB = MFX_CODINGOPTION_ON;
    checkVplStatus(vpl().MFXVideoENCODE_Init(session.session, &params), "oneVPL encode initialization");
    encoderInitialized = true;
    // A constructor that throws does not run its own destructor, so the encoder opened just above
    // has to be closed here.
    try {
        initialise();
    } catch (...) {
        vpl().MFXVideoENCODE_Close(session.session);
        encoderInitialized = false;
        throw;
    }
}

void VplEncoder::Impl::initialise() {
    // Saved first, because GetVideoParam overwrites `params` with what the encoder really uses.
    const mfxU32 fourCc = params.mfx.FrameInfo.FourCC;
    const mfxU16 chromaFormat = params.mfx.FrameInfo.ChromaFormat;
    checkVplStatus(vpl().MFXVideoENCODE_GetVideoParam(session.session, &params), "oneVPL actual encode parameters");
    if (params.mfx.FrameInfo.FourCC != fourCc || params.mfx.FrameInfo.ChromaFormat != chromaFormat ||
        params.mfx.GopRefDist != 1) {
        throw std::runtime_error("oneVPL encoder changed negotiated layout/reordering");
    }
    // BufferSizeInKB is scaled by the same multiplier as the rates. With a multiplier of 2 and
    // 5'000 KB the need is 2 * 5'000 * 1024 = 10'240'000 bytes, more than the initial 8'388'608,
    // so the buffer takes the larger size.
    const std::uint64_t required = std::uint64_t{std::max<mfxU16>(1, params.mfx.BRCParamMultiplier)} *
                                   params.mfx.BufferSizeInKB * 1024;
    if (required > kWireLimit) throw std::runtime_error("oneVPL required bitstream buffer exceeds wire limit");
    bitstreamBuffer.resize(std::max<std::size_t>(kInitialBuffer, required));
    // Built from the parameters read back, so its layout matches what the encoder settled on. It
    // must exist before the first encode().
    inputSurface = std::make_unique<VplSystemSurface>(params.mfx.FrameInfo, format.format.chroma);
}

VplEncoder::Impl::~Impl() {
    if (encoderInitialized) vpl().MFXVideoENCODE_Close(session.session);
}

AccessUnit VplEncoder::Impl::encode(std::span<const std::uint8_t> picture, std::uint64_t timestampNs,
                                    std::stop_token stop, bool forceIdr) {
    inputSurface->copyFrom(picture, size, format.format.chroma);
    // Not only passed along: takeOutput() compares the output's time with this one to detect a
    // delayed or reordered picture.
    inputSurface->surface.Data.TimeStamp = toVplTicks(timestampNs);

    mfxBitstream bitstream{};
    bitstream.Data = bitstreamBuffer.data();
    bitstream.MaxLength = static_cast<mfxU32>(bitstreamBuffer.size());
    mfxEncodeCtrl control{};
    const std::uint64_t gop = std::uint64_t{fps} * 5;
    // An IDR comes on request, first of all, at each multiple of the GOP length, and once 5 s have
    // passed since the last. The time rule matters when pictures arrive slower than `fps`: at 20 a
    // second it applies after 100 pictures, long before the 300th. Comparing the times first keeps
    // the unsigned subtraction from wrapping when a timestamp goes back.
    const bool idrNeeded = forceIdr || frameCount == 0 || frameCount % gop == 0 ||
                           (timestampNs >= lastIdrTimestampNs && timestampNs - lastIdrTimestampNs >= kIdrIntervalNs);
    if (idrNeeded) control.FrameType = kIdrFrameType;

    // One deadline covers the retries, the buffer growth and the wait for completion, so these
    // can't add up to a longer call.
    const auto deadline = now() + kPictureDeadline;
    while (!stop.stop_requested() && now() < deadline) {
        mfxSyncPoint syncPoint = nullptr;
        const mfxStatus status = vpl().MFXVideoENCODE_EncodeFrameAsync(session.session, &control,
                                                                       &inputSurface->surface, &bitstream, &syncPoint);
        if (status == MFX_ERR_NOT_ENOUGH_BUFFER) {
            if (bitstreamBuffer.size() >= kWireLimit) {
                throw std::runtime_error("oneVPL encoded frame exceeds wire limit");
            }
            // Doubles up to the limit: 8'388'608, 16'777'216, then 33'554'400. Resizing may move
            // the memory, so the pointer is set again, and offset and length return to zero before
            // the same picture is submitted once more.
            bitstreamBuffer.resize(std::min(kWireLimit, bitstreamBuffer.size() * 2));
            bitstream.Data = bitstreamBuffer.data();
            bitstream.MaxLength = static_cast<mfxU32>(bitstreamBuffer.size());
            bitstream.DataOffset = 0;
            bitstream.DataLength = 0;
            continue;
        }
        if (status == MFX_WRN_DEVICE_BUSY) {
            std::this_thread::sleep_for(kBusyWait);
            continue;
        }
        checkVplStatus(status, "oneVPL encode input");
        syncVplOperation(session, syncPoint, stop, deadline, now);
        return takeOutput(bitstream, timestampNs, idrNeeded);
    }
    // A stop request leaves the loop just as the deadline does and gives the same error.
    throw std::runtime_error("oneVPL encode preparation timeout");
}

// Turns the library's bytes into the returned unit. The counters change only after the last check,
// so a rejected picture does not advance the IDR schedule.
AccessUnit VplEncoder::Impl::takeOutput(const mfxBitstream& bitstream, std::uint64_t timestampNs, bool idrNeeded) {
    // Both fields are 32-bit, so their sum is taken in 64 bits: a wrapped sum would pass.
    const std::uint64_t end = std::uint64_t{bitstream.DataOffset} + bitstream.DataLength;
    if (bitstream.DataLength == 0 || end > bitstreamBuffer.size()) {
        throw std::runtime_error("Invalid oneVPL bitstream bounds");
    }
    if (bitstream.TimeStamp != inputSurface->surface.Data.TimeStamp) {
        throw std::runtime_error("oneVPL reordered/delayed encode output");
    }
    const std::span<const std::uint8_t> output(bitstreamBuffer.data() + bitstream.DataOffset, bitstream.DataLength);
    // The colour data is rewritten before parsing, so the cached parameter sets and the format
    // check below both see the rewritten version.
    const std::vector<std::uint8_t> rewritten = videoNegotiation::rewriteHevcSpsColor(output);
    AccessUnit unit = videoNegotiation::parseAccessUnitIdr(rewritten, "h265", cachedParameterSets);
    // Many pictures carry no parameter sets; an empty result must not wipe out the ones still in
    // force.
    if (!unit.parameterSets.empty()) cachedParameterSets = unit.parameterSets;
    // An IDR that was asked for must arrive, but one that was not asked for is accepted and
    // restarts the five-second interval.
    if (!unit.hasPicture || cachedParameterSets.empty() || (idrNeeded && !unit.keyFrame)) {
        throw std::runtime_error("oneVPL did not produce required low-delay picture: frameType=" +
                                 std::to_string(bitstream.FrameType) +
                                 " actualGPB=" + std::to_string(codingOption3.GPB));
    }
    if (cachedParameterSets.size() > kMaxParameterSets ||
        unit.data.size() + cachedParameterSets.size() > kWireLimit) {
        throw std::runtime_error("oneVPL encoded picture exceeds wire limits");
    }
    // Done for each picture, so a change of profile, chroma, size or colour in the middle of the
    // stream is caught at the picture where it takes effect.
    const JsonValue description = videoNegotiation::describeFormat(cachedParameterSets, true);
    const VideoFormat actual = vplFormatFromDescription(description);
    const JsonValue* color = description.Find("color");
    if (actual.codec != format.format.codec || actual.profile != format.format.profile ||
        actual.chroma != format.format.chroma || !sizeIs(description, "width", format.width) ||
        !sizeIs(description, "height", format.height) || color == nullptr ||
        !(*color == ShareScreen::Bt709LimitedColorJson())) {
        throw std::runtime_error("oneVPL bitstream changed negotiated format");
    }
    // The count is still 1 while the second picture is handled, normally the first predicted one,
    // so this is logged once in the encoder's life.
    if (frameCount == 1 && log) {
        log(std::string("HEVC oneVPL predicted picture=") + (unit.hasBSlices ? "GPB/B" : "P") +
            " immediate=yes chroma=" + chromaName(format.format.chroma));
    }
    if (unit.keyFrame) lastIdrTimestampNs = timestampNs;
    // Attached to predicted pictures too, not just key pictures; the warm-up in VideoEncoder.cpp
    // depends on that.
    unit.parameterSets = cachedParameterSets;
    unit.timestampNs = timestampNs;
    unit.width = format.width;
    unit.height = format.height;
    ++frameCount;
    return unit;
}

// Changes the rate of the running encoder. False means the rate can't be expressed or is out of
// range and nothing has changed; a failing library call throws instead.
bool VplEncoder::Impl::setBitrate(std::uint32_t bps) {
    if (bps < kMinBitrate || bps > kMaxBitrate) return false;
    if (bps == format.bitrate) return true;
    const mfxVideoParam previous = params;
    // The multiplier in use is kept, which limits how far the rate can rise. With a multiplier of
    // 1, a rate of 80'000'000 bit/s would need 80'000 and is refused; with 2 it becomes 40'000 and
    // fits.
    const std::uint32_t kbps = bps / 1000 / std::max<mfxU16>(1, params.mfx.BRCParamMultiplier);
    if (kbps > kMaxKbps) return false;
    params.mfx.TargetKbps = static_cast<mfxU16>(kbps);
    params.mfx.MaxKbps = static_cast<mfxU16>(kbps);
    const mfxStatus status = vpl().MFXVideoENCODE_Reset(session.session, &params);
    // Negative values are errors and positive ones are warnings, which are accepted. On an error
    // `params` goes back to the old rates, so it still describes the running encoder.
    if (status < MFX_ERR_NONE) {
        params = previous;
        throw std::runtime_error("oneVPL bitrate reset failed status=" + std::to_string(status));
    }
    // Updated only after a successful reset, since the early return above compares new requests
    // with it.
    format.bitrate = bps;
    return true;
}

VplEncoder::VplEncoder(std::uint64_t nativeSize, const VideoFormat& format, std::uint32_t fps, LogFunction log,
                       std::uint32_t bitrate, Clock clock)
    : impl_(std::make_unique<Impl>(nativeSize, format, fps, std::move(log), bitrate, std::move(clock))) {}

VplEncoder::~VplEncoder() = default;

AccessUnit VplEncoder::encode(std::span<const std::uint8_t> picture, std::uint64_t timestampNs, std::stop_token stop,
                              bool forceIdr) {
    return impl_->encode(picture, timestampNs, std::move(stop), forceIdr);
}

bool VplEncoder::setBitrate(std::uint32_t bps) { return impl_->setBitrate(bps); }

// Refers to live state: the bitrate in it changes with setBitrate(), and the reference ends with
// this encoder.
const EncoderFormat& VplEncoder::negotiatedFormat() const { return impl_->format; }

}  // namespace VideoBackend::windows::video
