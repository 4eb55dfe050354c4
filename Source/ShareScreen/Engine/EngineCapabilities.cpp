// Part of the engine: local capability records, video information status and stage statistics.
#include "Protocol/Negotiation/VideoCandidates.h"
#include "Rtc/Ice/LocalAddressRank.h"
#include "ShareScreen/Picture/EngineTexts.h"
#include "ShareScreenManagerImpl.h"

namespace ShareScreen {

namespace {
// Carried by the VideoInfo command when the info is to be shown; 0 in its place means hide.
constexpr std::uint32_t kVideoInfoFlag = 0x80;

// Any code other than 1 or 2 reads as "Negotiating", including the 0 that GetVideoInfoStatus
// starts from.
const char* TransportText(std::uint32_t transport) {
    switch (transport) {
        case 1: return "RTP/SRTP V2";
        case 2: return "TCP";
        default: return "Negotiating";
    }
}

// Only 2 selects H.265; every other value, an unset 0 included, reads as H.264.
const char* CodecText(std::uint32_t codec) { return codec == 2 ? "H.265" : "H.264"; }
}  // namespace

// The enum value is the index into the table, so the names must stay in the order of EngineStage.
// Index 7 gives "decode-drop-fps"; 8 or more falls back to "unknown-fps" instead of reading past
// the end.
const char* EngineStageName(EngineStage stage) {
    static constexpr const char* kNames[] = {"capture-fps", "capture-nv12-fps",     "encode-fps",     "send-fps",
                                             "rx-fps",      "decode-fps", "decode-no-output-fps", "decode-drop-fps"};
    const auto index = static_cast<std::size_t>(stage);
    return index < std::size(kNames) ? kNames[index] : "unknown-fps";
}

// Settles the picture size, the chroma limit and whether RTP V2 may be offered, then has the
// components build the list and narrows it to 4:2:0 if performance has priority.
VideoCapabilities ShareScreenManager::Impl::BuildLocalCapabilities(VideoCapabilityDirection direction,
                                                                   VideoNegotiationOperation operation,
                                                                   std::uint32_t requestId,
                                                                   const ShareScreenConfig& config) {
    const bool encode = direction == VideoCapabilityDirection::Encode;
    std::uint32_t width = config.width;
    std::uint32_t height = config.height;
    // The configured size applies to encoding only; for decoding, the size of this host's primary
    // display takes its place.
    if (!encode) {
        const PrimaryDisplaySizeValue primary = components->PrimaryDisplaySize();
        width = primary.width;
        height = primary.height;
    }
    // Read once, so the restriction and the log line below agree even if SetPerformancePriority
    // runs in between.
    const bool only420 = performancePriority.load();
    // RTP V2 binds its ICE candidate to the Control connection's local address; where ICE
    // cannot rank that address among this host's many addresses the session could not start,
    // and a negotiation that required it would end the share.
    const std::string bindAddress = RtcLocalAddress();
    // An empty bind address passes without asking ICE; only a concrete address has to be rankable.
    const bool rtpV2 = advertiseRtpV2 && (bindAddress.empty() || rtc::LibniceCanRank(bindAddress));
    if (advertiseRtpV2 && !rtpV2) {
        Log("video capability advertisement without webrtc-rtp-v2 reason=\"ICE cannot rank the RTC bind address "
            "among this host's addresses\"");
    }
    VideoCapabilities capabilities = RestrictCapabilitiesTo420(
        components->BuildVideoCapabilities(direction, operation, width, height, width, height, 1.0f, requestId,
                                           rtpV2, capabilityProbeStop.get_token()),
        only420);
    Log(std::string("video capability advertisement direction=") + (encode ? "encode" : "decode") +
        " performancePriority=" + YesNo(only420) + " chromaPolicy=" + (only420 ? "420-only" : "native") +
        " formats=" + std::to_string(capabilities.formats.size()));
    return capabilities;
}

void ShareScreenManager::Impl::SetPerformancePriority(bool enabled) {
    // exchange returns the previous value, so setting the same value again logs nothing, and of
    // two racing calls with the same new value only one reports the change.
    if (performancePriority.exchange(enabled) == enabled) return;
    Log(std::string("performance priority enabled=") + YesNo(enabled) +
        " advertisedChroma=" + (enabled ? "420-only" : "native") + " appliesTo=next-negotiation");
}

void ShareScreenManager::Impl::SetShowVideoInfo(bool show) {
    // Both flags are stored even when nothing is being sent; the command goes out only during
    // sending.
    showVideoInfoSetting.store(show);
    showVideoInfoActive.store(show);
    if (sending.load()) SendCommand(ScreenCommandKind::VideoInfo, 0, 0, 0, show ? kVideoInfoFlag : 0, 0);
}

// Sending takes precedence: if both directions are active, the details describe the sender. With
// neither active the result is a default status.
VideoInfoStatus ShareScreenManager::Impl::GetVideoInfoStatus() {
    VideoInfoStatus status;
    status.sending = sending.load(std::memory_order_acquire);
    status.receiving = receiving.load(std::memory_order_acquire);
    status.active = status.sending || status.receiving;
    if (!status.active) return VideoInfoStatus{};
    std::uint32_t transport = 0;
    StageStatisticsSnapshot rate;
    if (status.sending) {
        status.codec = CodecText(senderCodec.load());
        {
            // The inner scope keeps width, height and fps from one configuration and releases
            // stateMutex before statsMutex is taken below, so the two are not held together here.
            std::lock_guard lock(stateMutex);
            status.width = currentConfig.width;
            status.height = currentConfig.height;
            status.fps = currentConfig.fps;
        }
        transport = senderMediaTransport.load();
        const std::string name = encoderSession->EncoderName();
        // "Hardware" needs both a started session and a GPU engine name; an encoder that has not
        // started shows as "Software", even with a name.
        status.backend = encoderSession->IsStarted() && EngineRunsOnGpu(name) ? "Hardware" : "Software";
        if (!name.empty()) status.backend += " (" + name + ")";
        std::lock_guard lock(statsMutex);
        const StageStatisticsSnapshot send = Stage(EngineStage::Send).Snapshot();
        const StageStatisticsSnapshot captured = Stage(EngineStage::Capture).Snapshot();
        status.captureAvgGapMs = captured.avgGapMs;
        // A gap lies between two samples, so the average counts as valid only from the second one
        // on.
        status.captureStatsValid = captured.total >= 2;
        // Until two sends are counted the capture rate stands in: with 1 send and captures at 30
        // fps, measuredFps is 30.
        rate = send.total < 2 ? captured : send;
    } else {
        status.codec = CodecText(receiverCodec.load());
        status.width = receiverWidth.load();
        status.height = receiverHeight.load();
        transport = receiverMediaTransport.load();
        // Unlike the sender's side, a decoder that has not started is reported as "Pending",
        // without a description.
        if (!decoderSession->IsStarted()) {
            status.backend = "Pending";
        } else {
            status.backend = decoderSession->IsHardwareAccelerated() ? "Hardware" : "Software";
            const std::string description = decoderSession->BackendDescription();
            if (!description.empty()) status.backend += " (" + description + ")";
        }
        std::lock_guard lock(statsMutex);
        rate = Stage(EngineStage::Receive).Snapshot();
        status.receiveAvgGapMs = rate.avgGapMs;
        status.receiveStatsValid = rate.total >= 2;
    }
    status.measuredFps = rate.fps;
    status.transport = TransportText(transport);
    return status;
}

// Adds the sample under statsMutex, but formats and logs after releasing it, so slow logging does
// not hold up other stages or GetVideoInfoStatus. The snapshot is used only when Add reports that
// a line is due.
void ShareScreenManager::Impl::RecordStage(EngineStage stage, TimePoint now, std::uint64_t bytes, double valueMs,
                                           const std::string& details) {
    StageStatisticsSnapshot snapshot;
    bool due = false;
    {
        std::lock_guard lock(statsMutex);
        due = Stage(stage).Add(now, bytes, valueMs, snapshot);
    }
    if (due) Log(FormatStageLine(EngineStageName(stage), snapshot, bytes, valueMs, details));
}

// One lock spans the whole loop, so GetVideoInfoStatus cannot see some stages reset and others
// not.
void ShareScreenManager::Impl::ResetStageStatistics() {
    std::lock_guard lock(statsMutex);
    for (StageStatistics& window : stageStatistics) window.Reset();
}

}  // namespace ShareScreen
