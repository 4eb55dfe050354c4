// The receiver's decoder session: H.264 on the H.264 decoder or the video backend, H.265 on the backend.
#include "VideoDecoderSession.h"

#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Json/JsonValue.h"
#include "Protocol/Timing/FrameMarker.h"
#include "ShareScreen/Picture/D3D11VideoFrame.h"
#include "ShareScreen/Picture/EngineTexts.h"
#include "H264Decoder.h"
#include "VideoLog.h"
#include "VideoBackend/Bitstream/AccessUnitParser.h"
#include "VideoBackend/Color/ChromaFormat.h"
#include "VideoBackend/Bitstream/FormatDescription.h"
#include "VideoBackend/VideoDecoder.h"
#include "VideoBackend/Color/YuvToBgra.h"

namespace ShareScreen {
namespace {

namespace Video = VideoBackend::windows::video;

// Turns received access units into Nv12Frame pictures, one call at a time under the Impl's mutex.
// An H.264 unit goes to the plain H264Decoder while neither a negotiated stream nor a renderer
// device is set; other units are parsed, checked against the negotiated format and given to a
// backend decoder, which is made once a unit brings parameter sets. Parameter sets, metadata keyed
// by timestamp and the skipping of leading pictures carry over from unit to unit until Stop. The
// renderer device and the negotiated format decide how the backend decoder is made, and they
// survive Stop.
constexpr std::uint64_t kTimestampStepNs = 16'666'667;  // 60 pictures a second
// More outstanding pictures than this means the decoder holds on to everything it is given.
constexpr std::size_t kMaxFrameMetadata = 63;
constexpr std::size_t kMaxJsonText = 1024;
// The two HEVC IDR types. No picture that follows an IDR refers to one before it, so decoding can
// start there without dropping anything.
constexpr std::int32_t kIdrWithLeadingPictures = 19;
constexpr std::int32_t kIdrWithoutLeadingPictures = 20;
// HEVC types 6 to 9 are leading pictures, so only types 0 to 5 count as ordinary pictures after
// the random-access picture.
constexpr std::int32_t kLastNonIrapPictureType = 5;

// Adapts the backend's decoder to the interface the session uses, so that another
// BackendDecoderFactory can supply a different one.
class BackendVideoDecoder : public IBackendVideoDecoder {
public:
    explicit BackendVideoDecoder(const BackendDecoderRequest& request)
        : decoder_(LogVideo, request.mode, {}, request.output, request.device) {}

    void configure(std::span<const std::uint8_t> parameterSets) override { decoder_.configure(parameterSets); }

    std::optional<Video::Nv12Image> decode(std::span<const std::uint8_t> accessUnit,
                                           std::uint64_t timestampNs) override {
        return decoder_.decode(accessUnit, timestampNs);
    }

    std::optional<Video::Nv12Image> decodeParsed(std::span<const std::uint8_t> accessUnit,
                                                 const VideoBackend::AccessUnit& unit,
                                                 std::uint64_t timestampNs) override {
        // Hands over the parse that the session already has along with the bytes.
        return decoder_.decode(accessUnit, unit, timestampNs);
    }

private:
    Video::VideoDecoder decoder_;
};

const char* CodecText(ShareScreenCodec codec) {
    return codec == ShareScreenCodec::H265 ? "h265" : "h264";
}

// The stream left the negotiated format or size: the receiver stops rather than recovers.
class FormatChange : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

void CheckAgainstNegotiated(std::span<const std::uint8_t> parameterSets, const VideoStreamConfiguration& stream) {
    // Describes the format from the parameter sets themselves, so a change shows before the
    // picture is decoded. The size is compared exactly: a stream negotiated at 1920 x 1080 that
    // turns to 1280 x 720 throws FormatChange.
    const JsonValue format = VideoBackend::videoNegotiation::describeFormat(parameterSets, true);
    const std::uint64_t maxNumber = 0xFFFFFFFFu;
    const bool same = format.At("codec").AsString(kMaxJsonText) == CodecText(stream.codec) &&
                      format.At("profile").AsString(kMaxJsonText) == stream.profile &&
                      format.At("chroma").AsString(kMaxJsonText) == stream.chroma &&
                      format.At("bitDepth").AsUint64(maxNumber) == stream.bitDepth &&
                      format.At("width").AsUint64(maxNumber) == stream.width &&
                      format.At("height").AsUint64(maxNumber) == stream.height;
    if (!same) {
        throw FormatChange("Bitstream differs from negotiated format");
    }
}

}  // namespace

std::unique_ptr<IBackendVideoDecoder> MakeBackendVideoDecoder(const BackendDecoderRequest& request) {
    return std::make_unique<BackendVideoDecoder>(request);
}

class VideoDecoderSession::Impl {
public:
    explicit Impl(BackendDecoderFactory factory) : makeBackend(std::move(factory)) {}

