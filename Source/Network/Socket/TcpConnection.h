#pragma once

#include "ConnectionAdmission.h"
#include "ConnectionHold.h"
#include "FrameMemoryPool.h"
#include "HeldBackLines.h"
#include "Logging/LineLimit.h"
#include "Network/Packet/Packet.h"
#include "Network/Packet/PacketFactory.h"
#include "Platform/Net/Socket.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace Network {

class TcpConnection;

// Told about one connection's life. OnConnected comes from the thread that connected
// or attached; OnPacket and OnDisconnected from the receive thread; OnError from the
// thread that met the error. No lock of the connection is held during a call.
class TcpConnectionListener {
public:
    virtual ~TcpConnectionListener() = default;
    virtual void OnConnected(TcpConnection* /*connection*/) {}
    virtual void OnPacket(TcpConnection* /*connection*/, std::unique_ptr<Packet> /*packet*/) {}
    // Only for an end met on the receive side (never after Close).
    virtual void OnDisconnected(TcpConnection* /*connection*/) {}
    virtual void OnError(TcpConnection* /*connection*/, const std::string& /*message*/) {}
};

// One IPv6 TCP connection carrying framed packets both ways: connected out or adopted
// from the server, read frame by frame on its own receive thread, written whole frame
// by whole frame on the caller's thread. Always owned by shared pointers.
class TcpConnection : public std::enable_shared_from_this<TcpConnection> {
public:
    // An empty factory pointer makes the connection use one of its own.
    explicit TcpConnection(std::shared_ptr<PacketFactory> packetFactory);
    ~TcpConnection();
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    void SetListener(std::weak_ptr<TcpConnectionListener> listener);
    // Frames in progress take their memory from this pool (none: no bound but the frame
    // size limit). Set before Connect or Attach.
    void SetFrameMemoryPool(std::shared_ptr<FrameMemoryPool> pool);
    // The bounds this connection's log lines pass, one kind per event, while no session has
    // held it: an accepted connection is one that another host opens at will, as often as it
    // likes. None: every line is written. Set before Attach.
    void SetStrangerLineLimits(std::shared_ptr<Logging::LineLimits> limits);
    // The owner's word that what the connection carries now another host began at will (a share
    // step taken while no share runs, a share no user consented to): its lines pass these bounds,
    // by kind, held or not, until the owner takes the word back with none. Those they leave out,
    // and those the owner holds back about it meanwhile, are kept in `heldBack` when given (the
    // owner's for the connection's host, which outlives it), else with the connection. Only an
    // accepted connection takes the word; one this side opened writes every line.
    void SetAtWillLineLimits(std::shared_ptr<Logging::LineLimits> limits,
                             std::shared_ptr<HeldBackLines> heldBack = nullptr);
    // True while the connection's own lines pass bounds (the owner's word, or: accepted and
    // never held for a session); the owner's lines about it pass bounds of the owner's.
    bool LinesBounded() const;
    // A line about this connection: as it is while its lines are not bounded, else through the
    // bound of its kind (nothing when left out).
    std::optional<std::string> BoundLine(std::string_view kind, const std::string& text) const;
    // The same line written to the log under `category` ("Network", ...) as BoundLine lets it;
    // one that the owner's at-will bounds leave out is kept back for WriteHeldBackLines.
    void LogBoundLine(std::string_view kind, const char* category, const std::string& text) const;
    // Keeps back a whole log line about this connection that the owner's own at-will bounds left out.
    void HoldBackLine(std::string line) const;
    // Where HoldBackLine keeps lines now: the store given with the word, else the connection's
    // own. For work that goes on for the connection after it (lines of other threads).
    std::shared_ptr<HeldBackLines> HeldBackStore() const;
    // Writes the lines kept back with the connection itself: the owner has made what the
    // connection carries the own of a share it consented to or runs, whose lines are never left
    // out. (A store given with the word is the owner's to write.)
    void WriteHeldBackLines() const;
    // Kept until the receive thread ends, freeing the connection's place among those served.
    // Set before Attach; from Attach on, the place may be given to a newer connection, which
    // ends this one as Abort does.
    void HoldUntilEnd(AdmissionTicket ticket);

