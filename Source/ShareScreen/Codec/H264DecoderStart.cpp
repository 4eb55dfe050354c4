// The H.264 decoder's start: its transform, device and input type, and feeding one packet.
#include <algorithm>

#include "Platform/Media/Transforms/CodecApi.h"
#include "Platform/Media/Objects/QueryInterface.h"
#include "Platform/Media/Transforms/TransformRegistry.h"
#include "H264DecoderImpl.h"
#include "ShareScreen/Codec/Parsing/H264Framing.h"
#include "ShareScreen/Codec/Mft/H264Log.h"
#include "ShareScreen/Codec/Mft/MftSampleProcessing.h"

namespace ShareScreen {
namespace {

namespace Media = Platform::Media;

// One second holds 10,000,000 units of 100 ns, so a thirtieth is 333,333 with the remainder cut
// off; thirty pictures therefore span 9,999,990 units.
constexpr std::int64_t kFrameDuration100ns = 333'333;  // 30 pictures a second
constexpr std::uint32_t kInputTypeFps = 30;
constexpr std::uint32_t kAvccLengthSize = 4;
const std::string kContext = "H264 decoder";
// Reported by CreateTransform when the software decoder is created directly, because that path
// yields no name of its own.
const std::string kFallbackName = "Microsoft H264 Decoder MFT";

// Luma takes width x height bytes and chroma half as much again: 1920 x 1080 gives 3,110,400. The
// product is formed in 64 bits and capped at 0xFFFFFFFF, so a huge size cannot wrap round to a
// small buffer.
std::uint32_t Nv12Bytes(std::uint32_t width, std::uint32_t height) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{width} * height * 3 / 2, 0xFFFFFFFFu));
}

}  // namespace

// Runs one packet through the chosen input form. The payload is prepared before Start because the
// avcC form takes its sequence header from the packet, and that header must be known when the
// input type is set.
DecodeStatus H264Decoder::Impl::DecodeWithSubtype(const Packet& packet, std::uint32_t pictureWidth,
                                                  std::uint32_t pictureHeight, const Media::Guid& subtype,
                                                  Nv12Frame& out) {
    // Repeated for each packet, since COM is set up per thread and the calling thread may differ
    // from the last one.
    if (!Mft::EnsureComInitialized(lastError) || !Mft::EnsureMediaFoundationStarted(lastError)) {
        return DecodeStatus::Failed;
    }
    std::vector<std::uint8_t> payload;
    if (subtype == Media::MFVideoFormat_H264) {
        const DecodeStatus prepared = PrepareAvccPayload(packet, subtype, payload);
        // PrepareAvccPayload fills the payload only when it returns Decoded, so an empty one means
        // its status is NeedMoreInput or Failed and can be passed on as it is.
        if (payload.empty()) {
            return prepared;
        }
    } else {
        payload = packet.annexB;
    }
    // Annex-B carries its parameter sets in the stream, so Start gets an empty header for it.
    const std::vector<std::uint8_t> header =
        subtype == Media::MFVideoFormat_H264 ? sequenceHeader : std::vector<std::uint8_t>{};
    if (!Start(pictureWidth, pictureHeight, subtype, header)) {
        return DecodeStatus::Failed;
    }
    return Process(packet, payload, out);
}

// Turns the Annex-B packet into length-prefixed units and keeps the avcC record in sequenceHeader
// across packets. A packet that yields no record goes on using the stored one.
DecodeStatus H264Decoder::Impl::PrepareAvccPayload(const Packet& packet, const Media::Guid& subtype,
                                                   std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> lengthPrefixed;
    std::vector<std::uint8_t> record;
    std::vector<std::uint32_t> unitSizes;
    if (!BuildAvcc(packet.annexB.data(), packet.annexB.size(), lengthPrefixed, record, unitSizes, false)) {
        lastError = "Build AVCC payload failed";
        return DecodeStatus::Failed;
    }
    if (!record.empty() && record != sequenceHeader) {
        const bool replacing = !sequenceHeader.empty();
        sequenceHeader = record;
        // The record reaches the transform only through its input type, and Start compares just
        // size and subtype. Without this stop, new parameter sets at an unchanged size would leave
        // the old transform running with the old record.
        if (replacing && transform && activeSubtype == subtype) {
            LogH264("H264 decoder sequence header changed; resetting decoder");
            Stop(false);
        }
        LogH264("H264 decoder sequence header updated bytes=" + std::to_string(sequenceHeader.size()));
    }
    // Waiting is not a failure: the text goes to lastError, but the status lets the caller simply
    // send the next packet.
    if (sequenceHeader.empty()) {
        lastError = "waiting for H264 SPS/PPS before AVCC decoder start";
        return DecodeStatus::NeedMoreInput;
    }
    // A packet with parameter sets alone ends here; its record is already stored for the packets
    // that follow.
    if (lengthPrefixed.empty()) {
        lastError = "waiting for H264 access unit after SPS/PPS";
        return DecodeStatus::NeedMoreInput;
    }
    payload = std::move(lengthPrefixed);
    // Here Decoded means only that the payload is ready; no picture exists yet.
    return DecodeStatus::Decoded;
}