    bool Decode(const std::uint8_t* bytes, std::size_t size, std::uint32_t width, std::uint32_t height,
                ShareScreenCodec codec, Nv12Frame& out, std::uint64_t receivedAt, const ReceivedPicture* inspected);
    void Stop();

    // What is known of a unit when it goes into the decoder and is wanted again when its picture
    // comes out, possibly some calls later.
    struct FrameMetadata {
        std::uint64_t frameMarker = 0;
        bool keyFrame = false;
        std::uint64_t receivedAt = 0;
    };

    BackendDecoderFactory makeBackend;
    // Held by the public methods of VideoDecoderSession around each use of the Impl; the Impl's
    // own methods take no lock and expect it to be held.
    mutable std::mutex mutex;
    H264Decoder h264;
    std::unique_ptr<IBackendVideoDecoder> backendDecoder;
    std::string lastError;
    DecodeOutcome lastOutcome = DecodeOutcome::NoOutputYet;
    VideoStreamConfiguration negotiatedStream;
    bool hasNegotiatedStream = false;
    std::shared_ptr<D3D11VideoDevice> rendererDevice;
    // The codec of the latest unit given to Decode; the backend texts and the GPU answer go by it.
    ShareScreenCodec codec = ShareScreenCodec::H264;
    // The last sets seen in the stream, kept for configuring a new decoder and for parsing units
    // that do not carry their own.
    std::vector<std::uint8_t> parameterSets;
    // Source of the decoder timestamps; it must not go back while frameMetadata holds entries, or
    // two pictures would share a key.
    std::uint64_t decodeCount = 0;
    bool skippingLeadingPictures = false;
    // Keyed by the timestamp given to the decoder. An entry leaves when a picture with its
    // timestamp comes out, or at Stop.
    std::map<std::uint64_t, FrameMetadata> frameMetadata;

private:
    // False without a picture, with the outcome set; throws on a failure.
    bool DecodeWithBackend(std::span<const std::uint8_t> unit, const ReceivedPicture* inspected, std::uint32_t width,
                           std::uint32_t height, Nv12Frame& out, std::uint64_t receivedAt);
    void MakeBackendDecoder();
    void TakePicture(Video::Nv12Image&& picture, std::uint32_t width, std::uint32_t height, Nv12Frame& out);
};

bool VideoDecoderSession::Impl::Decode(const std::uint8_t* bytes, std::size_t size, std::uint32_t width,
                                       std::uint32_t height, ShareScreenCodec unitCodec, Nv12Frame& out,
                                       std::uint64_t receivedAt, const ReceivedPicture* inspected) {
    codec = unitCodec;
    // Cleared before anything can fail, so that a frame object used again does not show the marker
    // or arrival time of an earlier picture.
    out.frameMarker = 0;
    out.markerKeyFrame = false;
    out.hasFrameMetadata = false;
    out.receivedAt = 0;
    // The plain decoder is for H.264 without further demands. A negotiated stream needs the format
    // check and a renderer device needs GPU output, and both exist only on the backend path.
    if (codec == ShareScreenCodec::H264 && !hasNegotiatedStream && !rendererDevice) {
        const bool decoded = h264.Decode(bytes, size, width, height, out);
        lastOutcome = h264.LastOutcome();
        return decoded;
    }
    try {
        // A null pointer becomes an empty span whatever size says.
        const std::span<const std::uint8_t> unit(bytes, bytes == nullptr ? 0 : size);
        return DecodeWithBackend(unit, inspected, width, height, out, receivedAt);
    } catch (const FormatChange& error) {
        // This handler must stand before the one for std::exception: FormatChange derives from it
        // and would otherwise be reported as an ordinary failure instead of FormatChanged.
        lastError = error.what();
        lastOutcome = DecodeOutcome::FormatChanged;
        return false;
    } catch (const std::exception& error) {
        lastError = error.what();
        lastOutcome = DecodeOutcome::Failed;
        return false;
    }
}

bool VideoDecoderSession::Impl::DecodeWithBackend(std::span<const std::uint8_t> unit, const ReceivedPicture* inspected,
                                                  std::uint32_t width, std::uint32_t height, Nv12Frame& out,
                                                  std::uint64_t receivedAt) {
    // The receiver parsed without earlier parameter sets; where that failed (an H.265 picture
    // without its PPS) the unit is parsed again with them.
    const bool parsed = inspected != nullptr && inspected->unit.has_value();
    // Declared outside the if because accessUnit refers into it for the rest of the method.
    std::optional<VideoBackend::AccessUnit> ownParse;
    if (!parsed) {
        ownParse = VideoBackend::videoNegotiation::parseAccessUnitIrap(unit, CodecText(codec), parameterSets);
    }
    const VideoBackend::AccessUnit& accessUnit = parsed ? *inspected->unit : *ownParse;
    // Units without parameter sets leave the kept ones in place, and the negotiated format is
    // checked only when a unit brings sets.
    if (!accessUnit.parameterSets.empty()) {
        parameterSets = accessUnit.parameterSets;
        if (hasNegotiatedStream) {
            CheckAgainstNegotiated(parameterSets, negotiatedStream);
        }
    }
    if (!backendDecoder) {
        if (accessUnit.parameterSets.empty()) {
            // Nothing can be decoded before a key frame brings the parameter sets.
            lastOutcome = DecodeOutcome::Failed;
            return false;
        }
        MakeBackendDecoder();
        // A new decoder that starts on a random-access picture other than an IDR lacks the earlier
        // pictures that its RASL pictures refer to. With a CRA picture, type 21, both comparisons
        // hold and skipping begins; with type 19 or 20 it does not. A decoder that already runs is
        // left alone when such a picture arrives, since it has decoded what came before.
        skippingLeadingPictures = accessUnit.keyFrame && accessUnit.pictureNalType != kIdrWithLeadingPictures &&
                                  accessUnit.pictureNalType != kIdrWithoutLeadingPictures;
    }
    // Skipped units return before a timestamp or metadata entry is made, so they leave nothing
    // waiting in frameMetadata.
    if (skippingLeadingPictures && accessUnit.rasl) {
        lastError = "decoder produced no output";
        lastOutcome = DecodeOutcome::NoOutputYet;
        return false;
    }
    // Only a picture ends the skipping: parameter sets or SEI alone may come between a
    // random-access picture and its leading pictures.
    if (!accessUnit.keyFrame && accessUnit.hasPicture && accessUnit.pictureNalType <= kLastNonIrapPictureType) {
        skippingLeadingPictures = false;
    }
    ++decodeCount;
    // The times are made up and serve as unique keys, not as arrival times: the first unit gets
    // 16,666,667 and the second 33,333,334.
    const std::uint64_t timestamp = decodeCount * kTimestampStepNs;
    // Tested before the insert, so up to 64 entries can wait and the next unit throws. Without a
    // bound the map would grow for as long as the decoder gives nothing back.
    if (frameMetadata.size() > kMaxFrameMetadata) {
        throw std::runtime_error("decoder metadata queue full");
    }
    const std::uint64_t marker = inspected != nullptr ? inspected->frameMarker
                                                      : ReadFrameMarker(codec, unit.data(), unit.size());
    // Stored before decoding, because the decoder may return this very picture from the call
    // below.
    frameMetadata[timestamp] = {marker, accessUnit.keyFrame, receivedAt};
    std::optional<Video::Nv12Image> picture = backendDecoder->decodeParsed(unit, accessUnit, timestamp);
    if (!picture) {
        lastError = "decoder produced no output";
        // No picture is not a failure here: the decoder may still be holding it, and its metadata
        // stays in the map for a later call.
        lastOutcome = DecodeOutcome::NoOutputYet;
        return false;
    }
    // The picture that comes out need not be the one that just went in. If unit 1 gave nothing and
    // unit 2 returns timestamp 16,666,667, the frame must carry the marker and arrival time of
    // unit 1. Without a match hasFrameMetadata stays false.
    const auto metadata = frameMetadata.find(picture->timestampNs);
    if (metadata != frameMetadata.end()) {
        out.frameMarker = metadata->second.frameMarker;
        out.markerKeyFrame = metadata->second.keyFrame;
        out.receivedAt = metadata->second.receivedAt;
        out.hasFrameMetadata = true;
        frameMetadata.erase(metadata);
    }
    // Throws when the picture does not fit, so the outcome becomes Decoded only after the frame is
    // filled.
    TakePicture(std::move(*picture), width, height, out);
    lastError.clear();
    lastOutcome = DecodeOutcome::Decoded;
    return true;
}

void VideoDecoderSession::Impl::MakeBackendDecoder() {
    BackendDecoderRequest request;
    // Software decoding is allowed only when there is neither a negotiated stream nor a renderer
    // device.
    request.mode = hasNegotiatedStream || rendererDevice ? Video::AccelerationMode::HardwareOnly
                                                         : Video::AccelerationMode::HardwareThenSoftware;
    request.output = rendererDevice ? Video::DecoderOutput::Gpu : Video::DecoderOutput::SystemMemory;
    request.device = rendererDevice ? rendererDevice->device : nullptr;
    backendDecoder = makeBackend(request);
    if (!backendDecoder) {
        throw std::runtime_error("decoder creation failed");
    }
    // Relies on DecodeWithBackend having stored the current unit's parameter sets before it calls
    // here.
    backendDecoder->configure(parameterSets);
}

void VideoDecoderSession::Impl::TakePicture(Video::Nv12Image&& picture, std::uint32_t width, std::uint32_t height,
                                            Nv12Frame& out) {
    // Checks the size that the decoder really produced against the caller's; a difference counts
    // as a format change, not as a decoding failure.
    if (picture.width != width || picture.height != height) {
        throw FormatChange("Decoded size differs from negotiated size");
    }
    out.width = static_cast<std::int32_t>(width);
    out.height = static_cast<std::int32_t>(height);
    // The frame may still hold an earlier picture, on the GPU or in memory. Both are dropped so
    // that just one of the two forms is set afterwards.
    out.gpuFrame.reset();
    out.bytes.clear();
    out.bytesAreBgra = false;
    if (rendererDevice) {
        // With a renderer device the picture has to be a GPU one: a missing gpu part, pixels in
        // memory or no keepAlive is refused rather than copied.
        if (!picture.gpu || !picture.pixels.empty() || !picture.gpu->keepAlive) {
            throw std::runtime_error("GPU decoder attempted CPU pixel fallback");
        }
        const auto& gpu = picture.gpu;
        // The frame is given the gpu object as well as its texture and subresource index.
        out.gpuFrame = std::make_shared<D3D11VideoFrame>(gpu->texture, static_cast<std::int32_t>(gpu->subresourceIndex),
                                                         gpu, out.width, out.height);
        out.stride = static_cast<std::int32_t>(width * VideoBackend::bytesPerPixel(picture.chroma));
        return;
    }
    if (picture.chroma == VideoBackend::ChromaFormat::Chroma422 ||
        picture.chroma == VideoBackend::ChromaFormat::Chroma444) {
        out.bytes = Video::convertYuvToBgra(picture).pixels;
        // BGRA takes 4 bytes a pixel, so a picture 1920 wide has a stride of 7680.
        out.stride = static_cast<std::int32_t>(width * 4);
        out.bytesAreBgra = true;
        return;
    }
    out.bytes = std::move(picture.pixels);
    // One byte for each luma sample in a row: a picture 1920 wide has a stride of 1920.
    out.stride = static_cast<std::int32_t>(width);
}

void VideoDecoderSession::Impl::Stop() {
    backendDecoder.reset();
    // The metadata has to go together with decodeCount. The count starts again at 0 and repeats
    // its timestamps, which would otherwise match entries of the earlier stream.
    frameMetadata.clear();
    parameterSets.clear();
    decodeCount = 0;
    skippingLeadingPictures = false;
    lastError.clear();
    h264.Stop();
}

VideoDecoderSession::VideoDecoderSession(BackendDecoderFactory factory)
    : impl_(std::make_unique<Impl>(std::move(factory))) {}

VideoDecoderSession::~VideoDecoderSession() = default;

void VideoDecoderSession::SetRendererDevice(std::shared_ptr<IGpuVideoDevice> device) {
    std::lock_guard lock(impl_->mutex);
    auto d3d11 = std::dynamic_pointer_cast<D3D11VideoDevice>(device);
    // A null device is accepted and leads back to pictures in system memory; a device of another
    // kind throws before anything is changed.
    if (device && !d3d11) {
        throw std::runtime_error("Decoder requires a D3D11 renderer device");
    }
    if (d3d11 != impl_->rendererDevice) {
        // The decoder was made for the former device and cannot go on with the new one. The next
        // unit that carries parameter sets makes another.
        impl_->backendDecoder.reset();
    }
    impl_->rendererDevice = std::move(d3d11);
}

void VideoDecoderSession::SetNegotiatedFormat(const VideoStreamConfiguration& stream, bool negotiated) {
    std::lock_guard lock(impl_->mutex);
    // The stream is stored either way but consulted only while negotiated is true. A backend
    // decoder that already exists keeps the acceleration mode it was made with.
    impl_->negotiatedStream = stream;
    impl_->hasNegotiatedStream = negotiated;
}

bool VideoDecoderSession::Decode(const std::uint8_t* bytes, std::size_t size, std::uint32_t width,
                                 std::uint32_t height, ShareScreenCodec codec, Nv12Frame& out,
                                 std::uint64_t receivedAt) {
    std::lock_guard lock(impl_->mutex);
    return impl_->Decode(bytes, size, width, height, codec, out, receivedAt, nullptr);
}

bool VideoDecoderSession::Decode(std::span<const std::uint8_t> accessUnit, const ReceivedPicture& inspected,
                                 std::uint32_t width, std::uint32_t height, ShareScreenCodec codec, Nv12Frame& out,
                                 std::uint64_t receivedAt) {
    std::lock_guard lock(impl_->mutex);
    return impl_->Decode(accessUnit.data(), accessUnit.size(), width, height, codec, out, receivedAt, &inspected);
}

void VideoDecoderSession::Stop() {
    std::lock_guard lock(impl_->mutex);
    impl_->Stop();
}

bool VideoDecoderSession::IsStarted() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->backendDecoder != nullptr || impl_->h264.IsStarted();
}

// Hardware in the sense of a GPU doing the decoding, as the texts built on it say.
bool VideoDecoderSession::IsHardwareAccelerated() const {
    std::lock_guard lock(impl_->mutex);
    if (impl_->backendDecoder) return BackendDecoderRunsOnGpu(impl_->codec);
    // Both must agree: the decoder reports acceleration, and its engine name is one that runs on
    // the GPU.
    return impl_->h264.IsHardwareAccelerated() && EngineRunsOnGpu(impl_->h264.Name());
}

std::string VideoDecoderSession::BackendDescription() const {
    std::lock_guard lock(impl_->mutex);
    if (impl_->backendDecoder) return BackendDecoderText(impl_->codec);
    return impl_->h264.Name();
}

std::string VideoDecoderSession::LastError() const {
    std::lock_guard lock(impl_->mutex);
    // The session's own error comes first; the plain decoder's text shows only while the session
    // has none.
    return impl_->lastError.empty() ? impl_->h264.LastError() : impl_->lastError;
}

DecodeOutcome VideoDecoderSession::LastOutcome() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->lastOutcome;
}

}  // namespace ShareScreen
