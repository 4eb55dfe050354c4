// Part of the engine: decoding one queued picture, recovery after failures, handing it to the window.
#include <chrono>
#include <string>

#include "ShareScreen/Codec/Parsing/PictureInspection.h"
#include "ShareScreenManagerImpl.h"
#include "ShareScreen/Engine/Policy/StageStatistics.h"

namespace ShareScreen {

namespace {
// Takes one queued picture through the decoder and on to the render window. A failed decode marks
// recovery as pending, after which pictures are dropped until a key frame arrives; that key frame
// resets the decoder before it is decoded. The state in h264Recovery links these steps and also
// reveals a change of size or parameter sets. While a negotiation is active but not committed, the
// newest decoded picture is held as a trial picture and shown after the commit.
constexpr std::uint32_t kLogEvery = 60;

double MillisecondsBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

std::string Ms(double value) { return FormatFixed(value, 2); }

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// For log text only. The GPU frame's own format decides when there is one, and a format without a
// case here is reported as NV12.
const char* FormatName(const Nv12Frame& picture) {
    if (picture.gpuFrame) {
        switch (picture.gpuFrame->PixelFormat()) {
        case GpuFramePixelFormat::Ayuv:
            return "AYUV";
        case GpuFramePixelFormat::Yuy2:
            return "YUY2";
        default:
            return "NV12";
        }
    }
    return picture.bytesAreBgra ? "BGRA" : "NV12";
}
}  // namespace

void ShareScreenManager::Impl::DecodeFrame(DecodeQueueEntry frame) {
    const MediaFrameHeader& header = frame.header;
    if (!receiving.load() || frame.payload.empty() || header.width == 0 || header.height == 0) return;
    const TimePoint start = Now();
    // Time spent waiting in the queue. It is taken before the drop check, so dropped pictures
    // report it too.
    const double queueMs = MillisecondsBetween(frame.receivedAt, start);
    // The drop check comes first: after an error, dependent pictures must not reach the decoder,
    // whereas a key frame passes and lets the next call reset it.
    if (DropWhileAwaitingRecovery(frame, start, queueMs)) return;
    ResetDecoderIfNeeded(frame);

    const auto codec = static_cast<ShareScreenCodec>(header.codec);
    Nv12Frame picture;
    const bool output = decoderSession->Decode(frame.payload, frame.inspected, header.width, header.height, codec,
                                               picture, MicrosecondsSinceEpoch(frame.receivedAt));
    const TimePoint decoded = Now();
    const double decodeMs = MillisecondsBetween(start, decoded);
    const std::string sequence = std::to_string(header.sequence);
    const std::size_t bytes = frame.payload.size();
    DecodeRecoveryState& recovery = h264Recovery;

    // Logged before the state below is updated, so startup=YES marks a key frame decoded when no
    // picture has come out since the last reset.
    if (frame.keyFrame) {
        Log("random-access picture decode sequence=" + sequence + " startup=" + YesNo(!recovery.hasDecoded) +
            " bytes=" + std::to_string(bytes) + " decodeMs=" + Ms(decodeMs) + " queueMs=" + Ms(queueMs) +
            " output=" + YesNo(output));
    }

    if (output) {
        const auto width = static_cast<std::uint32_t>(picture.width);
        const auto height = static_cast<std::uint32_t>(picture.height);
        // One good picture ends a run of failures. The next failure then counts as 1 again and is
        // logged at once.
        decodeFailureCount.store(0);
        recovery.recoveryPending = false;
        recovery.droppedSinceError = 0;
        recovery.hasDecoded = true;
        recovery.lastDecodedWidth = width;
        recovery.lastDecodedHeight = height;
        if (negotiator->IsActive()) negotiator->OnFrameDecoded(width, height, false);
        // Parameter sets are remembered only after a successful decode, so those of a failed
        // picture never become the reference. A picture without any leaves the remembered ones in
        // place.
        if (!frame.parameterSets.empty()) {
            if (recovery.trackedParameterSets.empty()) {
                Log("H264 decoder SPS/PPS tracked bytes=" + std::to_string(frame.parameterSets.size()));
            }
            recovery.trackedParameterSets = frame.parameterSets;
        }
        const std::string resolution = std::to_string(width) + "x" + std::to_string(height);
        const std::uint32_t count = decodedCount.fetch_add(1) + 1;
        // fetch_add returns the old value, hence the added 1. Counts 1, 60, 120 and so on are
        // logged.
        if (count == 1 || count % kLogEvery == 0) {
            Log("frame decoded count=" + std::to_string(count) + " sequence=" + sequence +
                " keyFrame=" + YesNo(frame.keyFrame) + " codec=" + ShareScreenCodecName(codec) +
                " resolution=" + resolution + " format=" + FormatName(picture) + " storage=" +
                (picture.gpuFrame ? "GPU-retained CPU-readback=NO pixel-copy=NO" : "CPU-diagnostic") +
                " stride=" + std::to_string(picture.stride) + " payloadBytes=" + std::to_string(bytes) +
                " queueMs=" + Ms(queueMs));
        }
        RecordStage(EngineStage::Decode, decoded, bytes, decodeMs,
                    "lastSequence=" + sequence + " keyFrame=" + YesNo(frame.keyFrame) + " queueMs=" + Ms(queueMs) +
                        " resolution=" + resolution + " stride=" + std::to_string(picture.stride));
        // The receiver may have been stopped while the decoder was working, so the flag is read
        // again before the picture is handed on.
        if (!receiving.load()) {
            Log("decoded frame dropped: receiver stopped sequence=" + sequence);
        } else if (renderWindow->IsOpen()) {
            DeliverDecodedPicture(std::move(picture), codec);
        } else {
            receiverWindowClosed.store(true);
            Log("decoded frame dropped: render window is closed sequence=" + sequence + "; stopping receiver");
        }
        return;
    }

    const DecodeOutcome outcome = decoderSession->LastOutcome();
    const std::string error = decoderSession->LastError();
    // A new format inside an agreed session ends the receiver. It returns before the failure count
    // and the key frame request, since a key frame would not bring the agreed format back.
    if (outcome == DecodeOutcome::FormatChanged) {
        QueueReceiverStop("video format changed within negotiated epoch");
        return;
    }
    RecordStage(EngineStage::DecodeNoOutput, decoded, bytes, decodeMs,
                "lastSequence=" + sequence + " keyFrame=" + YesNo(frame.keyFrame) + " queueMs=" + Ms(queueMs) +
                    " lastError=" + Quoted(error));
    const std::uint32_t failures = decodeFailureCount.fetch_add(1) + 1;
    if (failures == 1 || failures % kLogEvery == 0) {
        Log("frame decode failed count=" + std::to_string(failures) + " codec=" + ShareScreenCodecName(codec) +
            " sequence=" + sequence + " keyFrame=" + YesNo(frame.keyFrame) + " bytes=" + std::to_string(bytes) +
            " queueMs=" + Ms(queueMs) + " error=" + Quoted(error));
    }
    // NoOutputYet means the decoder wants more input, so no key frame is asked for and the
    // following pictures are still decoded. The other outcomes reaching this point start recovery,
    // and DropWhileAwaitingRecovery then discards pictures until a key frame comes.
    if (outcome != DecodeOutcome::NoOutputYet) {
        RequestKeyFrame("decoder-recovery");
        recovery.recoveryPending = true;
        if (failures == 1 || frame.keyFrame || failures % kLogEvery == 0) {
            Log("H264 decoder recovery pending after decode error sequence=" + sequence +
                " keyFrame=" + YesNo(frame.keyFrame) + " nextReset=next-keyframe error=" + Quoted(error));
        }
    }
    // Only the first failure of a run sets the text, so later ones do not write it again.
    if (failures == 1 && renderWindow->IsOpen()) {
        renderWindow->SetStatusText(L"Waiting for compatible H.264 video...");
    }
}

// Returns true when the picture was consumed by dropping it. The key frame request is repeated at
// each drop, so recovery does not hang on a single request getting through.
bool ShareScreenManager::Impl::DropWhileAwaitingRecovery(const DecodeQueueEntry& frame, TimePoint now,
                                                         double queueMs) {
    DecodeRecoveryState& recovery = h264Recovery;
    if (!recovery.recoveryPending || frame.keyFrame) return false;
    recovery.droppedSinceError += 1;
    RequestKeyFrame("waiting-for-recovery-keyframe");
    const std::string sequence = std::to_string(frame.header.sequence);
    // The -1.0 stands where DecodeFrame passes its decode time; nothing was decoded here.
    RecordStage(EngineStage::DecodeDrop, now, frame.payload.size(), -1.0,
                "lastSequence=" + sequence + " keyFrame=" + YesNo(frame.keyFrame) + " queueMs=" + Ms(queueMs) +
                    " reason=decoder-recovery");
    if (recovery.droppedSinceError == 1 || recovery.droppedSinceError % kLogEvery == 0) {
        Log("frame dropped: waiting for decoder recovery keyframe sequence=" + sequence +
            " droppedSinceError=" + std::to_string(recovery.droppedSinceError));
    }
    return true;
}

// Looks for a reason in a fixed order: pending recovery, then a changed size, then changed
// parameter sets. If 1280x720 was decoded last and the header says 1920x1080, the second one
// applies. The two comparisons need a picture decoded since the last reset, so they do not fire
// again until one has come out.
bool ShareScreenManager::Impl::ResetDecoderIfNeeded(const DecodeQueueEntry& frame) {
    const DecodeRecoveryState& recovery = h264Recovery;
    const MediaFrameHeader& header = frame.header;
    std::string reason;
    if (recovery.recoveryPending) {
        if (!frame.keyFrame) return false;
        reason = "decode error recovery";
    } else if (recovery.hasDecoded &&
               (header.width != recovery.lastDecodedWidth || header.height != recovery.lastDecodedHeight)) {
        reason = "resolution changed from " + std::to_string(recovery.lastDecodedWidth) + "x" +
                 std::to_string(recovery.lastDecodedHeight) + " to " + std::to_string(header.width) + "x" +
                 std::to_string(header.height);
    } else if (!frame.parameterSets.empty() && !recovery.trackedParameterSets.empty() &&
               frame.parameterSets != recovery.trackedParameterSets) {
        // Reached only when both sets are known and differ; a picture that carries none is no sign
        // of a change.
        reason = "SPS/PPS changed";
    } else {
        return false;
    }
    Log("H264 decoder reset before decode sequence=" + std::to_string(header.sequence) +
        " keyFrame=" + YesNo(frame.keyFrame) + " reason=" + Quoted(reason) +
        " parameterSetBytes=" + std::to_string(frame.parameterSets.size()));
    // DecodeFrame calls Decode right after this, with no start call in between. The recovery state
    // is cleared together with the decoder, because its remembered size and parameter sets
    // describe the stopped one.
    decoderSession->Stop();
    ResetDecodeRecovery();
    return true;
}

void ShareScreenManager::Impl::ResetDecodeRecovery() { h264Recovery = DecodeRecoveryState{}; }

// The lock makes the commit check and the choice between showing and holding one step with regard
// to PresentTrialPicture. Otherwise a commit arriving between the two could leave a picture held
// after its only trigger had passed.
void ShareScreenManager::Impl::DeliverDecodedPicture(Nv12Frame picture, ShareScreenCodec codec) {
    std::lock_guard lock(trialPictureMutex);
    if (!receiving.load() || !renderWindow->IsOpen()) return;
    if (!negotiator->IsActive() || negotiator->IsCommitted()) {
        // A held picture is older than this one and must not be shown after it.
        trialPicture.reset();
        PresentPicture(std::move(picture), codec);
    } else {
        // Replaces an earlier held picture, so just the newest waits for the commit.
        trialPicture = TrialPicture{std::move(picture), codec};
    }
}

void ShareScreenManager::Impl::PresentTrialPicture() {
    std::lock_guard lock(trialPictureMutex);
    if (!receiving.load() || !negotiator->IsCommitted() || !trialPicture) return;
    // Moving out of the optional does not empty it; the reset does, so the same picture is not
    // presented twice.
    TrialPicture held = std::move(*trialPicture);
    trialPicture.reset();
    PresentPicture(std::move(held.picture), held.codec);
    Log("first committed receiver picture presented from decoded trial cache; no cursor activity required");
}

// Both callers hold trialPictureMutex, which keeps pictures in order on their way to the window.
void ShareScreenManager::Impl::PresentPicture(Nv12Frame picture, ShareScreenCodec codec) {
    const std::uint32_t transport = receiverMediaTransport.load();
    // The number is set by the receive handlers: 1 by OnRtpVideoFrame, 2 by HandleTcpVideoFrame.
    // Another value shows as N/A.
    const wchar_t* protocol = transport == 1 ? L"RTP (SRTP)" : transport == 2 ? L"TCP" : L"N/A";
    std::wstring network;
    {
        // Held only to copy the adapter text, not during the calls to the window.
        std::lock_guard lock(stateMutex);
        network = transport == 2 ? mediaAdapterKind : controlAdapterKind;
    }
    std::string chroma = negotiator->SelectedConfiguration().chroma;
    if (chroma.empty()) chroma = "420";
    // The details go to the window ahead of the picture they describe, and before the moves below
    // take the picture apart.
    renderWindow->SetVideoInfo(static_cast<int>(codec), decoderSession->IsHardwareAccelerated(), std::move(chroma),
                               picture.hasFrameMetadata ? picture.frameMarker : 0, clockOffsetValid.load(),
                               senderMinusReceiverUs.load(), picture.receivedAt, protocol, std::move(network),
                               lastKeyFrameBytes.load());
    const auto width = static_cast<std::uint32_t>(picture.width);
    const auto height = static_cast<std::uint32_t>(picture.height);
    if (picture.gpuFrame) {
        renderWindow->QueueGpuFrame(std::move(picture.gpuFrame));
    } else if (picture.bytesAreBgra) {
        renderWindow->QueueBgraFrame(picture.bytes, width, height);
    } else {
        renderWindow->QueueNv12Frame(std::move(picture.bytes), width, height,
                                     static_cast<std::uint32_t>(picture.stride));
    }
}

}  // namespace ShareScreen
