// The RTP V2 transport's public face: start, stop, send and the state names.
#include "RtpV2Transport.h"

#include <utility>

#include "Protocol/Wire/MediaFrameHeader.h"
#include "Protocol/Wire/WireMessage.h"
#include "RtpV2TransportImpl.h"

namespace ShareScreen {

namespace {

// The session reads codec and payload only; the header merely needs a non-zero size.
constexpr std::uint32_t kPlaceholderWidth = 2;
constexpr std::uint32_t kPlaceholderHeight = 2;

}  // namespace

// Returns string literals, so the pointer stays valid for the whole run and can go straight into a
// log call.
const char* RtpV2TransportStateName(RtpV2TransportState state) {
    switch (state) {
    case RtpV2TransportState::Idle: return "Idle";
    case RtpV2TransportState::Connecting: return "Connecting";
    case RtpV2TransportState::Connected: return "Connected";
    case RtpV2TransportState::Failed: return "Failed";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "Unknown";
}

RtpV2Transport::RtpV2Transport() : RtpV2Transport(MakeShareScreenRtpSessionFactory()) {}

// The worker starts here and not in the Impl constructor because StartWorker calls
// shared_from_this, which throws until make_shared has handed out the owning pointer.
RtpV2Transport::RtpV2Transport(RtpV2SessionFactory factory) : impl_(std::make_shared<Impl>(std::move(factory))) {
    impl_->StartWorker();
}

// Dropping impl_ alone would not end the worker, since the thread holds its own strong reference
// to the Impl. Stop is what lets both go.
RtpV2Transport::~RtpV2Transport() { Stop(); }

void RtpV2Transport::SetSignalSender(SignalSender sender) { impl_->SetSignalSender(std::move(sender)); }
void RtpV2Transport::SetVideoFrameHandler(VideoFrameHandler handler) { impl_->SetVideoFrameHandler(std::move(handler)); }
void RtpV2Transport::SetWireMessageHandler(WireMessageHandler handler) {
    impl_->SetWireMessageHandler(std::move(handler));
}
void RtpV2Transport::SetKeyFrameRequestHandler(KeyFrameRequestHandler handler) {
    impl_->SetKeyFrameRequestHandler(std::move(handler));
}

void RtpV2Transport::SetRemoteAddress(const std::string& address) { impl_->SetRemoteAddress(address); }

bool RtpV2Transport::StartSender(ShareScreenCodec codec, std::uint32_t, std::uint32_t, std::uint32_t,
                                 const std::string& localAddress, const std::string& profile,
                                 const std::string& chroma, std::uint32_t bitDepth) {
    // Checked before Configure, which resets the transport before it looks at its settings. A bad
    // codec therefore leaves a running exchange untouched, while settings that Configure refuses
    // have already ended it.
    if (!IsValidShareScreenCodec(codec)) return false;
    return impl_->Configure(RtpV2Role::Sender, localAddress, codec, profile, chroma, bitDepth).has_value();
}

bool RtpV2Transport::StartReceiver(std::uint32_t, const std::string& localAddress, ShareScreenCodec codec,
                                   const std::string& profile, const std::string& chroma, std::uint32_t bitDepth) {
    if (!IsValidShareScreenCodec(codec)) return false;
    const auto generation = impl_->Configure(RtpV2Role::Receiver, localAddress, codec, profile, chroma, bitDepth);
    if (!generation) return false;
    // The id is 0 and the SDP empty because no session exists yet: Configure has just reset the
    // session id. If the send fails, this method returns false without undoing Configure.
    return impl_->SendSignal(*generation, RtpV2SignalType::Capability, 0, std::string());
}

bool RtpV2Transport::HandleSignal(const ShareScreenRtpSignal& signal) { return impl_->HandleSignal(signal); }

bool RtpV2Transport::SendVideoFrame(ShareScreenCodec codec, std::vector<std::uint8_t> accessUnit,
                                    std::uint32_t sequence) {
    // The returned shared pointer keeps the session object alive through the send, even if another
    // thread resets the transport meanwhile. The call itself runs outside the state lock.
    const auto session = impl_->CurrentSession();
    if (!session) return false;
    const auto header =
        MakeMediaFrameHeader(codec, sequence, kPlaceholderWidth, kPlaceholderHeight, accessUnit.size(), false);
    const auto framed = SerializeMediaFrame(header, accessUnit);
    // An empty result from the serializer counts as failure, and nothing reaches the session.
    return !framed.empty() && session->SendVideo(framed);
}

bool RtpV2Transport::SendCursorState(const std::vector<std::uint8_t>& payload) {
    const auto session = impl_->CurrentSession();
    // Cursor states and cursor images travel under the same message type. Only the last argument
    // differs: a state may be dropped, an image may not.
    return session && session->SendWireMessage(Share::kWireMessageMouseCursor, payload, true);
}

bool RtpV2Transport::SendCursorImage(const std::vector<std::uint8_t>& payload) {
    const auto session = impl_->CurrentSession();
    return session && session->SendWireMessage(Share::kWireMessageMouseCursor, payload, false);
}

bool RtpV2Transport::RequestKeyFrame() {
    const auto session = impl_->CurrentSession();
    if (!session) return false;
    // The session gives no result here, so true means that the request was handed over, not that a
    // key frame will follow.
    session->RequestKeyFrame();
    return true;
}

void RtpV2Transport::ReportFailure() { impl_->ReportFailure(); }

RtpV2TransportState RtpV2Transport::State() const { return impl_->State(); }

bool RtpV2Transport::IsConnected() const { return State() == RtpV2TransportState::Connected; }

bool RtpV2Transport::ClosedByPeer() const {
    // The flag counts only together with Failed. Both values are atomics, so a polling caller does
    // not wait for the state lock.
    return State() == RtpV2TransportState::Failed && impl_->ClosedByPeer();
}

// Leaves the worker and the handlers in place, so a new start can follow. After Stop it cannot.
void RtpV2Transport::Close() { impl_->Reset(); }

void RtpV2Transport::Stop() { impl_->Stop(); }

}  // namespace ShareScreen
