// Part of the engine: received pictures over RTP and TCP, and cursor payloads.
#include <string>
#include <string_view>

#include "Protocol/Wire/CursorMessages.h"
#include "Protocol/Negotiation/ShareScreenConfig.h"
#include "ShareScreen/Codec/Parsing/PictureInspection.h"
#include "ShareScreenManagerImpl.h"
#include "ShareScreen/Engine/Policy/StageStatistics.h"
#include "VideoBackend/Bitstream/AccessUnitParser.h"

namespace ShareScreen {

namespace {
// Brings received pictures from two transports into one decode queue and keeps the cursor's latest
// state and image. Each transport checks its picture, reads the real size from key frames and
// adopts a changed size by flushing the queue before adding the new picture. TCP pictures bring
// their own header, while RTP pictures get one made from the receiver's stored size and a local
// counter. Cursor payloads may come before the receiver runs; they are then cached, and can be
// replayed to the window later.
constexpr std::size_t kMaxRtpAccessUnitBytes = 16'777'216;
constexpr std::uint32_t kLogEvery = 60;

// Both sides must be even as well as valid, since 4:2:0 video stores colour at half size in each
// direction. 1366x768 can pass, 1365x768 cannot.
bool IsUsablePictureSize(std::uint32_t width, std::uint32_t height) {
    return IsValidResolution(width, height) && width % 2 == 0 && height % 2 == 0;
}

std::string SizeText(std::uint32_t width, std::uint32_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

}  // namespace

void ShareScreenManager::Impl::OnRtpVideoFrame(ShareScreenCodec codec, const std::vector<std::uint8_t>& accessUnit) {
    if (!receiving.load()) return;
    if (codec != ShareScreenCodec::H264 && codec != ShareScreenCodec::H265) return;
    const std::size_t size = accessUnit.size();
    // The limit itself is allowed: 16,777,216 bytes pass and one more is dropped.
    if (size == 0 || size > kMaxRtpAccessUnitBytes) return;

    const TimePoint now = Now();
    receiverMediaTransport.store(1);
    lastRtpVideoMs.store(MillisecondsSinceEpoch(now));
    // RTP brings no size beside the picture, so the stored one is assumed until a key frame says
    // otherwise.
    std::uint32_t width = receiverWidth.load();
    std::uint32_t height = receiverHeight.load();
    ReceivedPicture picture = InspectPicture(codec, accessUnit.data(), size);
    const bool keyFrame = picture.randomAccess;

    // Logs the first three pictures, numbers 0 to 2, and each key frame after them.
    if (rtpAccessUnitSequence.load() < 3 || keyFrame) {
        const std::string codecText = codec == ShareScreenCodec::H265 ? "h265" : "h264";
        LogSharePacketLine("RTP video classification",
                           std::string("[Receive][UDP] RTP video classification codec=") +
                               ShareScreenCodecName(codec) + " keyFrame=" + YesNo(keyFrame) +
                               " bytes=" + std::to_string(size) +
                               " nalTypes=" + VideoBackend::videoNegotiation::describeNalUnits(accessUnit, codecText));
        if (codec == ShareScreenCodec::H265 && !keyFrame) {
            // The parse is run only for the text of its exception. Its result is not used, and the
            // caught error does not keep the picture from being queued.
            try {
                VideoBackend::videoNegotiation::parseAccessUnitIrap(accessUnit, codecText);
            } catch (const std::exception& error) {
                LogSharePacketLine("RTP video inspection", std::string("RTP video inspection detail=") + error.what());
            }
        }
    }

    std::uint32_t readWidth = 0;
    std::uint32_t readHeight = 0;
    // Evaluated from left to right, so only key frames are searched for a size. If none can be
    // read, or it is not usable, the stored size stays in force.
    if (keyFrame && ReadPictureSize(codec, picture, accessUnit.data(), size, readWidth, readHeight) &&
        IsUsablePictureSize(readWidth, readHeight)) {
        // exchange stores the new value and returns the old one in a single step, which gives the
        // comparison below its previous size.
        const std::uint32_t oldWidth = receiverWidth.exchange(readWidth);
        const std::uint32_t oldHeight = receiverHeight.exchange(readHeight);
        width = readWidth;
        height = readHeight;
        if (oldWidth != width || oldHeight != height) {
            // Pictures still waiting belong to the old size. The flush must come before
            // EnqueueDecode below, or it would throw away the very key frame that brought the new
            // size.
            FlushDecodeQueueForNewSize();
            LogSharePacketLine("RTP picture size applied", "receiver I-frame SPS size applied announced=" +
                                                               SizeText(oldWidth, oldHeight) +
                                                               " actual=" + SizeText(width, height) +
                                                               " waitingForKeyFrame=YES");
        }
    }

    const std::uint32_t sequence = rtpAccessUnitSequence.fetch_add(1);
    const MediaFrameHeader header = MakeMediaFrameHeader(codec, sequence, width, height, size, keyFrame);
    RecordStage(EngineStage::Receive, now, size, -1.0, "transport=RTC/SRTP");
    NoteIncomingActivity();
    EnqueueDecode(header, accessUnit.data(), size, now, std::move(picture));
}

// Works in three stages: refuse what the session does not expect, correct the header from the
// stream, then compare the size with the stored one. A picture is queued only after passing all of
// them.
void ShareScreenManager::Impl::HandleTcpVideoFrame(const std::vector<std::uint8_t>& payload) {
    const TimePoint now = Now();
    if (!receiving.load()) return;
    if (receiverRtpRequired.load()) {
        // exchange returns the former value, so the line is logged once until HandleStartClient
        // clears the flag for the next receiver.
        if (!receiverTcpVideoIgnored.exchange(true)) Log("TCP video ignored: negotiated transport is RTP V2");
        return;
    }
    MediaFrameHeader header;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    if (!ParseMediaFrame(payload, header, data, size)) {
        LogSharePacketLine("TCP frame malformed",
                           "TCP media frame ignored: malformed payload bytes=" + std::to_string(payload.size()));
        return;
    }
    // Noted before the codec check, so a well-formed picture with the wrong codec still counts as
    // TCP video traffic.
    lastTcpVideoMs.store(MillisecondsSinceEpoch(now));
    receiverMediaTransport.store(2);
    if (header.codec != receiverCodec.load()) {
        LogSharePacketLine("TCP frame codec", "TCP video ignored: codec differs from StartClient");
        return;
    }
    const auto codec = static_cast<ShareScreenCodec>(header.codec);
    ReceivedPicture picture = InspectPicture(codec, data, size);
    const bool keyFrame = IsKeyFramePicture(header, picture, data, size);
    std::uint32_t readWidth = 0;
    std::uint32_t readHeight = 0;
    if (keyFrame && ReadPictureSize(codec, picture, data, size, readWidth, readHeight) &&
        IsUsablePictureSize(readWidth, readHeight)) {
        if (readWidth != header.width || readHeight != header.height) {
            LogSharePacketLine("TCP frame size override", "TCP I-frame SPS size overrides frame header header=" +
                                                              SizeText(header.width, header.height) +
                                                              " sps=" + SizeText(readWidth, readHeight));
        }
        // The size in the stream wins over the header. With 1920x1088 in the header and 1920x1080
        // in the SPS, the header is rewritten to 1080, and the checks below and the decoder work
        // with that.
        header.width = readWidth;
        header.height = readHeight;
    }

    const std::uint32_t expectedWidth = receiverWidth.load();
    const std::uint32_t expectedHeight = receiverHeight.load();
    // Three ways from here. The expected size passes; a different size on a dependent picture, or
    // an unusable one, is dropped; a usable new size on a key frame becomes the expected size. If
    // 1280x720 is expected, a dependent 1920x1080 picture is dropped while a key frame of that
    // size is adopted.
    if (header.width == expectedWidth && header.height == expectedHeight) {
        unexpectedSizeCount.store(0);
    } else if (!keyFrame || !IsUsablePictureSize(header.width, header.height)) {
        const std::uint64_t count = unexpectedSizeCount.fetch_add(1) + 1;
        if (count == 1 || count % kLogEvery == 0) {
            LogSharePacketLine("TCP frame size unexpected",
                               "TCP media frame ignored: resolution=" + SizeText(header.width, header.height) +
                                   " expected=" + SizeText(expectedWidth, expectedHeight) +
                                   " keyFrame=" + YesNo(keyFrame) + " count=" + std::to_string(count));
        }
        // A dependent picture cannot start a new size, so a key frame is asked for, which the last
        // branch can then adopt.
        RequestKeyFrame("unexpected-frame-size");
        return;
    } else {
        receiverWidth.store(header.width);
        receiverHeight.store(header.height);
        // Comes before EnqueueDecode, so this key frame is the first picture in the emptied queue.
        FlushDecodeQueueForNewSize();
        unexpectedSizeCount.store(0);
        LogSharePacketLine("TCP picture size applied",
                           "receiver TCP I-frame size applied previous=" + SizeText(expectedWidth, expectedHeight) +
                               " actual=" + SizeText(header.width, header.height) + " waitingForKeyFrame=YES");
    }
    // Still needed after the branches above: a size equal to the expected one has not been checked
    // for even sides, and HandleStartClient asks only for a valid resolution.
    if (!IsUsablePictureSize(header.width, header.height)) {
        LogSharePacketLine("TCP frame size invalid",
                           "TCP media frame ignored: invalid resolution=" + SizeText(header.width, header.height));
        return;
    }
    RecordStage(EngineStage::Receive, now, payload.size(), -1.0,
                "transport=TCP sequence=" + std::to_string(header.sequence));
    NoteIncomingActivity();
    EnqueueDecode(header, data, size, now, std::move(picture));
}

// Tries the payload as a state first and as an image second; what fits neither is logged and
// dropped. The newest of each kind is cached whether or not a window is there to show it.
void ShareScreenManager::Impl::HandleCursorPayload(const std::vector<std::uint8_t>& payload, CursorPath path) {
    // Covers a running receiver, a start still being waited for, and a negotiation in which this
    // side is the receiver. Outside these, a payload is taken only if the receiver has been armed.
    const bool inShare = receiving.load() || IsRemoteSenderStartPending() ||
                         (negotiator->IsActive() && !negotiator->IsSenderActive());
    if (!inShare && !incomingStreamArmed.load()) return;
    // Outside a share the lines go through armedCursorLines, which may hold a line back.
    const auto log = [&](std::string_view kind, const std::string& text) {
        if (inShare) {
            LogSharePacketLine(kind, text);
        } else if (const auto line = armedCursorLines.Pass(kind, text)) {
            Log(*line);
        }
    };

    ShareScreenCursorState state;
    ShareScreenCursorImage image;
    if (ParseCursorState(payload, state)) {
        // Both the number and the path it came by decide whether a state is taken. One that is
        // refused touches neither the cache nor the window.
        if (cursorSequenceMarks.Offer(state.sequence, path) != CursorMarkOutcome::Take) return;
        NoteIncomingActivity();
        bool changed = false;
        bool receivingNow = false;
        {
            // ReplayCursorToRenderWindow takes the same lock, so it sees a whole state, either the
            // former or this one. Reading receiving here ties the choice between caching only and
            // showing to the moment of the cache write.
            std::lock_guard lock(cursorMutex);
            // Only the first state and a change of visibility are logged; plain movement would
            // fill the log.
            changed = !hasCursorState || lastCursorState.visible != state.visible;
            lastCursorState = state;
            hasCursorState = true;
            receivingNow = receiving.load();
        }
        if (receivingNow) renderWindow->SetCursorState(state);
        if (changed) {
            log("cursor state", "cursor state received sequence=" + std::to_string(state.sequence) +
                                    " visible=" + YesNo(state.visible) + " position=" + FormatFixed(state.x, 4) +
                                    "," + FormatFixed(state.y, 4) + " cached=" + YesNo(!receivingNow));
        }
    } else if (ParseCursorImage(payload, image)) {
        if (cursorRevisionMarks.Offer(image.revision, path) != CursorMarkOutcome::Take) return;
        NoteIncomingActivity();
        bool receivingNow = false;
        {
            std::lock_guard lock(cursorMutex);
            // Copied, not moved, because the log line and the window below still need the image.
            lastCursorImage = image;
            hasCursorImage = true;
            receivingNow = receiving.load();
        }
        log("cursor image", "cursor image received revision=" + std::to_string(image.revision) +
                                " points=" + FormatFixed(image.logicalWidth, 1) + "x" +
                                FormatFixed(image.logicalHeight, 1) +
                                " pixels=" + SizeText(image.pixelWidth, image.pixelHeight) +
                                " pngBytes=" + std::to_string(image.png.size()) + " transport=TCP-Media/RTC");
        if (receivingNow) renderWindow->SetCursorImage(std::move(image));
    } else {
        log("cursor payload invalid", "cursor payload ignored: invalid bytes=" + std::to_string(payload.size()));
    }
}

void ShareScreenManager::Impl::ArmReceiver() {
    // A machine that is sending, or negotiating to send, is not armed, so stray cursor payloads
    // are not cached there.
    if (sending.load() || negotiator->IsSenderActive()) return;
    incomingStreamArmed.store(true);
}

// The marks are cleared together with the cache, so numbers from an earlier session are not held
// against the next one, which may count from the beginning again.
void ShareScreenManager::Impl::ResetCursorCache() {
    std::lock_guard lock(cursorMutex);
    cursorSequenceMarks.Reset();
    cursorRevisionMarks.Reset();
    lastCursorState = ShareScreenCursorState{};
    lastCursorImage = ShareScreenCursorImage{};
    hasCursorState = false;
    hasCursorImage = false;
}

// Gives the window what arrived before it was ready. The image goes first, so a visible cursor
// already has its shape when its state is applied; a kind that never arrived is skipped.
void ShareScreenManager::Impl::ReplayCursorToRenderWindow() {
    std::lock_guard lock(cursorMutex);
    if (hasCursorImage) renderWindow->SetCursorImage(lastCursorImage);
    if (hasCursorState) renderWindow->SetCursorState(lastCursorState);
}

}  // namespace ShareScreen
