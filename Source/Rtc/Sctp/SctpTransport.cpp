// One SCTP association over DTLS on usrsctp, carrying one data channel.
#include "SctpTransport.h"

#include <usrsctp.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace rtc {

namespace {

// RFC 8831 section 8: payload protocol identifiers.
constexpr std::uint32_t kPpidControl = 50;
constexpr std::uint32_t kPpidString = 51;
constexpr std::uint32_t kPpidBinary = 53;
constexpr std::uint32_t kPpidStringEmpty = 56;
constexpr std::uint32_t kPpidBinaryEmpty = 57;

// RFC 8831 section 6.2: enough streams for any channel id we accept.
constexpr std::uint16_t kStreams = 1024;
// Room for two maximum-size messages plus SCTP's own bookkeeping each way.
constexpr int kSocketBufferBytes = 2 * 1024 * 1024;
// Half the send buffer, 1048576 bytes, so that a message of the largest size still fits in the
// buffer as a whole.
constexpr std::size_t kLargestSend = kSocketBufferBytes / 2;

// Treats 0 as a peer without a limit of its own. A remote limit of 262144 is kept, while 0 or
// 4194304 both give 1048576.
std::size_t SendLimitFor(std::size_t remoteMaxMessageSize)
{
    return remoteMaxMessageSize == 0 ? kLargestSend : std::min(remoteMaxMessageSize, kLargestSend);
}

// Passes sizeof(T) as the option length, so the value must have exactly the type the option
// expects, such as int for the buffer sizes.
template <typename T>
void SetOption(struct socket* socket, int level, int name, const T& value, const char* what)
{
    if (usrsctp_setsockopt(socket, level, name, &value, sizeof(value)) != 0) {
        throw std::runtime_error(std::string("SCTP option ") + what + " failed: " +
                                 std::strerror(errno));
    }
}

// For AF_CONN the address is an opaque pointer rather than a network address. usrsctp hands it
// back to identify the transport, and the port goes in network byte order.
sockaddr_conn ConnAddress(void* address, std::uint16_t port)
{
    sockaddr_conn sconn{};
    sconn.sconn_family = AF_CONN;
    sconn.sconn_port = htons(port);
    sconn.sconn_addr = address;
    return sconn;
}

// A fixed path MTU with discovery off, for the association with the peer at `address`.
sctp_paddrparams PathParameters(void* address, const SctpTransport::Settings& settings)
{
    // usrsctp's AF_CONN packets run up to one SCTP common header (12 bytes) past the path
    // MTU it is given (measured with 0.9.5.0), so it gets that much less than our limit.
    constexpr std::uint32_t kConnAllowance = 12;
    sctp_paddrparams path{};
    const sockaddr_conn peer = ConnAddress(address, settings.port);
    std::memcpy(&path.spp_address, &peer, sizeof(peer));
    // This socket is one-to-one style, where the association id is ignored. That is why the same
    // parameters serve both before connecting and on the running association.
    path.spp_assoc_id = SCTP_FUTURE_ASSOC;
    // A limit of 1200 gives usrsctp 1188, and the 12-byte header brings the packet back to 1200.
    // The limit has to be larger than 12.
    path.spp_pathmtu = settings.pathMtu - kConnAllowance;
    path.spp_flags = SPP_PMTUD_DISABLE;
    return path;
}

}  // namespace

// Registers the object's address with usrsctp before the socket is bound to it, and hands out the
// transport not yet connected; start() begins the handshake. The output callback holds a weak
// pointer, because a strong one would keep the transport alive for as long as it is registered.
std::shared_ptr<SctpTransport> SctpTransport::Create(Settings settings, Output output)
{
    auto transport = std::make_shared<SctpTransport>(Passkey{}, settings, std::move(output));
    void* address = transport.get();
    std::weak_ptr<SctpTransport> weak = transport;
    usrsctp::RegisterAddress(address, weak, [weak](std::span<const std::byte> packet) {
        const auto self = weak.lock();
        return self && self->mOutput && self->mOutput(packet);
    });
    try {
        transport->configureSocket();
    } catch (...) {
        // Nobody will receive this transport, so its address must not stay registered after the
        // exception.
        usrsctp::DeregisterAddress(address);
        throw;
    }
    return transport;
}

