// The H.264 decoder's packet path: waiting for a clean point, decoding, conversion to BGRA.
#include "H264Decoder.h"

#include "Platform/Media/Transforms/Transform.h"
#include "H264DecoderImpl.h"
#include "ShareScreen/Codec/Parsing/H264Descriptions.h"
#include "ShareScreen/Codec/Parsing/H264Framing.h"
#include "ShareScreen/Codec/Mft/H264Log.h"
#include "ShareScreen/Codec/Parsing/H264SpsParser.h"
#include "ShareScreen/Picture/Nv12ToBgra.h"

namespace ShareScreen {
namespace {

namespace Media = Platform::Media;

// Repeated packet lines are written for the first packet and then every this many.
constexpr std::uint64_t kPacketLogInterval = 60;
// Applied to packets in a row without a picture; each decoded picture starts that count again.
constexpr std::uint64_t kWaitLogInterval = 30;
// NAL unit types of the H.264 standard; a packet must hold all three before decoding can begin.
constexpr std::uint8_t kIdrType = 5;
constexpr std::uint8_t kSpsType = 7;
constexpr std::uint8_t kPpsType = 8;

// With an interval of 60 this is true for 1, 60, 120 and so on. A count of 0 would pass too, so
// callers increment first.
bool Periodic(std::uint64_t count, std::uint64_t interval) {
    return count == 1 || count % interval == 0;
}

const char* YesNo(bool value) {
    return value ? "YES" : "NO";
}

}  // namespace

H264Decoder::Impl::~Impl() {
    std::lock_guard lock(mutex);
    Stop(true);
}

// Checks the input, brings it to Annex B framing, refuses streams the decoder cannot take, waits
// for a clean point, then decodes with one retry under the other subtype. lastOutcome is set
// before each return, so a false result can be told apart as waiting or failed.
bool H264Decoder::Impl::Decode(const std::uint8_t* bytes, std::size_t size, std::uint32_t announcedWidth,
                               std::uint32_t announcedHeight, Nv12Frame& out) {
    out = Nv12Frame{};
    std::lock_guard lock(mutex);
    if (bytes == nullptr || size == 0 || announcedWidth == 0 || announcedHeight == 0) {
        lastError = "invalid H264 decoder input";
        lastOutcome = DecodeOutcome::Failed;
        return false;
    }
    // Clears the lowest bit, so 1081 becomes 1080: NV12 stores colour at half size in both
    // directions and needs even sides.
    std::uint32_t pictureWidth = announcedWidth & ~1u;
    std::uint32_t pictureHeight = announcedHeight & ~1u;
    ++packetCount;
    const std::string packetName = "H264 decoder packet #" + std::to_string(packetCount);

    std::vector<std::uint8_t> annexB;
    bool startCode = false;
    bool lengthPrefixed = false;
    if (!NormalizeToAnnexB(bytes, size, annexB, startCode, lengthPrefixed)) {
        lastError = "H264 packet has unknown NALU framing prefix=\"" + HexPrefix(bytes, size) + "\"";
        if (Periodic(packetCount, kPacketLogInterval)) {
            LogH264(packetName + " rejected: " + lastError);
        }
        lastOutcome = DecodeOutcome::Failed;
        return false;
    }
    const std::vector<NaluView> units = SplitAnnexB(annexB.data(), annexB.size());
    const Packet packet{annexB, ContainsNalType(units, kSpsType), ContainsNalType(units, kPpsType),
                        ContainsNalType(units, kIdrType)};
    const SpsInfo sps = FindSpsInfo(units);
    if (Periodic(packetCount, kPacketLogInterval) || packet.hasSps || packet.hasPps || packet.hasIdr) {
        LogH264(packetName + " " + DescribeNaluFraming(bytes, size, units, startCode, lengthPrefixed));
    }
    // Only packets that carry an SPS are tested; the others pass on to the clean-point check.
    if (packet.hasSps && !IsWindowsDecodableSps(sps)) {
        lastError = "unsupported H264 SPS for Windows MFT " + DescribeSps(sps) +
                    "; sender must use H264 Main/High 4:2:0";
        // Logged for the first refusal, then only with an IDR or on every 60th packet, so a sender
        // that keeps going does not flood the log.
        if (!unsupportedStreamLogged || packet.hasIdr || packetCount % kPacketLogInterval == 0) {
            LogH264("H264 decoder rejected sender stream: " + lastError);
            unsupportedStreamLogged = true;
        }
        lastOutcome = DecodeOutcome::Failed;
        return false;
    }
    // The size in the stream wins over the announced one: announced 1920x1088 with an SPS of
    // 1920x1080 decodes as 1920x1080.
    if (sps.sizeValid && (sps.width != pictureWidth || sps.height != pictureHeight)) {
        LogH264("H264 decoder using SPS frame size=" + std::to_string(sps.width) + "x" +
                     std::to_string(sps.height) + " announced=" + std::to_string(pictureWidth) + "x" +
                     std::to_string(pictureHeight));
        pictureWidth = sps.width;
        pictureHeight = sps.height;
    }
    // Without parameter sets and an IDR picture in the same packet there is nothing later pictures
    // could refer to. This counts as waiting, not failure.
    if (!primed && !(packet.hasSps && packet.hasPps && packet.hasIdr)) {
        lastError = "waiting for first H264 clean point";
        lastOutcome = DecodeOutcome::NoOutputYet;
        return false;
    }

    DecodeStatus status = DecodeWithSubtype(packet, pictureWidth, pictureHeight, inputSubtype, out);
    const bool retried = status == DecodeStatus::Failed;
    if (retried) {
        const Media::Guid other =
            inputSubtype == Media::MFVideoFormat_H264_ES ? Media::MFVideoFormat_H264 : Media::MFVideoFormat_H264_ES;
        // Written before the second attempt, which may replace lastError.
        LogH264("H264 decoder retry subtype=" + Mft::SubtypeName(other) + " after " +
                     Mft::SubtypeName(inputSubtype) + " failed error=\"" + lastError + "\"");
        // A partial stop: the transform goes, but the saved sequence header and the counters stay
        // for the second attempt.
        Stop(false);
        status = DecodeWithSubtype(packet, pictureWidth, pictureHeight, other, out);
        // Needing more input is good enough to keep the new subtype for later packets; if both
        // attempts fail, the old choice stays.
        if (status != DecodeStatus::Failed) {
            inputSubtype = other;
        }
    }
    lastOutcome = status == DecodeStatus::Decoded        ? DecodeOutcome::Decoded
                  : status == DecodeStatus::NeedMoreInput ? DecodeOutcome::NoOutputYet
                                                          : DecodeOutcome::Failed;
    if (status == DecodeStatus::Decoded) {
        ++decodedFrames;
        packetsWithoutOutput = 0;
        return true;
    }
    if (status == DecodeStatus::NeedMoreInput) {
        ++packetsWithoutOutput;
        if (!retried && Periodic(packetsWithoutOutput, kWaitLogInterval)) {
            LogH264("H264 decoder waiting for output subtype=" + Mft::SubtypeName(inputSubtype) +
                         " packetsWithoutOutput=" + std::to_string(packetsWithoutOutput) +
                         " decodedFrames=" + std::to_string(decodedFrames) + " lastHadIdr=" + YesNo(packet.hasIdr));
        }
    }
    return false;
}

// The caller must hold mutex. A full stop also forgets the stream and its counters. inputSubtype,
// lastError and lastOutcome survive both kinds, so the next stream starts with the subtype that
// last worked and the error can still be read.
void H264Decoder::Impl::Stop(bool full) {
    if (transform) {
        // The transform is told that the stream and then the streaming have ended before it is
        // released.
        transform->ProcessMessage(Media::MFT_MESSAGE_NOTIFY_END_OF_STREAM, nullptr);
        transform->ProcessMessage(Media::MFT_MESSAGE_NOTIFY_END_STREAMING, nullptr);
        LogH264("H264 decoder stopped");
    }
    transform.reset();
    device.Reset();
    hardwareTransform = false;
    gpuManagerAttached = false;
    width = 0;
    height = 0;
    inputStreamId = 0;
    outputStreamId = 0;
    frameDuration = 0;
    nextSampleTime = 0;
    activeSubtype = Media::GUID_NULL;
    async = false;
    pendingInput = false;
    // Makes the next Decode wait for a clean point again, since a new transform has no reference
    // pictures.
    primed = false;
    if (full) {
        sequenceHeader.clear();
        packetCount = 0;
        decodedFrames = 0;
        packetsWithoutOutput = 0;
        unsupportedStreamLogged = false;
    }
    name.clear();
}

H264Decoder::H264Decoder() : impl_(std::make_unique<Impl>()) {}

// Defined here, where Impl is a complete type, as unique_ptr needs that to delete it.
H264Decoder::~H264Decoder() = default;

bool H264Decoder::Decode(const std::uint8_t* bytes, std::size_t size, std::uint32_t width, std::uint32_t height,
                         Nv12Frame& out) {
    return impl_->Decode(bytes, size, width, height, out);
}

// The conversion works on a local picture after Decode has released the lock. LastOutcome speaks
// only of the decoding step, so go by the return value for the whole call; out is empty whenever
// that is false.
bool H264Decoder::DecodeToBgra(const std::uint8_t* bytes, std::size_t size, std::uint32_t width,
                               std::uint32_t height, BgraFrame& out) {
    Nv12Frame picture;
    out = BgraFrame{};
    if (!Decode(bytes, size, width, height, picture)) {
        return false;
    }
    // The decoded picture's own size, which may differ from the announced one.
    out.width = static_cast<std::uint32_t>(picture.width);
    out.height = static_cast<std::uint32_t>(picture.height);
    if (!ConvertNv12ToBgra(picture.bytes, out.width, out.height, out.bgra)) {
        out = BgraFrame{};
        return false;
    }
    return true;
}

void H264Decoder::Stop() {
    std::lock_guard lock(impl_->mutex);
    impl_->Stop(true);
}

// True only while a transform exists, so it is false before the first clean point and after Stop.
bool H264Decoder::IsStarted() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->transform != nullptr;
}

// Either a hardware transform or an attached GPU manager counts, but only while a transform
// exists.
bool H264Decoder::IsHardwareAccelerated() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->transform != nullptr && (impl_->hardwareTransform || impl_->gpuManagerAttached);
}

std::string H264Decoder::Name() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->name;
}

std::string H264Decoder::LastError() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->lastError;
}

// Takes the lock separately from LastError, so with another thread decoding, the two answers may
// belong to different packets.
DecodeOutcome H264Decoder::LastOutcome() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->lastOutcome;
}

}  // namespace ShareScreen