    // Tries every resolved address of host with its own time-out; localBindAddress (when
    // not empty) is the numeric local address the connection must leave from. A requested
    // `stop` ends the attempt at once, as failed with WSAEINTR.
    bool Connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout,
                 const std::string& localBindAddress, std::stop_token stop = {});
    // Adopts a connected socket and starts receiving on it.
    bool Attach(Platform::Net::Socket socket, const std::string& host, std::uint16_t port);
    // Ends the connection from this side; the listener is not told.
    void Close(const std::string& reason);
    // Ends the connection as if on the receive side: the receive thread logs "closed" with
    // this reason and the listener hears OnDisconnected. Never waits: a send in progress
    // fails at once. Does nothing when the connection is not open or already ending.
    void Abort(const std::string& reason);
    // Tags the log lines and sets keep-alive (10 s idle, 1 s interval), the 2 s send time-out
    // (a send fails when the kernel takes none of its bytes for 2 s) and the bound on what the
    // kernel holds unsent (32 KiB), so that what it takes follows what the peer takes.
    // The "Media" role carries a share's pictures, and a peer that pauses must lose pictures,
    // not the share nor a part of a picture: a send the kernel takes nothing of for 2 s drops
    // its frame (false, no error) unless part of it went out, whose rest the next send writes
    // first; the connection ends (error, then disconnected) only once bytes have waited 10 s
    // with the peer taking none of them.
    void AssignRole(std::string role);
    // The last role assigned, which the connection keeps until it closes.
    std::string Role() const;

    // The owner's mark that the connection is its own (see HoldPurpose) until the hold is
    // dropped. An empty hold when the limits are already ending the connection (its unclaimed
    // deadline passed, or its place was given to a newer connection): what arrived on it is
    // then to be dropped.
    ConnectionHold Hold(HoldPurpose purpose);
    // The deadline for connections nobody has claimed: true when the connection was never
    // held for a session and is not held now, and so now never can be.
    bool ExpireUnclaimed();
    // The owner's tally of the packets it turned away on this connection (refused, or ignored)
    // since the attach, with this one. Lock-free.
    std::uint64_t NoteTurnedAway() { return turnedAway_.fetch_add(1) + 1; }

    // What the receive thread has read, for a watcher of stalled frames. Lock-free.
    struct ReceiveProgress {
        bool receiving = false;      // the receive thread runs on an open connection
        bool inFrame = false;        // part of a frame (header or payload) has arrived
        std::uint64_t bytes = 0;     // every byte received since the attach
    };
    ReceiveProgress Progress() const;

    bool Send(const Packet& packet);
    bool SendBytes(const std::uint8_t* data, std::size_t size);

    bool IsConnected() const;
    std::string RemoteHost() const;
    std::string LocalAddress() const;
    std::uint16_t RemotePort() const;

