// The oneVPL HEVC decoder: configuring it from parameter sets, and decoding one unit per call.
#include "VplDecoder.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "VideoBackend/Bitstream/AccessUnitParser.h"
#include "VideoBackend/Color/ChromaLayout.h"
#include "VideoBackend/Bitstream/FormatDescription.h"
#include "VideoBackend/Color/NativeSize.h"
#include "VplDecoderImpl.h"
#include "VplHelpers.h"
#include "VplPlatform.h"

namespace VideoBackend::windows::video {

namespace {

// Limits of what the library may ask for or hold: surfaces, surface sides, pictures in
// flight and pictures per drain.
constexpr mfxU16 kMaxSurfaces = 32;
constexpr mfxU16 kMaxSurfaceSide = 8192;
constexpr std::size_t kMaxPending = 64;
// One more than the picture limit: after 32 pictures a further pass is needed to hear from the
// library that nothing is left.
constexpr int kDrainPasses = 33;
constexpr std::size_t kMaxDrainPictures = 32;
constexpr std::size_t kMinPoolSurfaces = 4;
// Bounds a whole decode() call's work in submit(), including the retries and the wait for the
// finished surface.
constexpr auto kDecodeDeadline = std::chrono::seconds(2);
constexpr auto kBusyWait = std::chrono::milliseconds(1);
// D3D11_CREATE_DEVICE_BGRA_SUPPORT | D3D11_CREATE_DEVICE_VIDEO_SUPPORT
constexpr std::uint32_t kDeviceFlags = 0x820;
constexpr std::int32_t kIdrWithLeadingPictures = 19;
constexpr std::int32_t kIdrWithoutLeadingPictures = 20;
// HEVC picture types 0 to 5 are the trailing ones; leading pictures have higher numbers.
constexpr std::uint32_t kLastTrailingPictureType = 5;

std::uint32_t sizeMember(const JsonValue& description, const char* name) {
    return static_cast<std::uint32_t>(description.At(name).AsUint64(UINT32_MAX));
}

}  // namespace

// The state must be owned by a shared_ptr from the start, because lease() calls shared_from_this()
// to let a picture outlive this object.
VplDecoder::VplDecoder(std::span<const std::uint8_t> parameterSets, LogFunction log, bool gpuOutput,
                       std::shared_ptr<Platform::Gpu::Device> device)
    : impl_(std::make_shared<Impl>(parameterSets, std::move(log), gpuOutput, std::move(device))) {}

VplDecoder::~VplDecoder() = default;

std::optional<Nv12Image> VplDecoder::decode(std::span<const std::uint8_t> accessUnit, std::uint64_t timestampNs) {
    return impl_->decode(accessUnit, timestampNs);
}

std::vector<Nv12Image> VplDecoder::drain(std::stop_token stop, Clock::time_point deadline) {
    return impl_->drain(std::move(stop), deadline);
}

// True before the first key picture, after a completed drain and after the pending map has
// overflowed.
bool VplDecoder::awaitingKeyFrame() const { return !impl_->started; }

// Reads codec, chroma and size from the parameter sets and rejects what can't be decoded, but does
// not open the library's decoder. That waits for the first accepted unit, because initialize()
// needs real stream bytes. The device is attached here since oneVPL has to know it before decoding
// is initialised.
VplDecoder::Impl::Impl(std::span<const std::uint8_t> parameterSetBytes, LogFunction logFunction, bool gpu,
                       std::shared_ptr<Platform::Gpu::Device> rendererDevice)
    : session(false) {
    const JsonValue description = videoNegotiation::describeFormat(parameterSetBytes, true);
    format = vplFormatFromDescription(description);
    log = std::move(logFunction);
    parameterSets.assign(parameterSetBytes.begin(), parameterSetBytes.end());
    gpuOutput = gpu;
    writeLog("Intel oneVPL HEVC decoder implementation=" + session.implementationName +
             " deviceId=" + session.deviceId);
    if (format.codec != "h265") throw std::runtime_error("Unsupported oneVPL decode codec");
    width = sizeMember(description, "width");
    height = sizeMember(description, "height");
    validateNativeSize(packNativeSize(width, height));
    if (gpuOutput) attachDevice(std::move(rendererDevice));
}

VplDecoder::Impl::~Impl() {
    // Close is called only after a successful Init. This body runs before the members are
    // destroyed, so the session is still there to be used.
    if (initialised) session.library.MFXVideoDECODE_Close(session.session);
}

void VplDecoder::Impl::writeLog(const std::string& line) const {
    if (log) log(line);
}

void VplDecoder::Impl::attachDevice(std::shared_ptr<Platform::Gpu::Device> rendererDevice) {
    device = std::move(rendererDevice);
    // A device is created only when the caller passed none. A caller that wants to show the
    // pictures on its own device must pass it in, since attachGpuPicture() refuses textures that
    // belong to another one.
    if (!device && Platform::Gpu::D3D11CreateDevice(kDeviceFlags, &device, nullptr) < 0) {
        throw std::runtime_error("HEVC presentation GPU unavailable");
    }
    if (!device) throw std::runtime_error("HEVC presentation GPU unavailable");
    std::shared_ptr<Platform::Gpu::Multithread> multithread;
    if (device->QueryMultithread(&multithread) < 0 || !multithread) {
        throw std::runtime_error("HEVC GPU multithread protection unavailable");
    }
    // The library and the holder of the pictures may use this one device from different threads,
    // so its calls have to be serialised before the session gets it.
    multithread->SetMultithreadProtected(true);
    // A dispatcher that does not know the stand-in device would take it for a VA display.
    if (session.library.module.Symbol(kVplCpuDeviceEntryPoint) == nullptr) {
        checkVplStatus(MFX_ERR_UNSUPPORTED, "oneVPL shared renderer device");
    }
    checkVplStatus(session.library.MFXVideoCORE_SetHandle(session.session, kVplDeviceHandleType, device.get()),
                   "oneVPL shared renderer device");
}

std::optional<Nv12Image> VplDecoder::Impl::decode(std::span<const std::uint8_t> accessUnit,
                                                  std::uint64_t timestampNs) {
    const AccessUnit unit = videoNegotiation::parseAccessUnitIrap(accessUnit, "h265", parameterSets);
    // Until a key picture arrives there is nothing to predict from, so other units are dropped
    // without an error.
    if (!started && !unit.keyFrame) return std::nullopt;
    if (!started) {
        // Decoding may start at a key picture that is not an IDR, such as a CRA (type 21). The
        // RASL pictures after it refer to pictures from before the start, which were never
        // decoded, so they must be skipped. After types 19 and 20 nothing has to be skipped.
        skipLeading = unit.pictureNalType != kIdrWithLeadingPictures && unit.pictureNalType != kIdrWithoutLeadingPictures;
    }
    if (skipLeading && unit.rasl) return std::nullopt;
    // Leading pictures come before trailing ones in decoding order, so the first trailing picture
    // ends the skipping. For a start at type 21 followed by 9, 9, 1, both 9s are dropped and the 1
    // clears the flag. The cast turns a negative type into a large number, which fails the test.
    if (!unit.keyFrame && static_cast<std::uint32_t>(unit.pictureNalType) <= kLastTrailingPictureType) {
        skipLeading = false;
    }
    started = true;

    std::vector<std::uint8_t> input;
    // Parameter sets go in front of each key picture, so the library can configure itself there
    // even when the unit carries none.
    if (unit.keyFrame) input = parameterSets;
    input.insert(input.end(), unit.data.begin(), unit.data.end());
    // The header is read through a separate mfxBitstream inside initialize(), so the offset of the
    // one submitted below still starts at zero.
    if (!initialised) initialize(input);

    const std::uint64_t ticks = toVplTicks(timestampNs);
    if (pending.size() >= kMaxPending) {
        // Entries of lost pictures would otherwise block every later call; start again
        // at the next key picture, as after a drain.
        pending.clear();
        started = false;
        throw std::runtime_error("oneVPL input timestamp is repeated or queue is full");
    }
    // A 90 kHz tick lasts about 11'111 ns, so two different times that lie closer together can
    // land on the same tick. Two entries with one key could not be told apart at the output, hence
    // the refusal.
    if (pending.contains(ticks)) throw std::runtime_error("oneVPL input timestamp is repeated or queue is full");
    // Entered before submission, because the picture may come out in this very call. The map keeps
    // the exact nanoseconds, which could not be recovered from the coarser tick.
    pending.emplace(ticks, timestampNs);

    mfxBitstream bitstream{};
    bitstream.Data = input.data();
    bitstream.DataLength = static_cast<mfxU32>(input.size());
    bitstream.MaxLength = bitstream.DataLength;
    bitstream.TimeStamp = ticks;
    bitstream.DecodeTimeStamp = MFX_TIMESTAMP_UNKNOWN;
    // Tells the library that the buffer holds a whole picture, so it need not wait for the start
    // of the next one before decoding.
    bitstream.DataFlag = MFX_BITSTREAM_COMPLETE_FRAME;
    return submit(&bitstream, std::stop_token{}, Clock::now() + kDecodeDeadline);
}

// Opens the decoder in the order oneVPL needs: read the header, check the format, ask for the
// surface needs, allocate, then Init. A failure before the end leaves `initialised` false, so the
// destructor does not call Close.
void VplDecoder::Impl::initialize(std::vector<std::uint8_t>& input) {
    mfxBitstream bitstream{};
    bitstream.Data = input.data();
    bitstream.DataLength = static_cast<mfxU32>(input.size());
    bitstream.MaxLength = bitstream.DataLength;
    parameters.mfx.CodecId = MFX_CODEC_HEVC;
    parameters.IOPattern = gpuOutput ? MFX_IOPATTERN_OUT_VIDEO_MEMORY : MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
    // One operation in flight at a time, so the library does not queue up pictures for throughput
    // at the cost of delay.
    parameters.AsyncDepth = 1;
    const VplLibrary& vpl = session.library;
    checkVplStatus(vpl.MFXVideoDECODE_DecodeHeader(session.session, &bitstream, &parameters), "oneVPL decode header");

    const mfxFrameInfo& info = parameters.mfx.FrameInfo;
    // DecodeHeader has filled in what the stream really holds. Anything other than the negotiated
    // chroma at 8 bits is refused here, before surfaces of the wrong layout are made.
    if (info.FourCC != vplFourCc(format.chroma) || info.ChromaFormat != vplChromaFormat(format.chroma) ||
        info.BitDepthLuma != 8 || info.BitDepthChroma != 8) {
        throw std::runtime_error("oneVPL decoder cannot preserve negotiated chroma/depth");
    }

    mfxFrameAllocRequest request{};
    checkVplStatus(vpl.MFXVideoDECODE_QueryIOSurf(session.session, &parameters, &request),
                   "oneVPL decode allocation query");
    // These figures derive from the stream, so they are bounded before they decide how much memory
    // is allocated.
    if (request.NumFrameSuggested > kMaxSurfaces || request.Info.Width > kMaxSurfaceSide ||
        request.Info.Height > kMaxSurfaceSide) {
        throw std::runtime_error("oneVPL decoder surfaces exceed limit");
    }
    if (!gpuOutput) {
        // One surface beyond the suggestion, but at least four: a suggestion of 2 gives 4 and one
        // of 8 gives 9. With GPU output the pool stays empty and the library supplies the
        // surfaces.
        const std::size_t count = std::max<std::size_t>(kMinPoolSurfaces, request.NumFrameSuggested + 1u);
        for (std::size_t i = 0; i < count; ++i) {
            surfacePool.push_back(std::make_unique<VplSystemSurface>(request.Info, format.chroma));
        }
    }
    checkVplStatus(vpl.MFXVideoDECODE_Init(session.session, &parameters), "oneVPL decode initialization");
    initialised = true;
    writeLog(std::string("HEVC decoder ready: Intel oneVPL D3D11 hardware chroma=") + chromaName(format.chroma) +
             " layout=" + chromaLayoutName(format.chroma) + " size=" + std::to_string(width) + "x" +
             std::to_string(height) + " timestamp=90000Hz output=" +
             (gpuOutput ? "retained-native-GPU CPU-readback=NO frame-copy=NO" : "system-memory (diagnostic)"));
}

mfxFrameSurface1* VplDecoder::Impl::freeWorkSurface() {
    for (const auto& pooled : surfacePool) {
        // The library raises `Locked` while it still needs a surface, for instance as a reference.
        // Nothing is reserved here, so the surface has to be passed to the library before the next
        // search, which could otherwise return it again.
        if (pooled->surface.Data.Locked == 0) return &pooled->surface;
    }
    throw std::runtime_error("oneVPL exhausted decoder surfaces");
}

// Offers the same bitstream until the library yields a picture, asks for more input, fails or runs
// out of time. Both decode() and drain() rely on it, and an empty result means different things to
// them: no picture yet, or none left.
std::optional<Nv12Image> VplDecoder::Impl::submit(mfxBitstream* bitstream, std::stop_token stop,
                                                  Clock::time_point deadline) {
    while (!stop.stop_requested() && Clock::now() < deadline) {
        // Chosen afresh on each pass, as the library may have locked the surface offered on the
        // pass before. A null work surface makes the library allocate its own.
        mfxFrameSurface1* work = gpuOutput ? nullptr : freeWorkSurface();
        mfxFrameSurface1* output = nullptr;
        mfxSyncPoint syncPoint = nullptr;
        const mfxStatus status =
            session.library.MFXVideoDECODE_DecodeFrameAsync(session.session, bitstream, work, &output, &syncPoint);
        // Whatever the outcome, a library surface handed back is released when this pass
        // is over unless the picture takes it along.
        const Lease leased = gpuOutput ? lease(output) : Lease{};
        if (status == MFX_WRN_DEVICE_BUSY) {
            std::this_thread::sleep_for(kBusyWait);
            continue;
        }
        // The library needs another work surface before it can go on; the next pass brings one.
        if (status == MFX_ERR_MORE_SURFACE) continue;
        // The input is used up without a finished picture. Its entry stays in `pending` until a
        // later call returns the picture.
        if (status == MFX_ERR_MORE_DATA) return std::nullopt;
        checkVplStatus(status, "oneVPL decode input");
        // Success without a surface or sync point goes round again; the library moves the
        // bitstream's offset past what it has consumed.
        if (output != nullptr && syncPoint != nullptr) return takeOutput(*output, syncPoint, leased, stop, deadline);
    }
    // A stop request and a missed deadline both end here with the same exception.
    throw std::runtime_error("oneVPL decode timeout/cancelled");
}

// Pulls out the pictures held back for reordering by submitting no input. All passes share one
// deadline.
std::vector<Nv12Image> VplDecoder::Impl::drain(std::stop_token stop, Clock::time_point deadline) {
    std::vector<Nv12Image> pictures;
    for (int pass = 0; pass < kDrainPasses; ++pass) {
        std::optional<Nv12Image> picture = submit(nullptr, stop, deadline);
        if (!picture) {
            // The library is empty, so entries still pending belong to pictures that never came
            // out. Clearing them frees their ticks for reuse.
            started = false;
            pending.clear();
            return pictures;
        }
        // The 33rd picture is refused, and the 32 collected before it are lost with the exception.
        if (pictures.size() == kMaxDrainPictures) throw std::runtime_error("oneVPL drain limit");
        pictures.push_back(std::move(*picture));
    }
    throw std::runtime_error("oneVPL drain limit");
}

}  // namespace VideoBackend::windows::video
