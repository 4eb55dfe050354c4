// Part of the engine: stopping the receiver.
#include "ShareScreenManagerImpl.h"

namespace ShareScreen {

void ShareScreenManager::Impl::StopReceiver(bool keepNegotiation) {
    Log(std::string("StopReceiver enter receiving=") + YesNo(receiving.load()));
    std::lock_guard lifecycle(lifecycleMutex);
    // The negotiator is one for both roles: a reset here also ends a sender negotiation that this
    // PC's own start runs (a Stop Client from its peer does that), and with it the start.
    const bool senderNegotiationReset = !keepNegotiation && negotiator->IsSenderActive();
    if (!keepNegotiation) negotiator->Reset();
    clockOffsetValid.store(false);
    const bool wasReceiving = receiving.exchange(false);
    {
        std::lock_guard lock(trialPictureMutex);
        trialPicture.reset();
    }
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
        queuedReceiverStopReason.clear();
    }
    renderWindow->Stop();
    StopDecodeWorker();
    // A picture decoded after the window stopped marks it closed; that belonged to this
    // receiver and must not stop the next share at the monitor's next pass.
    receiverWindowClosed.store(false);
    lastKeyFrameBytes.store(0);
    decoderSession->Stop();
    ResetDecodeRecovery();
    ResetKeyFrameThrottle();
    ResetCursorCache();
    if (remoteSenderStartState.load() == RemoteSenderStartState::Started) {
        peerRequestId.store(0);
        SetRemoteSenderStartState(RemoteSenderStartState::Idle);
    }
    const bool startEnded = senderNegotiationReset && EndLocalSenderStart(LocalSenderStartEnd::Ended);
    if (startEnded) Log("local sender start ended: its negotiation was reset");
    if (wasReceiving || startEnded) NotifyServiceState();
    Log(std::string("StopReceiver completed wasReceiving=") + YesNo(wasReceiving));
}

}  // namespace ShareScreen