// Wraps the payload in a timed sample, passes it through the transform and moves the picture into
// `out`, which is written only on success. Start must have succeeded first, as it sets the size,
// stream ids and frame duration used here.
DecodeStatus H264Decoder::Impl::Process(const Packet& packet, const std::vector<std::uint8_t>& payload,
                                        Nv12Frame& out) {
    // Stamps come from a running counter, not from the peer: 0, 333333, 666666 when counting from
    // zero. The counter moves on before anything can fail, so a failed packet leaves a gap and not
    // a repeated time.
    const std::int64_t time = nextSampleTime;
    nextSampleTime += frameDuration;
    const auto sample = Mft::CreateSampleFromBytes(payload.data(), static_cast<std::uint32_t>(payload.size()), time,
                                                   frameDuration, packet.hasIdr);
    if (!sample) {
        lastError = "create H264 decoder input sample failed";
        return DecodeStatus::Failed;
    }
    // The first clean point after a start is drained, so its picture comes out in this call.
    const bool drain = !primed && packet.hasIdr;
    std::vector<std::uint8_t> picture;
    bool keyFrame = false;
    const std::uint32_t pictureWidth = width;
    const std::uint32_t pictureHeight = height;
    // The fields are filled by position, so their order must match OutputRequest. `picture`,
    // `keyFrame` and `lastError` are filled through the request and read after the call.
    Mft::OutputRequest request{outputStreamId,
                               Nv12Bytes(pictureWidth, pictureHeight),
                               picture,
                               true,
                               Media::MFVideoFormat_NV12,
                               pictureWidth,
                               pictureHeight,
                               &device,
                               [this, pictureWidth, pictureHeight] {
                                   // Called on a stream change to settle the NV12 output type
                                   // again, at the size this call began with.
                                   return Mft::NegotiateDecoderOutputNv12(transform.get(), outputStreamId,
                                                                          pictureWidth, pictureHeight, lastError);
                               },
                               kContext,
                               &keyFrame,
                               lastError,
                               {}};
    // An asynchronous transform takes input and gives output on its own events, so it needs a
    // separate path; `pendingInput` is a member because that path's state must last between calls.
    const Mft::TransformStatus status =
        async ? Mft::ProcessAsynchronous(transform.get(), inputStreamId, sample, drain, pendingInput, request)
              : Mft::ProcessSynchronous(transform.get(), inputStreamId, sample, drain, request);
    const bool parameterSets = packet.hasSps && packet.hasPps;
    if (status == Mft::TransformStatus::NeedMoreInput) {
        // Input that held an IDR or both parameter sets primes the decoder even without a picture,
        // so a later IDR is not drained again.
        primed = primed || packet.hasIdr || parameterSets;
        return DecodeStatus::NeedMoreInput;
    }
    // A Produced status with no bytes counts as a failure too. Text already in lastError is kept
    // in preference to the general one.
    if (status != Mft::TransformStatus::Produced || picture.empty()) {
        if (lastError.empty()) {
            lastError = "H264 decoder did not produce output";
        }
        return DecodeStatus::Failed;
    }
    primed = primed || packet.hasIdr || keyFrame || parameterSets;
    out.width = static_cast<std::int32_t>(pictureWidth);
    out.height = static_cast<std::int32_t>(pictureHeight);
    // Rows are packed without padding, so the stride equals the width.
    out.stride = static_cast<std::int32_t>(pictureWidth);
    out.bytes = std::move(picture);
    lastError.clear();
    return DecodeStatus::Decoded;
}