void SctpTransport::setRemoteMaxMessageSize(std::size_t size)
{
    mSendLimit = SendLimitFor(size);
}

SctpTransport::SctpTransport(Passkey, Settings settings, Output output)
    : mSettings(settings),
      mSendLimit(SendLimitFor(settings.remoteMaxMessageSize)),
      mOutput(std::move(output))
{
}

SctpTransport::~SctpTransport()
{
    // The socket is null when usrsctp_socket failed in configureSocket, and then there is nothing
    // to close. By now the weak pointer in the output callback has expired, so packets produced by
    // the close are refused instead of reaching mOutput.
    if (mSocket != nullptr) {
        usrsctp_close(mSocket);
    }
    usrsctp::DeregisterAddress(this);
}

// Sets everything the association needs before start() connects, since the stream counts are
// announced in the first handshake packet. A failure throws, and Create drops the half-built
// transport, whose destructor closes the socket.
void SctpTransport::configureSocket()
{
    mSocket = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, &SctpTransport::OnReceive,
                             &SctpTransport::OnSendSpace, 0, this);
    if (mSocket == nullptr) {
        throw std::runtime_error(std::string("usrsctp_socket failed: ") + std::strerror(errno));
    }
    // Sends must not block, because trySendLocked runs with mSendMutex held. A full buffer shows
    // up as EWOULDBLOCK and the message is queued instead.
    if (usrsctp_set_non_blocking(mSocket, 1) != 0) {
        throw std::runtime_error("usrsctp_set_non_blocking failed");
    }
    // Closing aborts at once rather than lingering on a transport that is going away.
    const linger abortOnClose{1, 0};
    SetOption(mSocket, SOL_SOCKET, SO_LINGER, abortOnClose, "SO_LINGER");
    SetOption(mSocket, SOL_SOCKET, SO_SNDBUF, kSocketBufferBytes, "SO_SNDBUF");
    SetOption(mSocket, SOL_SOCKET, SO_RCVBUF, kSocketBufferBytes, "SO_RCVBUF");
    const int on = 1;
    SetOption(mSocket, IPPROTO_SCTP, SCTP_RECVRCVINFO, on, "SCTP_RECVRCVINFO");
    // Turns off the delay that gathers small messages into larger packets, so a short message
    // leaves without waiting for more data.
    SetOption(mSocket, IPPROTO_SCTP, SCTP_NODELAY, on, "SCTP_NODELAY");
    // Stream resets are how a data channel closes. Without this option the request made in
    // resetOutgoingStream would be refused.
    const sctp_assoc_value reset{SCTP_FUTURE_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
    SetOption(mSocket, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset, "SCTP_ENABLE_STREAM_RESET");
    // These are the events handleNotification acts on: association up or down, the peer's stream
    // reset, and the send buffer running dry.
    for (std::uint16_t type : {std::uint16_t{SCTP_ASSOC_CHANGE}, std::uint16_t{SCTP_STREAM_RESET_EVENT},
                               std::uint16_t{SCTP_SENDER_DRY_EVENT}}) {
        sctp_event event{};
        event.se_assoc_id = SCTP_FUTURE_ASSOC;
        event.se_type = type;
        event.se_on = 1;
        SetOption(mSocket, IPPROTO_SCTP, SCTP_EVENT, event, "SCTP_EVENT");
    }
    sctp_initmsg init{};
    // Ids 0 to 1023 are usable only if both sides open that many streams, as SCTP settles on the
    // smaller of one side's outgoing and the other's incoming count.
    init.sinit_num_ostreams = kStreams;
    init.sinit_max_instreams = kStreams;
    SetOption(mSocket, IPPROTO_SCTP, SCTP_INITMSG, init, "SCTP_INITMSG");
    const sctp_paddrparams path = PathParameters(this, mSettings);
    SetOption(mSocket, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, path, "SCTP_PEER_ADDR_PARAMS");
    sockaddr_conn local = ConnAddress(this, mSettings.port);
    if (usrsctp_bind(mSocket, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        throw std::runtime_error(std::string("usrsctp_bind failed: ") + std::strerror(errno));
    }
}

void SctpTransport::start()
{
    {
        std::lock_guard lock(mMutex);
        // A second start, or one after close, does nothing. The flag is set under the lock but
        // connecting happens outside it, because usrsctp may call back into this object and those
        // paths take mMutex.
        if (mStarted || mClosed) {
            return;
        }
        mStarted = true;
    }
    // The peer's AF_CONN address is this side's too: both ends of the lower layer are
    // reached through the same output.
    sockaddr_conn remote = ConnAddress(this, mSettings.port);
    // On a non-blocking socket EINPROGRESS is the normal result; success arrives later as
    // SCTP_COMM_UP. Any other error closes the channel at once, with no stream to reset.
    if (usrsctp_connect(mSocket, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0 &&
        errno != EINPROGRESS) {
        markClosedAndReport(false);
    }
}

void SctpTransport::handlePacket(std::span<const std::byte> packet)
{
    if (!packet.empty()) {
        // The pointer must be the one the socket was bound to, as usrsctp finds the endpoint by
        // it.
        usrsctp_conninput(this, packet.data(), packet.size(), 0);
    }
}

void SctpTransport::lowerLayerClosed()
{
    // No reset is requested, since there is no lower layer left to carry it.
    markClosedAndReport(false);
}

void SctpTransport::onOpen(std::function<void()> callback)
{
    std::lock_guard lock(mMutex);
    // Read once, when the association comes up, so it has to be set before then to be called.
    mOpenCallback = std::move(callback);
}

void SctpTransport::onClosed(std::function<void()> callback)
{
    std::lock_guard lock(mMutex);
    mClosedCallback = std::move(callback);
}

void SctpTransport::onMessage(std::function<void(binary)> binaryCallback,
                              std::function<void(std::string)> stringCallback)
{
    // Both callbacks change under one lock, so deliver() copies a matching pair.
    std::lock_guard lock(mMutex);
    mBinaryCallback = std::move(binaryCallback);
    mStringCallback = std::move(stringCallback);
}

bool SctpTransport::isOpen() const
{
    std::lock_guard lock(mMutex);
    return mOpen && !mClosed;
}

bool SctpTransport::isClosed() const
{
    std::lock_guard lock(mMutex);
    return mClosed;
}

std::size_t SctpTransport::pendingReceiveBytes() const
{
    std::lock_guard lock(mMutex);
    // Counts the bytes of a message whose last piece has not arrived; 0 between messages.
    return mReassembly.size();
}

// usrsctp hands over a malloc'd buffer (data or a notification) that we must free; a
// null buffer means the association is gone.
int SctpTransport::OnReceive(struct socket* /*socket*/, union sctp_sockstore /*address*/,
                             void* data, std::size_t length, struct sctp_rcvinfo info, int flags,
                             void* owner)
{
    // usrsctp can call on its own thread while the last outside reference goes away. The lock
    // yields null for a transport already gone, and otherwise keeps it alive until this function
    // returns.
    const std::shared_ptr<void> alive = usrsctp::LockOwner(owner);
    auto* self = static_cast<SctpTransport*>(alive.get());
    if (self != nullptr) {
        try {
            if (data == nullptr) {
                self->markClosedAndReport(false);
            } else if ((flags & MSG_NOTIFICATION) != 0) {
                self->handleNotification(data, length);
            } else {
                // usrsctp passes the payload identifier in network byte order, unlike the stream
                // id. MSG_EOR marks the last piece of a message.
                self->handleData(static_cast<const std::byte*>(data), length, info.rcv_sid,
                                 ntohl(info.rcv_ppid), (flags & MSG_EOR) != 0);
            }
        } catch (...) {
            // A user callback's exception must not unwind into usrsctp's C code.
        }
    }
    // Reached on every path, including a vanished owner or a thrown exception; otherwise the
    // buffer would leak.
    std::free(data);
    return 1;
}

int SctpTransport::OnSendSpace(struct socket* /*socket*/, std::uint32_t /*freeBytes*/, void* owner)
{
    const std::shared_ptr<void> alive = usrsctp::LockOwner(owner);
    if (auto* self = static_cast<SctpTransport*>(alive.get())) {
        try {
            // Room has appeared in the send buffer, so messages held back by an earlier WouldBlock
            // get another try.
            self->flushQueue();
        } catch (...) {
        }
    }
    return 0;
}

void SctpTransport::handleNotification(const void* data, std::size_t length)
{
    if (length < sizeof(sctp_notification::sn_header)) {
        return;
    }
    sctp_notification notification{};
    // Copied into a zeroed union because a notification may be shorter than the largest member,
    // and reading the buffer as the union would run past its end.
    std::memcpy(&notification, data, std::min(length, sizeof(notification)));
    if (notification.sn_header.sn_length > length) {
        return;
    }
    switch (notification.sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE:
        switch (notification.sn_assoc_change.sac_state) {
        case SCTP_COMM_UP: onCommunicationUp(); break;
        case SCTP_COMM_LOST:
        case SCTP_SHUTDOWN_COMP:
        case SCTP_CANT_STR_ASSOC: markClosedAndReport(false); break;
        default: break;
        }
        break;
    case SCTP_STREAM_RESET_EVENT: onStreamReset(data, length); break;
    case SCTP_SENDER_DRY_EVENT: flushQueue(); break;
    default: break;
    }
}

void SctpTransport::onCommunicationUp()
{
    // The endpoint default set before connecting does not reach the association usrsctp
    // makes, so the fixed path MTU is set again on the association itself.
    sctp_paddrparams path = PathParameters(this, mSettings);
    (void)usrsctp_setsockopt(mSocket, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &path, sizeof(path));

    std::function<void()> callback;
    {
        // The open flag makes a repeated event harmless, and a channel closed during the handshake
        // does not open afterwards.
        std::lock_guard lock(mMutex);
        if (mOpen || mClosed) {
            return;
        }
        mOpen = true;
        callback = mOpenCallback;
    }
    if (callback) {
        callback();
    }
    // send() refuses messages before mOpen is set, so the queue holds only what was sent since
    // then, for example by the open callback.
    flushQueue();
}

void SctpTransport::onStreamReset(const void* data, std::size_t length)
{
    sctp_stream_reset_event header{};
    if (length < sizeof(header)) {
        return;
    }
    std::memcpy(&header, data, sizeof(header));
    // Only a completed reset of the peer's outgoing direction counts. The event for our own reset
    // lacks the incoming flag, and a denied or failed one changed nothing.
    if ((header.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) == 0 ||
        (header.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) != 0) {
        return;
    }
    // Stream numbers of two bytes follow the header. An event of 16 bytes with a 12-byte header
    // lists (16 - 12) / 2 = 2 streams.
    const std::size_t listed =
        (std::min<std::size_t>(header.strreset_length, length) - sizeof(header)) / sizeof(std::uint16_t);
    bool ours = listed == 0;  // an empty list resets every stream
    const auto* list = static_cast<const std::byte*>(data) + sizeof(header);
    for (std::size_t i = 0; i < listed && !ours; ++i) {
        std::uint16_t stream = 0;
        std::memcpy(&stream, list + i * sizeof(stream), sizeof(stream));
        ours = stream == mSettings.stream;
    }
    if (ours) {
        // The peer closed its side; close ours too (RFC 8831 section 6.7).
        markClosedAndReport(true);
    }
}

// Collects the pieces of a message in mReassembly until the one marked as last, then delivers it
// outside the lock. A message over the local limit closes the channel instead of being delivered.
void SctpTransport::handleData(const std::byte* data, std::size_t length, std::uint16_t stream,
                               std::uint32_t ppid, bool endOfMessage)
{
    binary complete;
    bool cutOff = false;
    {
        std::lock_guard lock(mMutex);
        if (stream != mSettings.stream || mClosed) {
            return;
        }
        // The rest of an oversized message is skipped up to its last piece, so its tail is not
        // taken for the start of a new message.
        if (mDiscarding) {
            mDiscarding = !endOfMessage;
            return;
        }
        // mReassembly never exceeds the limit, so the subtraction cannot wrap. With a limit of 100
        // and 80 bytes held, a piece of 20 is accepted and one of 21 is cut off.
        if (length > mSettings.localMaxMessageSize - mReassembly.size()) {
            // Swapping with a temporary gives the memory back, which clear() would not do.
            binary().swap(mReassembly);
            mDiscarding = !endOfMessage;
            cutOff = true;
        } else {
            mReassembly.insert(mReassembly.end(), data, data + length);
            if (!endOfMessage) {
                return;
            }
            // Leaves mReassembly empty for the next message without copying this one.
            complete.swap(mReassembly);
        }
    }
    if (cutOff) {
        markClosedAndReport(true);
        return;
    }
    deliver(std::move(complete), ppid);
}

void SctpTransport::deliver(binary message, std::uint32_t ppid)
{
    std::function<void(binary)> binaryCallback;
    std::function<void(std::string)> stringCallback;
    {
        std::lock_guard lock(mMutex);
        // Checked again because the lock was released after reassembly and the channel may have
        // closed in between.
        if (mClosed) {
            return;
        }
        binaryCallback = mBinaryCallback;
        stringCallback = mStringCallback;
    }
    switch (ppid) {
    case kPpidBinary:
        if (binaryCallback) {
            binaryCallback(std::move(message));
        }
        break;
    case kPpidBinaryEmpty:
        if (binaryCallback) {
            // The sender had to put a placeholder byte on the wire, so the received content is
            // dropped and an empty message delivered.
            binaryCallback(binary{});
        }
        break;
    case kPpidString:
        if (stringCallback) {
            stringCallback(std::string(reinterpret_cast<const char*>(message.data()), message.size()));
        }
        break;
    case kPpidStringEmpty:
        if (stringCallback) {
            stringCallback(std::string{});
        }
        break;
    case kPpidControl:  // DCEP has no place on a negotiated channel
    default: break;
    }
}

bool SctpTransport::send(binary message)
{
    // Exactly the limit is allowed. Larger messages are refused before anything is queued, so they
    // leave the channel's state untouched.
    if (message.size() > mSendLimit) {
        throw std::runtime_error("Message size exceeds limit");
    }
    {
        std::lock_guard lock(mMutex);
        if (mClosed || !mOpen) {
            throw std::runtime_error("DataChannel is closed");
        }
    }
    std::lock_guard sendLock(mSendMutex);
    // With messages already waiting, a direct send would overtake them, so the new one joins the
    // end of the queue.
    if (mQueue.empty()) {
        switch (trySendLocked(message)) {
        case SendResult::Sent: return true;
        case SendResult::WouldBlock: break;
        case SendResult::Failed: throw std::runtime_error("DataChannel send failed");
        }
    }
    // Counts payload bytes in our queue only, not those usrsctp has accepted but not yet sent. An
    // empty message adds 0.
    mBufferedAmount += message.size();
    mQueue.push_back(std::move(message));
    return false;
}

// The caller must hold mSendMutex, which keeps messages from different threads in queue order.
// Sends binary messages and leaves the message itself intact, so that it can be queued and tried
// again.
SctpTransport::SendResult SctpTransport::trySendLocked(const binary& message)
{
    // RFC 8831 section 6.6: an empty message goes as one zero byte with its own PPID.
    static constexpr std::byte kEmpty{0};
    sctp_sndinfo info{};
    info.snd_sid = mSettings.stream;
    info.snd_ppid = htonl(message.empty() ? kPpidBinaryEmpty : kPpidBinary);
    const void* data = message.empty() ? static_cast<const void*>(&kEmpty) : message.data();
    const std::size_t length = message.empty() ? 1 : message.size();
    // Cleared so that the check below sees an error from this call rather than an older one.
    errno = 0;
    const ssize_t sent = usrsctp_sendv(mSocket, data, length, nullptr, 0, &info, sizeof(info),
                                       SCTP_SENDV_SNDINFO, 0);
    if (sent == static_cast<ssize_t>(length)) {
        return SendResult::Sent;
    }
    if (sent < 0 && (errno == EWOULDBLOCK || errno == EAGAIN)) {
        return SendResult::WouldBlock;
    }
    return SendResult::Failed;
}

void SctpTransport::flushQueue()
{
    // Lock order is mSendMutex, then mMutex, since isClosed() takes the latter inside the loop.
    // Code holding mMutex must not take mSendMutex, or the two could deadlock.
    std::lock_guard sendLock(mSendMutex);
    while (!mQueue.empty()) {
        if (isClosed()) {
            mQueue.clear();
            mBufferedAmount = 0;
            return;
        }
        const SendResult result = trySendLocked(mQueue.front());
        // The message stays at the front, to be tried again when usrsctp reports space or a dry
        // sender.
        if (result == SendResult::WouldBlock) {
            return;
        }
        // A failed message is gone as well: the association broke and the close follows.
        mBufferedAmount -= mQueue.front().size();
        mQueue.pop_front();
        if (result == SendResult::Failed) {
            mQueue.clear();
            mBufferedAmount = 0;
            return;
        }
    }
}

void SctpTransport::close()
{
    // Asks for a stream reset so that the peer learns of the close; on a channel that never opened
    // the reset is skipped.
    markClosedAndReport(true);
}

void SctpTransport::resetOutgoingStream()
{
    // sctp_reset_streams ends in a flexible list of stream numbers; ours has one entry.
    alignas(sctp_reset_streams) unsigned char buffer[sizeof(sctp_reset_streams) + sizeof(std::uint16_t)] = {};
    auto* request = reinterpret_cast<sctp_reset_streams*>(buffer);
    request->srs_assoc_id = SCTP_ALL_ASSOC;
    request->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    request->srs_number_streams = 1;
    request->srs_stream_list[0] = mSettings.stream;
    // Fails when the association is already gone; closed is reported either way.
    (void)usrsctp_setsockopt(mSocket, IPPROTO_SCTP, SCTP_RESET_STREAMS, buffer, sizeof(buffer));
}

// Every way of closing ends here: a local close, the peer's reset, a lost association, an
// oversized message or a failed connect. Later calls find mClosedReported set, so the callback
// runs at most once.
void SctpTransport::markClosedAndReport(bool resetStream)
{
    std::function<void()> callback;
    bool wasOpen = false;
    {
        std::lock_guard lock(mMutex);
        // True only for the first close of an open channel, so at most one stream reset is
        // requested.
        wasOpen = mOpen && !mClosed;
        mClosed = true;
        binary().swap(mReassembly);
        if (!mClosedReported) {
            mClosedReported = true;
            callback = mClosedCallback;
        }
    }
    {
        // Taken after mMutex is released, in keeping with the lock order in flushQueue. Messages
        // still queued are dropped, not sent.
        std::lock_guard sendLock(mSendMutex);
        mQueue.clear();
        mBufferedAmount = 0;
    }
    if (resetStream && wasOpen) {
        resetOutgoingStream();
    }
    // Runs last and without locks, so the callback sees a closed, emptied channel and may call
    // close() again.
    if (callback) {
        callback();
    }
}

}  // namespace rtc