private:
    struct ReceiveState {
        std::string reason = "local stop";
        int code = 0;
    };

    // Returns the connection's place among those served, for the thread to free as it ends.
    AdmissionTicket ReceiveLoop();
    bool ReceiveExact(std::uint8_t* buffer, std::size_t size, std::size_t alreadyReceived,
                      std::size_t expected, ReceiveState& state);
    bool ReceivePayload(std::vector<std::uint8_t>& payload, std::size_t size, ReceiveState& state);
    friend class ConnectionHold;
    void Unhold(HoldPurpose purpose);
    // How the holds hold the connection's place among those served; under holdMutex_.
    PlaceHold PlaceHoldLocked() const;
    // After recv reported the end: true (with the reason set) when Abort caused it.
    bool TakeAbortReason(ReceiveState& state);
    // Shuts the open socket down without socketMutex_, which a blocked send may hold.
    int WakeSocket();
    // Under socketMutex_. `timedOut`: the kernel took none of the bytes for the send time-out.
    bool SendPiece(Platform::Net::Socket socket, const std::uint8_t* data, std::size_t size, std::size_t& sent,
                   int& code, std::string& error, bool& timedOut);
    // Writes as much of the bytes as the kernel takes; how much. Under socketMutex_.
    std::size_t WriteFrameBytes(const std::uint8_t* data, std::size_t size, int& code, std::string& error,
                                bool& timedOut);
    // The Media role's send (see AssignRole); whether the frame was taken or begun. Under
    // socketMutex_; `stalled` when bytes waited untaken too long, which ends the connection.
    bool SendKeepingFramesWhole(const std::uint8_t* data, std::size_t size, int& code, std::string& error,
                                bool& stalled);
    void ReportError(const std::string& message, int code);
    void LogEvent(const std::string& event, const std::string& reason, int code);
    void LogBounded(std::string_view kind, const std::string& text);
    // The bounds the connection's lines pass now, none when every line is written.
    std::shared_ptr<Logging::LineLimits> CurrentLineLimits() const;
    void StopReceiveThread();

    std::shared_ptr<PacketFactory> packetFactory_;
    std::weak_ptr<TcpConnectionListener> listener_;
    mutable std::mutex listenerMutex_;

    mutable std::mutex socketMutex_;
    std::atomic<bool> running_{false};
    Platform::Net::Socket socket_ = Platform::Net::kInvalidSocket;
    bool sendTimeoutSet_ = false;  // under socketMutex_
    // The Media role's send state, under socketMutex_: the rest of a frame the kernel did not
    // take in time, written before the next frame, and since when bytes have waited untaken.
    bool keepsFramesWhole_ = false;
    std::vector<std::uint8_t> frameTail_;
    std::optional<std::chrono::steady_clock::time_point> waitingSince_;
    std::string remoteHost_;
    std::string localAddress_;
    std::uint16_t remotePort_ = 0;

    std::mutex threadMutex_;  // guards receiveThread_ against two closers at once
    std::thread receiveThread_;

    // The open socket once more, valid until just before the descriptor is closed, so that
    // Abort and Close can shut it down while a send holds socketMutex_. Taken after
    // socketMutex_ when both are held.
    std::mutex wakeMutex_;
    Platform::Net::Socket wakeSocket_ = Platform::Net::kInvalidSocket;
    std::string abortReason_;  // under wakeMutex_; set once per attach by Abort
    bool aborted_ = false;     // under wakeMutex_

    std::shared_ptr<FrameMemoryPool> framePool_;  // set before the receive thread starts
    std::shared_ptr<Logging::LineLimits> strangerLines_;  // set before the receive thread starts
    std::atomic<std::uint64_t> receivedBytes_{0};
    std::atomic<std::uint64_t> turnedAway_{0};
    std::atomic<bool> inFrame_{false};

    // The owner's holds and what they decide. Taken after the network manager's lock and
    // before the admission's and the frame memory pool's locks; never held while calling out.
    mutable std::mutex holdMutex_;
    AdmissionTicket ticket_;  // from Attach until the receive thread ends
    // Set and cleared by the receive thread (which alone uses it otherwise), under the lock.
    std::unique_ptr<FrameMemoryPool::Account> frameAccount_;
    int holds_ = 0;
    int earlyOpenHolds_ = 0;  // of holds_
    int mediaHolds_ = 0;
    bool claimed_ = false;  // held for a session once since the attach
    std::shared_ptr<Logging::LineLimits> atWillLines_;  // the owner's word, cleared at the attach
    std::shared_ptr<HeldBackLines> atWillHeldBack_;     // given with the word
    const std::shared_ptr<HeldBackLines> heldBack_ = std::make_shared<HeldBackLines>();  // emptied at the attach
    bool ending_ = false;   // unclaimed too long, or its place given away

    mutable std::mutex roleMutex_;
    std::string role_ = "Unassigned";
};

}  // namespace Network
