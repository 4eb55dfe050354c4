/*
 * Stops the engine's two roles, sender and receiver. Both stops hold the recursive lifecycleMutex
 * and clear their role's flag by exchange. A repeated call therefore stops the components again
 * but announces nothing twice.
 */
#include "ShareScreen/ShareScreenManagerImpl.h"

namespace ShareScreen {

void ShareScreenManager::Impl::StopSender(bool keepNegotiation) {
    std::lock_guard lifecycle(lifecycleMutex);
    if (!keepNegotiation) {
        negotiator->Reset();
        controlHandshake = nullptr;
    }
    senderMediaTransport.store(0, std::memory_order_release);
    const bool wasSending = sending.exchange(false);
    if (wasSending) StopHeartbeat();
    // Stopped from the source onward: capture, then the pipeline, then the encoder that they feed.
    capture->Stop();
    StopSenderPipeline();
    encoderSession->Stop();
    if (virtualDisplay) virtualDisplay->Detach();
    if (!wasSending) return;
    // Both roles share rtpTransport, so stopping an idle sender returns before this and leaves a
    // receiver's transport open.
    rtpTransport.Close();
    // Taken out before it is cleared, so StopClient still names the share that ended.
    const std::uint32_t requestId = activeRequestId.exchange(0);
    Log("StopSender requestId=" + std::to_string(requestId));
    SendCommand(ScreenCommandKind::StopClient, 0, 0, 0, 0, requestId);
    NotifyServiceState();
}

// The encode and send threads arrive with the sender pipeline.
void ShareScreenManager::Impl::StopSenderPipeline() { pipelineStop.store(true); }

void ShareScreenManager::Impl::StopReceiver(bool keepNegotiation) {
    Log(std::string("StopReceiver enter receiving=") + YesNo(receiving.load()));
    std::lock_guard lifecycle(lifecycleMutex);
    if (!keepNegotiation) negotiator->Reset();
    clockOffsetValid.store(false);
    const bool wasReceiving = receiving.exchange(false);
    incomingStreamArmed.store(false);
    receiverMediaTransport.store(0);
    receiverRtpRequired.store(false);
    receiverTcpVideoIgnored.store(false);
    if (wasReceiving) {
        StopHeartbeat();
        rtpTransport.Close();
    }
    {
        std::lock_guard lock(receiverStopMutex);
        // QueueReceiverStop keeps the first reason, so one left here would block those of the next
        // run.
        queuedReceiverStopReason.clear();
    }
    renderWindow->Stop();
    lastKeyFrameBytes.store(0);
    decoderSession->Stop();
    // Other states stay as they are; only a Started remote sender goes back to Idle.
    if (remoteSenderStartState.load() == RemoteSenderStartState::Started) {
        peerRequestId.store(0);
        SetRemoteSenderStartState(RemoteSenderStartState::Idle);
    }
    if (wasReceiving) NotifyServiceState();
    Log(std::string("StopReceiver completed wasReceiving=") + YesNo(wasReceiving));
}

}  // namespace ShareScreen
