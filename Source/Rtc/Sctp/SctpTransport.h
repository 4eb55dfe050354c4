#pragma once

#include "Rtc/Common.h"
#include "UsrsctpLibrary.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

struct socket;
struct sctp_rcvinfo;
union sctp_sockstore;

namespace rtc {

// One SCTP association over DTLS (RFC 8261) on usrsctp in AF_CONN mode, carrying one
// pre-negotiated data channel (RFC 8831 section 6.5: no DCEP) on a fixed stream,
// reliable and ordered. Packets go down through `output` (to the DTLS transport) and come
// up through handlePacket().
//
// Messages: binary with PPID 53 (57 when empty), text with PPID 51 (56 when empty); PPID
// 50 (DCEP) and every other stream are dropped. A received message is reassembled up to
// the local maximum message size; a longer one is dropped, the stream is reset and the
// channel reports closed, so a peer cannot make this side buffer without bound.
//
// Sending: a message usrsctp cannot take now waits in a queue; bufferedAmount() counts
// exactly the bytes send() accepted that usrsctp has not taken yet.
//
// Threads: usrsctp's threads and the thread that calls handlePacket() run the callbacks.
// No lock of this class is held while a callback runs, so callbacks may call send() and
// close(). Do not release the last reference to the transport inside one of its callbacks.
class SctpTransport : public std::enable_shared_from_this<SctpTransport> {
public:
    struct Settings {
        std::uint16_t port = 5000;  // a=sctp-port, the same on both sides
        std::uint16_t stream = 0;   // the negotiated channel's id
        std::size_t localMaxMessageSize = 65536;   // our a=max-message-size: receive cap
        // The peer's (65536 is RFC 8841's default when the SDP has none; 0 means no limit),
        // capped at 1 MiB: usrsctp takes a message whole only while it fits half the send
        // buffer.
        std::size_t remoteMaxMessageSize = 65536;
        // An SCTP packet of 1160 bytes plus a DTLS record's 37 bytes stays within the
        // 1200-byte DTLS MTU, and with UDP and IPv6 headers within IPv6's 1280.
        std::uint32_t pathMtu = 1160;
    };

    using Output = usrsctp::Output;

    // Throws std::runtime_error when usrsctp refuses the socket or an option.
    static std::shared_ptr<SctpTransport> Create(Settings settings, Output output);
    ~SctpTransport();
    SctpTransport(const SctpTransport&) = delete;
    SctpTransport& operator=(const SctpTransport&) = delete;

    void onOpen(std::function<void()> callback);
    void onClosed(std::function<void()> callback);
    void onMessage(std::function<void(binary)> binaryCallback,
                   std::function<void(std::string)> stringCallback);

    // Connects; call once the lower layer is up. Both sides connect (the INIT collision
    // is resolved by SCTP, RFC 4960 section 5.2.4).
    void start();
    // One SCTP packet from the lower layer. Never call it with a lock held that a
    // callback of this transport or of the lower layer takes.
    void handlePacket(std::span<const std::byte> packet);
    // The lower layer closed or failed: the channel reports closed.
    void lowerLayerClosed();

    // true when usrsctp took the message, false when it was queued. Throws
    // std::runtime_error when the channel is not open or closed, when the message is
    // larger than the peer's maximum message size, or when the association broke.
    bool send(binary message);
    // Resets the outgoing stream (RFC 8831 section 6.7); reports closed once.
    void close();

    bool isOpen() const;
    bool isClosed() const;
    std::size_t bufferedAmount() const { return mBufferedAmount.load(); }
    // The largest message send() takes.
    std::size_t maxMessageSize() const { return mSendLimit.load(); }
    // The peer's a=max-message-size once its description is known (0: no limit); capped
    // as in Settings.
    void setRemoteMaxMessageSize(std::size_t size);
    std::uint16_t stream() const { return mSettings.stream; }
    // Bytes of a received message still being reassembled.
    std::size_t pendingReceiveBytes() const;

private:
    struct Passkey {};

public:
    SctpTransport(Passkey, Settings settings, Output output);

private:
    enum class SendResult { Sent, WouldBlock, Failed };

    static int OnReceive(struct socket* socket, union sctp_sockstore address, void* data,
                         std::size_t length, struct sctp_rcvinfo info, int flags, void* owner);
    static int OnSendSpace(struct socket* socket, std::uint32_t freeBytes, void* owner);

    void configureSocket();
    void handleNotification(const void* data, std::size_t length);
    void handleData(const std::byte* data, std::size_t length, std::uint16_t stream,
                    std::uint32_t ppid, bool endOfMessage);
    void deliver(binary message, std::uint32_t ppid);
    void onCommunicationUp();
    void onStreamReset(const void* event, std::size_t length);
    void flushQueue();
    SendResult trySendLocked(const binary& message);
    void resetOutgoingStream();
    void markClosedAndReport(bool resetStream);

    Settings mSettings;
    std::atomic<std::size_t> mSendLimit;
    Output mOutput;
    struct socket* mSocket = nullptr;

    mutable std::mutex mMutex;  // state, callbacks, reassembly
    bool mStarted = false;
    bool mOpen = false;
    bool mClosed = false;
    bool mClosedReported = false;
    bool mDiscarding = false;  // dropping the rest of an over-size message
    binary mReassembly;
    std::function<void()> mOpenCallback;
    std::function<void()> mClosedCallback;
    std::function<void(binary)> mBinaryCallback;
    std::function<void(std::string)> mStringCallback;

    std::mutex mSendMutex;  // the queue and every usrsctp_sendv, in order
    std::deque<binary> mQueue;
    std::atomic<std::size_t> mBufferedAmount{0};
};

}  // namespace rtc
