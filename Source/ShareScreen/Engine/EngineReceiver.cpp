// Part of the engine: the receiver's start, decode queue and decode worker.
#include <string>

#include "JoinOrDetach.h"
#include "ShareScreen/Codec/Parsing/PictureInspection.h"
#include "ShareScreenManagerImpl.h"

namespace ShareScreen {

// Can be called again during a running share: the counter resets, cursor replay, heartbeat and
// service notification happen just when receiving turns from false to true, while the status text,
// renderer device and worker start are repeated on each call. False means that the window did not
// open or that it offers no GPU device.
bool ShareScreenManager::Impl::StartReceiver(std::uint32_t width, std::uint32_t height) {
    width = ResolveWidth(width);
    height = ResolveHeight(height);
    if (!renderWindow->IsOpen()) {
        Log("StartReceiver opening render window resolution=" + std::to_string(width) + "x" + std::to_string(height));
        renderWindow->Start(width, height, L"Pondrell Screen");
        if (!renderWindow->IsOpen()) {
            Log("StartReceiver failed: render window did not open");
            return false;
        }
    }
    renderWindow->SetStatusText(L"Waiting for video...");
    // The exchange sets the flag and tells in one step whether this call began the share. It has
    // to be true before pictures arrive, because EnqueueDecode discards them while it is false.
    const bool wasReceiving = receiving.exchange(true);
    incomingStreamArmed.store(false);
    if (!wasReceiving) {
        receiverMediaTransport.store(0);
        lastKeyFrameBytes.store(0);
        ResetStageStatistics();
        ResetKeyFrameThrottle();
        ReplayCursorToRenderWindow();
    }
    // The decoder works on the render window's own GPU device, so the window must be open before
    // this point and the device must be handed over before the worker starts.
    std::shared_ptr<IGpuVideoDevice> device = renderWindow->GpuDevice();
    if (!device) {
        Log("StartReceiver failed: shared GPU device unavailable");
        return false;
    }
    decoderSession->SetRendererDevice(std::move(device));
    StartDecodeWorker();
    if (!wasReceiving) {
        StartHeartbeat(false);
        Log("StartReceiver started decodeQueue=bounded-keyframe-aware capacity=" +
            std::to_string(kDecodeQueueCapacity));
        NotifyServiceState();
    }
    return true;
}

// A worker that is still joinable is kept together with its queue, so a repeated StartReceiver
// loses no waiting pictures. Otherwise queue, admission policy, drop count, recovery state and
// trial picture are cleared before the new thread can see them.
void ShareScreenManager::Impl::StartDecodeWorker() {
    std::lock_guard worker(decodeWorkerMutex);
    if (decodeThread.joinable()) return;
    {
        std::lock_guard lock(decodeQueueMutex);
        decodeQueue.clear();
        admissionPolicy.Reset();
        decodeDroppedTotal = 0;
    }
    ResetDecodeRecovery();
    {
        std::lock_guard lock(trialPictureMutex);
        trialPicture.reset();
    }
    // StopDecodeWorker leaves this flag true, and the loop tests it first: a thread launched
    // before it is cleared could end at once.
    decodeWorkerStop.store(false);
    // Started for the share whose lines this thread writes now: the worker's are the share's too.
    decodeThread = std::thread([this, lines = Logging::LineScope::Current()] {
        const Logging::LineScope scope(lines);
        DecodeWorkerLoop();
    });
    Log("decode worker started policy=bounded-keyframe-aware capacity=" + std::to_string(kDecodeQueueCapacity) +
        " keyFrameCapacity=" + std::to_string(kDecodeQueueKeyFrameCapacity) +
        " keyFrameGraceMs=" + std::to_string(kDecodeQueueKeyFrameGrace.count()) +
        " maxQueuedBytes=" + std::to_string(kDecodeQueueMaxBytes));
}

// Takes the thread object out under decodeWorkerMutex and waits for it after the mutex is
// released. A second or concurrent call finds nothing joinable and returns. Queued pictures are
// discarded; one that the worker has already taken is still passed to DecodeFrame or finished
// there.
void ShareScreenManager::Impl::StopDecodeWorker() {
    std::thread worker;
    {
        std::lock_guard workerLock(decodeWorkerMutex);
        if (decodeThread.joinable()) {
            // The flag goes up before the queue is emptied. EnqueueDecode tests it under
            // decodeQueueMutex, so no picture can slip in behind the clear, and the worker cannot
            // miss the wake-up that follows.
            decodeWorkerStop.store(true);
            {
                std::lock_guard lock(decodeQueueMutex);
                decodeQueue.clear();
                admissionPolicy.Reset();
            }
            worker = std::move(decodeThread);
        }
    }
    decodeQueueCv.notify_all();
    if (!worker.joinable()) return;
    JoinOrDetach(worker);
    Log("decode worker stopped");
}

// Takes pictures oldest first, one at a time. The queue lock is dropped before DecodeFrame, so a
// slow decode does not hold up EnqueueDecode.
void ShareScreenManager::Impl::DecodeWorkerLoop() {
    Log("decode worker thread started");
    while (!decodeWorkerStop.load()) {
        DecodeQueueEntry picture;
        {
            std::unique_lock lock(decodeQueueMutex);
            decodeQueueCv.wait(lock, [this] { return decodeWorkerStop.load() || !decodeQueue.empty(); });
            // The wait also ends for a stop, when the queue may be empty: front() must not be
            // reached then, and a stop takes precedence over pictures still queued.
            if (decodeWorkerStop.load()) break;
            picture = std::move(decodeQueue.front());
            decodeQueue.pop_front();
        }
        DecodeFrame(std::move(picture));
    }
    Log("decode worker thread stopped");
}

// Queue and admission policy are reset under one lock so that the policy never judges by pictures
// that are gone. The worker keeps running, and the discarded pictures are not added to
// decodeDroppedTotal.
void ShareScreenManager::Impl::FlushDecodeQueueForNewSize() {
    std::lock_guard lock(decodeQueueMutex);
    decodeQueue.clear();
    admissionPolicy.Reset();
}

// Copies the picture before taking the lock, so the caller keeps its buffer and the worker is not
// held up by the copy. The admission policy then decides under the lock whether the queue is
// dropped and whether the newcomer enters; the figures are copied out, and logging and the key
// frame request follow once the lock is released.
void ShareScreenManager::Impl::EnqueueDecode(const MediaFrameHeader& header, const std::uint8_t* data,
                                             std::size_t size, TimePoint receivedAt, ReceivedPicture picture) {
    DecodeQueueEntry entry;
    entry.header = header;
    entry.payload.assign(data, data + size);
    // This and the key frame test read from picture, so both must come before it is moved into
    // entry.inspected.
    entry.parameterSets = picture.parameterSets;
    entry.receivedAt = receivedAt;
    entry.keyFrame = IsKeyFramePicture(header, picture, data, size);
    entry.inspected = std::move(picture);
    // Kept apart because entry may be moved into the queue, while the flag is still needed for the
    // decision and the log.
    const bool keyFrame = entry.keyFrame;

    std::uint64_t droppedStaleFrames = 0;
    std::uint64_t droppedStaleBytes = 0;
    std::uint32_t firstDroppedSequence = 0;
    std::uint32_t lastDroppedSequence = 0;
    bool droppedIncoming = false;
    bool waitingForKeyFrame = false;
    std::uint64_t queueDepth = 0;
    std::uint64_t queueLimit = 0;
    std::uint64_t droppedTotal = 0;
    {
        std::lock_guard lock(decodeQueueMutex);
        // Tested under the queue lock, so that a picture racing with StopDecodeWorker is either
        // cleared with the queue or refused here.
        if (!receiving.load() || decodeWorkerStop.load()) return;
        if (keyFrame) lastKeyFrameBytes.store(size);
        std::uint64_t queuedBytes = 0;
        for (const DecodeQueueEntry& queued : decodeQueue) queuedBytes += queued.payload.size();
        const AdmissionDecision decision =
            admissionPolicy.Decide(keyFrame, size, decodeQueue.size(), queuedBytes, Now());
        // With sequences 10, 11 and 12 queued at 40000 bytes each, a drop records 3 frames, first
        // 10, last 12 and 120000 bytes, and raises the total by 3. If the newcomer is accepted,
        // the depth is then 1.
        if (decision.dropQueued && !decodeQueue.empty()) {
            // Counted here rather than in a helper so the figures stay under this lock.
            droppedStaleFrames = decodeQueue.size();
            firstDroppedSequence = decodeQueue.front().header.sequence;
            lastDroppedSequence = decodeQueue.back().header.sequence;
            droppedStaleBytes = queuedBytes;
            decodeDroppedTotal += droppedStaleFrames;
            decodeQueue.clear();
        }
        if (decision.accept) {
            decodeQueue.push_back(std::move(entry));
        } else {
            droppedIncoming = true;
            decodeDroppedTotal += 1;
        }
        waitingForKeyFrame = decision.requestKeyFrame;
        queueDepth = decodeQueue.size();
        queueLimit = decision.queueLimit;
        droppedTotal = decodeDroppedTotal;
    }
    if (droppedStaleFrames > 0 || droppedIncoming) {
        std::string detail = "incomingSequence=" + std::to_string(header.sequence) +
                             " incomingKeyFrame=" + YesNo(keyFrame) + " droppedIncoming=" + YesNo(droppedIncoming) +
                             " waitingForKeyFrame=" + YesNo(waitingForKeyFrame) +
                             " queueDepth=" + std::to_string(queueDepth) +
                             " queueCapacity=" + std::to_string(queueLimit) +
                             " totalDropped=" + std::to_string(droppedTotal);
        if (droppedStaleFrames > 0) {
            detail += " droppedStaleFrames=" + std::to_string(droppedStaleFrames) +
                      " firstDroppedSequence=" + std::to_string(firstDroppedSequence) +
                      " lastDroppedSequence=" + std::to_string(lastDroppedSequence) +
                      " droppedStaleBytes=" + std::to_string(droppedStaleBytes);
        }
        // When the newcomer is refused, its size is the one recorded, even if queued pictures went
        // too; their bytes then appear in the detail text alone.
        RecordStage(EngineStage::DecodeDrop, receivedAt, droppedIncoming ? size : droppedStaleBytes, -1.0, detail);
        // Keeps the log short: a line at a total of 1 and at multiples of 60, while the stage
        // record above is made for each call that drops something.
        if (droppedTotal == 1 || droppedTotal % 60 == 0) {
            Log("decode queue dropped frame incomingSequence=" + std::to_string(header.sequence) +
                " droppedIncoming=" + YesNo(droppedIncoming) +
                " droppedStaleFrames=" + std::to_string(droppedStaleFrames) +
                " waitingForKeyFrame=" + YesNo(waitingForKeyFrame) + " queueDepth=" + std::to_string(queueDepth) +
                " totalDropped=" + std::to_string(droppedTotal));
        }
    }
    if (waitingForKeyFrame) RequestKeyFrame("decode-queue-wait-keyframe");
    if (!droppedIncoming) decodeQueueCv.notify_one();
}

}  // namespace ShareScreen