// Brings up a transform for this size and input form, or keeps the running one when both are
// unchanged, which makes it cheap to call for each packet.
bool H264Decoder::Impl::Start(std::uint32_t pictureWidth, std::uint32_t pictureHeight, const Media::Guid& subtype,
                              const std::vector<std::uint8_t>& header) {
    if (transform && width == pictureWidth && height == pictureHeight && activeSubtype == subtype) {
        return true;
    }
    // Checked before Stop, so a missing header does not tear down a running transform.
    if (subtype == Media::MFVideoFormat_H264 && header.empty()) {
        lastError = "H264 decoder missing AVCC sequence header";
        return false;
    }
    Stop(false);
    if (!CreateTransform(subtype)) {
        return false;
    }
    // An asynchronous transform refuses most calls until it is unlocked, so this comes before the
    // stream ids and types.
    Mft::UnlockAsyncTransform(transform.get());
    async = Mft::IsAsyncTransform(transform.get());
    if (!Mft::GetTransformStreamIds(transform.get(), inputStreamId, outputStreamId, lastError)) {
        Stop(false);
        return false;
    }
    AttachDevice();
    std::shared_ptr<Media::CodecApi> codecApi;
    // Both settings are optional: a transform without this interface, or one that refuses a value,
    // is still used.
    if (Media::Succeeded(Media::QueryInterface(transform, &codecApi))) {
        Mft::SetCodecApiValue(codecApi.get(), Media::CODECAPI_AVLowLatencyMode, 1, "AVLowLatencyMode", kContext);
        Mft::SetCodecApiValue(codecApi.get(), Media::CODECAPI_AVDecVideoAcceleration_H264, 1,
                              "AVDecVideoAcceleration_H264", kContext);
    }
    if (!SetInputType(pictureWidth, pictureHeight, subtype, header)) {
        Stop(false);
        return false;
    }
    // Not fatal, because a decoder may know its output type only after reading the stream; the
    // callback in Process then negotiates it.
    if (!Mft::NegotiateDecoderOutputNv12(transform.get(), outputStreamId, pictureWidth, pictureHeight, lastError)) {
        LogH264("H264 decoder initial output type not ready: " + lastError);
    }
    transform->ProcessMessage(Media::MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, nullptr);
    // Asynchronous transforms begin asking for input only after this message, so it follows the
    // type setup and precedes the first sample.
    transform->ProcessMessage(Media::MFT_MESSAGE_NOTIFY_START_OF_STREAM, nullptr);
    // Recorded only once startup has succeeded, since the reuse test at the top relies on these
    // values.
    width = pictureWidth;
    height = pictureHeight;
    activeSubtype = subtype;
    frameDuration = kFrameDuration100ns;
    LogH264("H264 decoder started async=" + std::string(async ? "YES" : "NO") + " name=\"" +
                 (name.empty() ? std::string("(unnamed)") : name) + "\" input=" + Mft::SubtypeName(subtype) +
                 " output=NV12 resolution=" + std::to_string(width) + "x" + std::to_string(height) +
                 " sequenceHeaderBytes=" + std::to_string(header.size()) +
                 " inputStream=" + std::to_string(inputStreamId) + " outputStream=" + std::to_string(outputStreamId));
    return true;
}

// Prefers a hardware decoder that outputs NV12 and falls back to the platform's software one;
// hardwareTransform records which was found.
bool H264Decoder::Impl::CreateTransform(const Media::Guid& subtype) {
    std::string foundName;
    transform = Mft::FindHardwareTransform(Media::MFT_CATEGORY_VIDEO_DECODER, subtype, Media::MFVideoFormat_NV12,
                                           kContext, foundName, lastError, {});
    hardwareTransform = transform != nullptr;
    if (transform) {
        name = foundName;
        return true;
    }
    LogH264("H264 decoder hardware MFT unavailable: " + lastError +
                 "; trying Microsoft H264 decoder MFT with hardware acceleration enabled");
    const Media::HRESULT hr = Media::CoCreateInstance(Media::CLSID_CMSH264DecoderMFT, &transform);
    if (Media::Failed(hr) || !transform) {
        transform.reset();
        lastError = "CoCreateInstance(CMSH264DecoderMFT) failed hr=" + Mft::FormatHresult(hr);
        return false;
    }
    name = kFallbackName;
    return true;
}

// Attaching a Direct3D device is optional. Errors go to a local string and the log, so a machine
// without one still decodes and lastError is not overwritten.
void H264Decoder::Impl::AttachDevice() {
    std::string localError;
    if (!Mft::CreateMftD3D11Device(device, localError)) {
        LogH264("H264 decoder D3D manager unavailable: " + localError);
        return;
    }
    const Media::HRESULT hr = transform->ProcessMessage(Media::MFT_MESSAGE_SET_D3D_MANAGER, device.deviceManager);
    gpuManagerAttached = Media::Succeeded(hr);
    LogH264("H264 decoder D3D manager attach result=" + std::string(gpuManagerAttached ? "YES" : "NO") +
                 " hr=" + Mft::FormatHresult(hr));
}

// Describes the input to the transform. The length size and avcC record apply to the
// length-prefixed form alone and must be on the type before it is handed over.
bool H264Decoder::Impl::SetInputType(std::uint32_t pictureWidth, std::uint32_t pictureHeight,
                                     const Media::Guid& subtype, const std::vector<std::uint8_t>& header) {
    const auto type = Mft::CreateVideoMediaType(subtype, pictureWidth, pictureHeight, kInputTypeFps, 0);
    if (!type) {
        lastError = "create H264 decoder input type failed";
        return false;
    }
    if (subtype == Media::MFVideoFormat_H264) {
        type->SetUINT32(Media::MF_NALU_LENGTH_SET, kAvccLengthSize);
        if (!header.empty()) {
            type->SetBlob(Media::MF_MT_MPEG_SEQUENCE_HEADER, header);
        }
    }
    // Flags of 0 set the type for real instead of only testing it.
    const Media::HRESULT hr = transform->SetInputType(inputStreamId, type, 0);
    if (Media::Failed(hr)) {
        lastError = "decoder SetInputType failed subtype=" + Mft::SubtypeName(subtype) + " hr=" + Mft::FormatHresult(hr);
        return false;
    }
    return true;
}

}  // namespace ShareScreen
