// DTLS-SRTP over one ICE component: the handshake, then SRTP media and DTLS application data.
#include "DtlsSrtpTransport.h"

#include "DatagramDemux.h"
#include "Rtc/Media/Rtcp.h"

#include <stdexcept>

namespace rtc {

namespace {
// Sequence numbers read from one NACK packet; its entries may name far more.
constexpr std::size_t kMaxNackedPerPacket = 1024;
}  // namespace

// Datagrams and application data go from the DTLS endpoint straight to the owner's callbacks.
// State changes pass through onDtlsState first, so that the keys are installed before Connected is
// reported. The lambda holds this, which the deleted copy operations keep valid.
DtlsSrtpTransport::DtlsSrtpTransport(DtlsTransport::Settings settings, Callbacks callbacks,
                                     RetransmissionBuffer::Limits retransmission)
    : mCallbacks(std::move(callbacks)), mSent(retransmission)
{
    if (settings.srtpProfiles.empty()) {
        throw std::runtime_error("DTLS-SRTP needs at least one SRTP profile");
    }
    DtlsTransport::Callbacks dtlsCallbacks;
    dtlsCallbacks.sendDatagram = mCallbacks.sendDatagram;
    dtlsCallbacks.applicationData = mCallbacks.applicationData;
    dtlsCallbacks.stateChanged = [this](State state) { onDtlsState(state); };
    mDtls = std::make_unique<DtlsTransport>(std::move(settings), std::move(dtlsCallbacks));
}

// Runs as a callback of mDtls, which holds no lock at that point, so it may call takeSrtpKeys and
// close on it. mMutex is released before the owner's callback, which may therefore call state() or
// sendRtp().
void DtlsSrtpTransport::onDtlsState(State state)
{
    if (state == State::Connected && !installKeys()) {
        {
            std::lock_guard lock(mMutex);
            mState = State::Failed;
        }
        if (mCallbacks.stateChanged) {
            mCallbacks.stateChanged(State::Failed);
        }
        mDtls->close();  // its Closed is not reported: Failed is final
        return;
    }
    {
        std::lock_guard lock(mMutex);
        // Failed and Closed are final, and a repeated state is not reported twice. This check also
        // swallows the Closed that mDtls->close() raises above.
        if (mState == State::Failed || mState == State::Closed || mState == state) {
            return;
        }
        mState = state;
    }
    if (mCallbacks.stateChanged) {
        mCallbacks.stateChanged(state);
    }
}

bool DtlsSrtpTransport::installKeys()
{
    // Taking the keys empties them in the DTLS endpoint, so this can succeed only once per
    // handshake.
    std::optional<SrtpKeys> keys = mDtls->takeSrtpKeys();
    if (!keys) {
        return false;
    }
    std::shared_ptr<SrtpSession> session;
    try {
        session = std::make_shared<SrtpSession>(keys->profile, keys->local, keys->remote);
    } catch (const std::exception&) {
        return false;
    }
    // The sessions hold their own copies now.
    keys->local.wipe();
    keys->remote.wipe();
    std::lock_guard lock(mMutex);
    mSrtp = std::move(session);
    return true;
}

std::shared_ptr<SrtpSession> DtlsSrtpTransport::session() const
{
    std::lock_guard lock(mMutex);
    // The session exists slightly before mState becomes Connected and remains after Closed, so the
    // state decides whether media may use it. The returned shared_ptr keeps it alive once the lock
    // is released.
    return mState == State::Connected ? mSrtp : nullptr;
}

void DtlsSrtpTransport::handleDatagram(std::span<const std::byte> datagram)
{
    switch (ClassifyDatagram(datagram)) {
    case DatagramKind::Dtls: mDtls->handleDatagram(datagram); break;
    case DatagramKind::Rtp: receiveMedia(datagram, false); break;
    case DatagramKind::Rtcp: receiveMedia(datagram, true); break;
    case DatagramKind::Stun:
    case DatagramKind::Unknown: mDroppedUnknown.fetch_add(1, std::memory_order_relaxed); break;
    }
}

void DtlsSrtpTransport::receiveMedia(std::span<const std::byte> datagram, bool rtcp)
{
    const std::shared_ptr<SrtpSession> srtp = session();
    if (!srtp) {
        mDroppedBeforeKeys.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Unprotecting rewrites the packet in place, and the caller's span is read-only, hence the
    // copy.
    std::vector<std::byte> packet(datagram.begin(), datagram.end());
    if (!(rtcp ? srtp->unprotectRtcp(packet) : srtp->unprotectRtp(packet))) {
        return;  // counted by the session
    }
    // NACKs are answered before delivery because the packet is moved into the callback below.
    if (rtcp) {
        answerNacks(packet);
    }
    const auto& deliver = rtcp ? mCallbacks.rtcpReceived : mCallbacks.rtpReceived;
    if (deliver) {
        deliver(std::move(packet));
    }
}

bool DtlsSrtpTransport::sendRtp(std::vector<std::byte> packet)
{
    return protectAndSend(std::move(packet), false);
}

bool DtlsSrtpTransport::sendRtcp(std::vector<std::byte> packet)
{
    return protectAndSend(std::move(packet), true);
}

// Works on the already unprotected compound packet; parts that are not a NACK are skipped. What
// mSent returns is already protected, so it goes out without passing through the SRTP session
// again.
void DtlsSrtpTransport::answerNacks(const std::vector<std::byte>& rtcp)
{
    for (const auto& view : rtcp::SplitCompound(rtcp.data(), rtcp.size())) {
        const auto nack = rtcp::ParseNack(view, kMaxNackedPerPacket);
        if (!nack) {
            continue;
        }
        for (const auto& datagram :
             mSent.take(nack->mediaSsrc, nack->sequences, RetransmissionBuffer::Clock::now())) {
            mRetransmitted.fetch_add(1, std::memory_order_relaxed);
            if (mCallbacks.sendDatagram) {
                mCallbacks.sendDatagram(*datagram);
            }
        }
    }
}

bool DtlsSrtpTransport::protectAndSend(std::vector<std::byte> packet, bool rtcp)
{
    const std::shared_ptr<SrtpSession> srtp = session();
    if (!srtp || !(rtcp ? srtp->protectRtcp(packet) : srtp->protectRtp(packet))) {
        return false;
    }
    if (!rtcp) {
        // Stored after protection, so a resend repeats the bytes that were sent, and before the
        // move below empties the packet. RTCP is not kept.
        mSent.store(packet, RetransmissionBuffer::Clock::now());
    }
    if (mCallbacks.sendDatagram) {
        mCallbacks.sendDatagram(std::move(packet));
    }
    return true;
}

DtlsSrtpTransport::State DtlsSrtpTransport::state() const
{
    std::lock_guard lock(mMutex);
    return mState;
}

bool DtlsSrtpTransport::hasSrtpKeys() const
{
    std::lock_guard lock(mMutex);
    return mSrtp != nullptr;
}

DtlsSrtpTransport::Counters DtlsSrtpTransport::counters() const
{
    // The three atomics are read one after another, so under traffic the result is not a single
    // snapshot. The SRTP counters stay at zero until a session is installed.
    Counters counters;
    counters.droppedBeforeKeys = mDroppedBeforeKeys.load();
    counters.droppedUnknown = mDroppedUnknown.load();
    counters.retransmitted = mRetransmitted.load();
    std::lock_guard lock(mMutex);
    if (mSrtp) {
        counters.srtp = mSrtp->counters();
    }
    return counters;
}

}  // namespace rtc
