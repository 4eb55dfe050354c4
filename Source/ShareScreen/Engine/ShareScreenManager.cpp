// The engine's public face, forwarding to its implementation.
#include "ShareScreen/ShareScreenManager.h"

#include "ShareScreenManagerImpl.h"

namespace ShareScreen {

// Exposes the engine to the rest of the program while keeping its state in Impl, held by a
// unique_ptr. Calls pass straight through and moved-in callbacks are moved on, so the rules on
// locks and order live in Impl. A few methods skip Impl's functions and touch its atomics,
// transport, negotiator or stop source directly. Answers such as IsSending are snapshots that
// another thread may outdate at once.
ShareScreenManager::ShareScreenManager() : ShareScreenManager(ShareScreenManagerOptions{}) {}
// Impl's constructor starts the probe and monitor threads, so background work is already under way
// when this returns.
ShareScreenManager::ShareScreenManager(ShareScreenManagerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}
// Defaulted here and not in a header because unique_ptr needs the complete Impl to delete it.
// Impl's destructor joins its monitor thread, so this call can block.
ShareScreenManager::~ShareScreenManager() = default;

void ShareScreenManager::SetControlSender(PacketSender sender) { impl_->SetControlSender(std::move(sender)); }
void ShareScreenManager::SetMediaSender(PacketSender sender) { impl_->SetMediaSender(std::move(sender)); }
void ShareScreenManager::SetCursorSender(PacketSender sender) { impl_->SetCursorSender(std::move(sender)); }
void ShareScreenManager::SetMediaConnectionReady(bool ready) {
    // The release store makes everything the caller wrote before it visible to a thread that reads
    // the flag as true with acquire order.
    impl_->mediaConnectionReady.store(ready, std::memory_order_release);
}
void ShareScreenManager::SetRtcAddresses(std::string localAddress, std::string remoteAddress) {
    impl_->SetRtcAddresses(std::move(localAddress), std::move(remoteAddress));
}
void ShareScreenManager::SetNetworkAdapterKind(std::wstring kind, bool mediaConnection) {
    impl_->SetNetworkAdapterKind(std::move(kind), mediaConnection);
}
bool ShareScreenManager::IsRtpTransportConnected() { return impl_->rtpTransport.IsConnected(); }
bool ShareScreenManager::IsTcpMediaSelected() { return impl_->senderMediaTransport.load() == 2; }
void ShareScreenManager::SetServiceStateHandler(std::function<void(bool)> handler) {
    impl_->SetServiceStateHandler(std::move(handler));
}
void ShareScreenManager::SetRemoteSenderStartStateHandler(std::function<void(RemoteSenderStartState)> handler) {
    impl_->SetRemoteSenderStartStateHandler(std::move(handler));
}
void ShareScreenManager::SetRequestedSenderStartedHandler(std::function<void()> handler) {
    impl_->SetRequestedSenderStartedHandler(std::move(handler));
}
void ShareScreenManager::SetLocalSenderStartEndedHandler(std::function<void(LocalSenderStartEnd)> handler) {
    impl_->SetLocalSenderStartEndedHandler(std::move(handler));
}
// Extend and Mirror share one start path and differ only in the operation passed to it. The
// handshake is handed over as a callback and is not run at this level.
bool ShareScreenManager::StartExtendSender(const ShareScreenConfig& config, std::function<bool()> controlHandshake) {
    return impl_->StartLocalSender(config, VideoNegotiationOperation::Extend, std::move(controlHandshake));
}
bool ShareScreenManager::StartMirrorSender(const ShareScreenConfig& config, std::function<bool()> controlHandshake) {
    return impl_->StartLocalSender(config, VideoNegotiationOperation::Mirror, std::move(controlHandshake));
}
// Only asks: it returns without waiting for the thread. The request can't be taken back, since a
// stop source has no reset, so probes don't resume in this engine.
void ShareScreenManager::StopCapabilityProbes() { impl_->capabilityProbeStop.request_stop(); }
void ShareScreenManager::StopSender() { impl_->StopSender(false); }
bool ShareScreenManager::IsSending() { return impl_->sending.load(std::memory_order_acquire); }
bool ShareScreenManager::IsRemoteSenderStartPending() { return impl_->IsRemoteSenderStartPending(); }
bool ShareScreenManager::RequestRemoteSenderStart(const ShareScreenConfig& config, std::uint16_t cursorUdpPort) {
    return impl_->RequestRemoteSenderStart(config, cursorUdpPort);
}
bool ShareScreenManager::RequestRemoteSenderStop() { return impl_->RequestRemoteSenderStop(); }
// The lock is taken here, around Impl's method of the same name, so the cancel can't interleave
// with other work done under lifecycleMutex. A thread already holding that mutex must not come in
// through this entry.
void ShareScreenManager::CancelRemoteSenderStart() {
    std::lock_guard lifecycle(impl_->lifecycleMutex);
    impl_->CancelRemoteSenderStart();
}
void ShareScreenManager::FailRemoteSenderStart() { impl_->FailRemoteSenderStart(); }
VideoInfoStatus ShareScreenManager::GetVideoInfoStatus() { return impl_->GetVideoInfoStatus(); }
void ShareScreenManager::SetShowVideoInfo(bool show) { impl_->SetShowVideoInfo(show); }
void ShareScreenManager::SetPerformancePriority(bool enabled) { impl_->SetPerformancePriority(enabled); }
bool ShareScreenManager::IsNegotiationActive() { return impl_->negotiator->IsActive(); }
bool ShareScreenManager::HandlePacket(std::uint32_t type, const std::vector<std::uint8_t>& payload,
                                      StartServerConsent consent) {
    return impl_->HandlePacket(type, payload, consent);
}
// Cursor data can also arrive over the RTP transport, which feeds the same handler with
// CursorPath::Connection. The tag tells the two routes apart.
void ShareScreenManager::HandleCursorDatagram(const std::vector<std::uint8_t>& payload) {
    impl_->HandleCursorPayload(payload, Impl::CursorPath::Datagram);
}
bool ShareScreenManager::IsReceiving() { return impl_->receiving.load(std::memory_order_acquire); }
void ShareScreenManager::ArmReceiver() { impl_->ArmReceiver(); }
void ShareScreenManager::StopReceiver() { impl_->StopReceiver(false); }
void ShareScreenManager::QueueReceiverStop(const std::string& reason) { impl_->QueueReceiverStop(reason); }
void ShareScreenManager::StartHeartbeat(bool isSender) { impl_->StartHeartbeat(isSender); }
void ShareScreenManager::StopHeartbeat() { impl_->StopHeartbeat(); }
void ShareScreenManager::SetDisconnectHandler(std::function<void()> handler) {
    impl_->SetDisconnectHandler(std::move(handler));
}
void ShareScreenManager::SetExtendDisplayLostHandler(std::function<void()> handler) {
    impl_->SetExtendDisplayLostHandler(std::move(handler));
}

}  // namespace ShareScreen
