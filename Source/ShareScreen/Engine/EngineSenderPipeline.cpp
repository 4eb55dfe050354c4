// Part of the engine: the sender's pipeline from a captured picture to the sent access unit.
#include <algorithm>

#include "Network/Packet/PacketHeader.h"
#include "Protocol/Wire/CursorMessages.h"
#include "Protocol/Timing/FrameMarker.h"
#include "Protocol/Wire/MediaFrameHeader.h"
#include "ShareScreen/Picture/BgraToNv12.h"
#include "JoinOrDetach.h"
#include "ShareScreenManagerImpl.h"

namespace ShareScreen {

namespace {
// Packet senders take the type as a plain 32-bit number, so the enum values are converted once
// here.
constexpr auto kImageFramePacket = static_cast<std::uint32_t>(Network::PacketType::ImageFrame);
constexpr auto kMouseCursorPacket = static_cast<std::uint32_t>(Network::PacketType::MouseCursor);
// Counts failures in a row: EncodeFrame logs numbers 1, 60, 120 and so on, and a successful encode
// starts the count again.
constexpr std::uint32_t kFailureLogInterval = 60;
// Counts in frame sequence numbers, so SendEncodedFrame logs frames 0, 60, 120 and so on, and
// failed sends at any number.
constexpr std::uint32_t kSentLogInterval = 60;

double MillisecondsBetween(EngineClock::TimePoint from, EngineClock::TimePoint to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

std::string SizeText(std::int64_t width, std::int64_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

// The transport is stored as an integer in an atomic, so the enum is cast for the comparison. In
// SendEncodedFrame a value that matches neither helper leaves the frame unsent.
bool UsesRtp(std::uint32_t transport) { return transport == static_cast<std::uint32_t>(MediaTransportDecision::RtpV2); }
bool UsesTcp(std::uint32_t transport) { return transport == static_cast<std::uint32_t>(MediaTransportDecision::Tcp); }
}  // namespace

// The calling thread does the conversion to NV12 and queues the result; the encode worker and then
// the send worker take it from there. The time t0 travels with the picture as its capture time, so
// the queue time reported by EncodeFrame includes the conversion.
void ShareScreenManager::Impl::OnCapturedFrame(CapturedFrame frame) {
    // Capture already runs while StartSender is still preparing, and the transport can still be
    // undecided once sending is set. Both gates come before the conversion, so a picture that
    // could not be sent costs no work.
    if (!sending.load(std::memory_order_acquire) || senderMediaTransport.load(std::memory_order_acquire) == 0) return;
    const bool onGpu = frame.gpuFrame != nullptr;
    if ((!onGpu && frame.bgra.empty()) || frame.width <= 0 || frame.height <= 0) return;
    const std::string size = SizeText(frame.width, frame.height);
    const TimePoint t0 = Now();
    // A GPU picture has no bytes to count here, so its size is computed at four bytes a pixel:
    // 1920x1080 gives 8294400. The sides are widened to 64 bits before they are multiplied, which
    // keeps the product from overflowing an int.
    const std::uint64_t capturedBytes =
        onGpu ? static_cast<std::uint64_t>(frame.width) * static_cast<std::uint64_t>(frame.height) * 4 : frame.bgra.size();
    // No work has been timed at this point, so -1 stands in the place of a duration.
    RecordStage(EngineStage::Capture, t0, capturedBytes, -1,
                "resolution=" + size + " storage=" + (onGpu ? "GPU" : "CPU") + " bytes=" + std::to_string(capturedBytes));

    Nv12Frame converted;
    const TimePoint t1 = Now();
    bool ok = false;
    // The video backend takes pictures from either storage, so it is asked first. Only without it
    // does the place of the pixels decide between the GPU and the CPU converter.
    if (encoderSession->UsesVideoBackend()) {
        ok = encoderSession->ConvertCapturedFrame(frame, converted);
    } else if (onGpu) {
        ok = ConvertOnGpu(frame, converted);
    } else {
        const std::size_t rowBytes = static_cast<std::size_t>(frame.width) * 4;
        // The converter reads width x height x 4 bytes: a short buffer is refused, not overread.
        ok = frame.bgra.size() >= rowBytes * static_cast<std::size_t>(frame.height) &&
             ConvertBgraToNv12(frame.bgra.data(), frame.width, frame.height, static_cast<int>(rowBytes), converted);
    }
    const TimePoint t2 = Now();
    if (!ok) {
        Log("capture frame dropped: BGRA to NV12 conversion failed resolution=" + size);
        return;
    }
    const bool resultOnGpu = converted.gpuFrame != nullptr;
    // NV12 holds one byte of luma a pixel and half as much chroma, hence the factor 3/2: 3110400
    // bytes for 1920x1080.
    const std::uint64_t convertedBytes =
        resultOnGpu ? static_cast<std::uint64_t>(frame.width) * static_cast<std::uint64_t>(frame.height) * 3 / 2
                    : converted.bytes.size();
    // For a result on the GPU the measured time covers just the calls made on the CPU, which the
    // label cpu-submit tells apart from a full conversion on the CPU.
    RecordStage(EngineStage::CaptureNv12, t2, convertedBytes, MillisecondsBetween(t1, t2),
                "resolution=" + size + " stride=" + std::to_string(converted.stride) +
                    " storage=" + (resultOnGpu ? "GPU" : "CPU") +
                    " timing=" + (resultOnGpu ? "cpu-submit" : "cpu-convert") +
                    " bytes=" + std::to_string(convertedBytes));
    EnqueueEncode(std::move(converted), t0);
}

bool ShareScreenManager::Impl::ConvertOnGpu(const CapturedFrame& frame, Nv12Frame& out) {
    // The converter is created at the first GPU picture and kept for later ones, so a share that
    // never brings one does not pay for it.
    if (!gpuConverter) gpuConverter = CreateGpuBgraToNv12();
    if (!gpuConverter->Convert(frame.gpuFrame, frame.width, frame.height, out.gpuFrame)) {
        Log("GPU BGRA to NV12 failed: " + gpuConverter->LastError());
        return false;
    }
    // The converter fills in only the GPU picture; the sizes are set here because EncodeFrame
    // falls back on them when the encoder reports none.
    out.width = frame.width;
    out.height = frame.height;
    out.stride = frame.width;
    return true;
}

// Takes ownership of the picture and never waits for the encoder. When encoding is slower than
// capture, the queue gives up its oldest pictures, which bounds both the delay and the memory
// held.
void ShareScreenManager::Impl::EnqueueEncode(Nv12Frame frame, TimePoint capturedAt) {
    if (!sending.load(std::memory_order_acquire)) return;
    std::uint64_t drops = 0;
    std::uint64_t droppedBytes = 0;
    std::string firstDropped;
    std::size_t depth = 0;
    std::uint64_t total = 0;
    {
        std::lock_guard lock(encodeQueueMutex);
        // The flag is read under the queue lock because StopSenderPipeline sets it first and
        // clears the queue under this lock afterwards. A picture is thus either added in time to
        // be cleared or refused here; none is left behind for the next run.
        if (pipelineStop.load(std::memory_order_acquire)) return;
        encodeQueue.push_back({std::move(frame), capturedAt});
        // Pictures here are not encoded yet, so no other frame depends on them and one can go
        // without harming the stream. The newest picture was appended first and survives as long
        // as the capacity is at least one.
        while (encodeQueue.size() > kEncodeQueueCapacity) {
            const Nv12Frame& oldest = encodeQueue.front().frame;
            if (drops == 0) firstDropped = SizeText(oldest.width, oldest.height);
            ++drops;
            // Pictures on the GPU count as zero bytes, so droppedBytes covers CPU memory only.
            droppedBytes += oldest.gpuFrame ? 0 : oldest.bytes.size();
            ++encodeDroppedTotal;
            encodeQueue.pop_front();
        }
        depth = encodeQueue.size();
        total = encodeDroppedTotal;
    }
    // The totals were copied under the lock so that the text can be built and logged after its
    // release, without holding up the encode worker.
    if (drops != 0) {
        Log("encode queue stale frame dropped count=" + std::to_string(drops) +
            " droppedBytes=" + std::to_string(droppedBytes) + " firstDroppedResolution=" + firstDropped +
            " queueDepth=" + std::to_string(depth) + " queueCapacity=" + std::to_string(kEncodeQueueCapacity) +
            " totalDropped=" + std::to_string(total));
    }
    encodeQueueCv.notify_one();
}

// Runs on the encode worker and turns one picture into one packet for the send queue. The entry is
// taken by value, so the picture stays alive until the encoder call has returned.
void ShareScreenManager::Impl::EncodeFrame(QueuedNv12Frame entry) {
    if (!sending.load(std::memory_order_acquire)) return;
    const TimePoint t0 = Now();
    const double queueMs = MillisecondsBetween(entry.capturedAt, t0);
    const Nv12Frame& picture = entry.frame;
    H264EncodedFrame encoded;
    const bool ok =
        picture.gpuFrame
            ? encoderSession->EncodeGpuFrame(picture.gpuFrame, encoded)
            : encoderSession->EncodeNv12(picture.bytes, static_cast<std::uint32_t>(picture.width),
                                         static_cast<std::uint32_t>(picture.height),
                                         static_cast<std::uint32_t>(picture.stride), encoded);
    const TimePoint t1 = Now();
    if (!ok) {
        // Failures are counted in a row and logged sparsely, because a broken encoder would
        // otherwise write a line for each picture. The picture is lost, but the worker goes on
        // with the next.
        const std::uint32_t count = encodeFailureCount.fetch_add(1) + 1;
        if (count == 1 || count % kFailureLogInterval == 0) {
            Log("frame encode failed count=" + std::to_string(count) + " error=\"" + encoderSession->LastError() + "\"");
        }
        return;
    }
    encodeFailureCount.store(0);
    // The number is taken only after a successful encode, so failed pictures leave no gap in the
    // sequence.
    const std::uint32_t sequence = nextFrameSequence.fetch_add(1);
    // The marker carries the capture time and goes into the encoded data itself. It must be
    // inserted before the size is read below, so that encodedBytes matches what is queued.
    if (showVideoInfoActive.load()) {
        InsertFrameMarker(static_cast<ShareScreenCodec>(senderCodec.load()), MicrosecondsSinceEpoch(entry.capturedAt),
                          encoded.data);
    }
    // The encoder's own size wins when it reports one, since it describes the stream; otherwise
    // the size of the input picture is used.
    const auto width = static_cast<std::uint32_t>(encoded.width > 0 ? encoded.width : picture.width);
    const auto height = static_cast<std::uint32_t>(encoded.height > 0 ? encoded.height : picture.height);
    const std::uint64_t encodedBytes = encoded.data.size();
    RecordStage(EngineStage::Encode, t1, encodedBytes, MillisecondsBetween(t0, t1),
                "lastSequence=" + std::to_string(sequence) + " keyFrame=" + YesNo(encoded.keyFrame) +
                    " iFrame=" + YesNo(encoded.keyFrame) + " resolution=" + SizeText(width, height) +
                    " h264Bytes=" + std::to_string(encodedBytes) + " queueMs=" + FormatFixed(queueMs, 2));
    // The last two fields, keyFrame and iFrame, get the same value. EnqueueSend decides by iFrame,
    // while keyFrame goes into the TCP media header.
    EnqueueSend({std::move(encoded.data), t1, sequence, width, height, encodedBytes, encoded.keyFrame,
                 encoded.keyFrame});
}

// Unlike raw pictures, encoded frames build on earlier ones, so single frames can't be taken out
// of this queue. It is emptied as a whole, and sending resumes only at a key frame.
void ShareScreenManager::Impl::EnqueueSend(EncodedFramePacket packet) {
    if (!sending.load(std::memory_order_acquire)) return;
    std::uint64_t clearedFrames = 0;
    std::uint64_t clearedBytes = 0;
    std::size_t depth = 0;
    std::uint64_t total = 0;
    const std::uint32_t sequence = packet.sequence;
    {
        std::lock_guard lock(sendQueueMutex);
        if (pipelineStop.load(std::memory_order_acquire)) return;
        const auto isKey = [](const EncodedFramePacket& queued) { return queued.iFrame; };
        // A new key frame makes the backlog pointless if an older key frame is still waiting in
        // it. With queued frames 10 (key), 11 and 12 and a new key frame 13, the first three are
        // cleared and the receiver restarts at 13. With no key frame queued, the waiting frames
        // stay and go out first.
        if (packet.iFrame && std::any_of(sendQueue.begin(), sendQueue.end(), isKey)) {
            for (const EncodedFramePacket& queued : sendQueue) clearedBytes += queued.data.size();
            clearedFrames = sendQueue.size();
            sendClearedTotal += clearedFrames;
            sendQueue.clear();
        }
        // The queue is full, so the sender is behind. Once it is emptied, later delta frames would
        // refer to frames the receiver never gets; hence the wait for a key frame and the request
        // for one.
        if (sendQueue.size() >= kSendQueueLimit) {
            sendQueue.clear();
            sendWaitingForKeyFrame = true;
            encoderSession->RequestKeyFrame();
        }
        // While waiting, delta frames are discarded without a wake-up of the worker. A key frame
        // ends the wait, even when it is the very packet that found the queue full.
        if (sendWaitingForKeyFrame && !packet.iFrame) return;
        if (packet.iFrame) sendWaitingForKeyFrame = false;
        sendQueue.push_back(std::move(packet));
        depth = sendQueue.size();
        total = sendClearedTotal;
    }
    if (clearedFrames != 0) {
        Log("send queue cleared before I-frame clearedFrames=" + std::to_string(clearedFrames) +
            " clearedBytes=" + std::to_string(clearedBytes) + " incomingSequence=" + std::to_string(sequence) +
            " queueDepth=" + std::to_string(depth) + " totalCleared=" + std::to_string(total));
    }
    sendQueueCv.notify_one();
}

// Runs on the send worker. The transport is read once, so that the choice of path and the log text
// agree even if the decision changes during the send.
void ShareScreenManager::Impl::SendEncodedFrame(const EncodedFramePacket& packet) {
    if (!sending.load(std::memory_order_acquire)) return;
    const std::uint32_t transport = senderMediaTransport.load(std::memory_order_acquire);
    if (transport == 0) return;
    const TimePoint t0 = Now();
    const double queueMs = MillisecondsBetween(packet.encodedAt, t0);
    const std::uint64_t packetBytes = packet.data.size();
    const auto codec = static_cast<ShareScreenCodec>(senderCodec.load());
    bool sent = false;
    if (UsesRtp(transport)) {
        sent = rtpTransport.SendVideoFrame(codec, packet.data, packet.sequence);
    } else if (UsesTcp(transport)) {
        const MediaFrameHeader header =
            MakeMediaFrameHeader(codec, packet.sequence, packet.width, packet.height, packet.data.size(), packet.keyFrame);
        const PacketSender sender = CopyMediaSender();
        // An empty sender counts as a failed send, just like one that returns false.
        sent = sender && sender(kImageFramePacket, SerializeMediaFrame(header, packet.data));
    }
    const TimePoint t1 = Now();
    RecordStage(EngineStage::Send, t1, packetBytes, MillisecondsBetween(t0, t1),
                "lastSequence=" + std::to_string(packet.sequence) + " result=" + YesNo(sent) +
                    " packetBytes=" + std::to_string(packetBytes) + " queueMs=" + FormatFixed(queueMs, 2));
    if (packet.sequence % kSentLogInterval == 0 || !sent) {
        Log(std::string("frame sent result=") + YesNo(sent) + " sequence=" + std::to_string(packet.sequence) +
            " codec=" + ShareScreenCodecName(codec) + " keyFrame=" + YesNo(packet.keyFrame) +
            " iFrame=" + YesNo(packet.iFrame) + " resolution=" + SizeText(packet.width, packet.height) +
            " h264Bytes=" + std::to_string(packet.encodedBytes) + " packetBytes=" + std::to_string(packetBytes) +
            " transport=" + (UsesRtp(transport) ? "RTP/SRTP V2" : "TCP fallback"));
    }
    // The receiver now misses a frame that later ones may refer to. A key frame lets it recover.
    if (!sent) encoderSession->RequestKeyFrame();
}

// One picture is moved out under the lock and encoded after its release, so capture can go on
// queueing during a slow encode.
void ShareScreenManager::Impl::EncodeWorkerLoop() {
    Log("encode worker thread started");
    while (!pipelineStop.load(std::memory_order_acquire)) {
        QueuedNv12Frame entry;
        {
            std::unique_lock lock(encodeQueueMutex);
            encodeQueueCv.wait(lock, [this] {
                return pipelineStop.load(std::memory_order_acquire) || !encodeQueue.empty();
            });
            // The wait also ends for a stop. The flag is tested before the queue is touched,
            // because StopSenderPipeline may have emptied it and front() on an empty queue is
            // undefined.
            if (pipelineStop.load(std::memory_order_acquire)) break;
            entry = std::move(encodeQueue.front());
            encodeQueue.pop_front();
        }
        EncodeFrame(std::move(entry));
    }
    Log("encode worker thread stopped");
}

// Works like EncodeWorkerLoop on the send queue. A single thread sends, so frames leave in queue
// order.
void ShareScreenManager::Impl::SendWorkerLoop() {
    Log("send worker thread started");
    while (!pipelineStop.load(std::memory_order_acquire)) {
        EncodedFramePacket packet;
        {
            std::unique_lock lock(sendQueueMutex);
            sendQueueCv.wait(lock, [this] { return pipelineStop.load(std::memory_order_acquire) || !sendQueue.empty(); });
            if (pipelineStop.load(std::memory_order_acquire)) break;
            packet = std::move(sendQueue.front());
            sendQueue.pop_front();
        }
        SendEncodedFrame(packet);
    }
    Log("send worker thread stopped");
}

// Any earlier run is ended first, because assigning to a std::thread that is still joinable
// terminates the program. The flag stays set until the queues and counters are reset, so nothing
// can be queued in between.
void ShareScreenManager::Impl::StartSenderPipeline() {
    StopSenderPipeline();
    {
        std::lock_guard lock(encodeQueueMutex);
        encodeQueue.clear();
        encodeDroppedTotal = 0;
    }
    {
        std::lock_guard lock(sendQueueMutex);
        sendQueue.clear();
        sendClearedTotal = 0;
        sendWaitingForKeyFrame = true;  // the stream starts at a key frame
    }
    std::lock_guard lock(pipelineMutex);
    // The flag must be lowered before the threads start; a worker that still saw it raised would
    // leave its loop at once.
    pipelineStop.store(false, std::memory_order_release);
    encodeThread = std::thread([this] { EncodeWorkerLoop(); });
    sendThread = std::thread([this] { SendWorkerLoop(); });
    Log("sender pipeline started capture=thread encode=thread send=thread encodeQueueCapacity=" +
        std::to_string(kEncodeQueueCapacity) + " sendIframeFlush=YES");
}

// Can be called with no pipeline running, as StartSenderPipeline does. Locks are taken in the
// order pipelineMutex, then a queue mutex.
void ShareScreenManager::Impl::StopSenderPipeline() {
    std::thread encode;
    std::thread send;
    {
        std::lock_guard lock(pipelineMutex);
        // The flag is raised before each queue mutex is taken. A worker that missed it has
        // released that mutex by going to sleep, so the notifications below reach it and no
        // wake-up is lost.
        pipelineStop.store(true, std::memory_order_release);
        {
            std::lock_guard queueLock(encodeQueueMutex);
            encodeQueue.clear();
        }
        {
            std::lock_guard queueLock(sendQueueMutex);
            sendQueue.clear();
        }
        // The threads are moved into locals so that the join happens without pipelineMutex. A
        // worker that itself calls this method needs that mutex, and joining it with the lock held
        // could deadlock.
        if (encodeThread.joinable()) encode = std::move(encodeThread);
        if (sendThread.joinable()) send = std::move(sendThread);
    }
    encodeQueueCv.notify_all();
    sendQueueCv.notify_all();
    const bool hadEncode = encode.joinable();
    const bool hadSend = send.joinable();
    // A worker that ends the pipeline from inside itself cannot join itself.
    JoinOrDetach(encode);
    JoinOrDetach(send);
    if (hadEncode || hadSend) {
        Log(std::string("sender pipeline stopped encodeThread=") + YesNo(hadEncode) + " sendThread=" + YesNo(hadSend));
    }
}

// Cursor images bypass both queues and go out on the caller's thread. Over TCP they share the
// media sender with the video frames, while SendCursorState uses a sender of its own.
bool ShareScreenManager::Impl::SendCursorImage(const ShareScreenCursorImage& image) {
    const std::vector<std::uint8_t> bytes = SerializeCursorImage(image);
    const std::uint32_t transport = senderMediaTransport.load(std::memory_order_acquire);
    if (!sending.load(std::memory_order_acquire) || bytes.empty() || transport == 0) return false;
    if (UsesRtp(transport)) return rtpTransport.SendCursorImage(bytes);
    const PacketSender sender = CopyMediaSender();
    return sender && sender(kMouseCursorPacket, bytes);
}

bool ShareScreenManager::Impl::SendCursorState(const ShareScreenCursorState& state) {
    const std::vector<std::uint8_t> bytes = SerializeCursorState(state);
    const std::uint32_t transport = senderMediaTransport.load(std::memory_order_acquire);
    if (!sending.load(std::memory_order_acquire) || bytes.empty() || transport == 0) return false;
    if (UsesRtp(transport)) return rtpTransport.SendCursorState(bytes);
    PacketSender sender;
    {
        // The sender is copied under the lock and called after its release, so a slow send does
        // not block other users of stateMutex.
        std::lock_guard lock(stateMutex);
        sender = cursorSender;
    }
    return sender && sender(kMouseCursorPacket, bytes);
}

}  // namespace ShareScreen
