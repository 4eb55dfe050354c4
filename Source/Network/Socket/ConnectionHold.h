#pragma once

#include <memory>

namespace Network {

class TcpConnection;

// Why the network layer's owner holds a connection (TcpConnection::Hold). An accepted
// connection that is held is never ended by the limits on what peers hold: not at the
// unclaimed deadline, and its place is never given to a newer connection, except that of an
// early Open where ConnectionAdmission says so.
enum class HoldPurpose {
    // A packet that may begin a session is in hand, or a start waits for its answer.
    Pending,
    // A media Open waits for its Offer. At the connection limit its place may still go, ranked
    // by the connections its address lately ended unmatched (PlaceHold::GivesWay): a flood whose
    // Opens all wait cannot fill the places and keep a requester's Offer out, and it gives its
    // own places before the requester's waiting Open.
    EarlyOpen,
    // The connection belongs to a session. Adopted so, it is never ended unclaimed, also
    // once the hold is dropped (the owner ends it when the session no longer uses it).
    Session,
    // The session's Media connection: as Session, and its frame in progress is the last
    // the frame memory gives up.
    SessionMedia,
};

// One hold on a connection; dropping it takes the hold off. Move-only. Refers to the
// connection weakly: a connection that is gone needs no release.
class ConnectionHold {
public:
    ConnectionHold() = default;
    ~ConnectionHold();
    ConnectionHold(ConnectionHold&& other) noexcept;
    ConnectionHold& operator=(ConnectionHold&& other) noexcept;
    ConnectionHold(const ConnectionHold&) = delete;
    ConnectionHold& operator=(const ConnectionHold&) = delete;

    // False for a hold that was refused (the limits are ending the connection) or released.
    explicit operator bool() const { return held_; }
    void Reset();

private:
    friend class TcpConnection;
    ConnectionHold(std::weak_ptr<TcpConnection> connection, HoldPurpose purpose);

    std::weak_ptr<TcpConnection> connection_;
    HoldPurpose purpose_ = HoldPurpose::Pending;
    bool held_ = false;
};

// A weak reference to a connection that holds it for one purpose while it refers to it: an
// owner's field for a connection of its session. Reads like the weak pointer it stands for.
class HeldConnection {
public:
    explicit HeldConnection(HoldPurpose purpose) : purpose_(purpose) {}
    HeldConnection(const HeldConnection&) = delete;
    HeldConnection& operator=(const HeldConnection&) = delete;

    // Refers to the connection and holds it (a connection the limits are ending is referred
    // to all the same: it ends like one its peer closes). Assigning the same one keeps its hold.
    HeldConnection& operator=(const std::shared_ptr<TcpConnection>& connection);
    HeldConnection& operator=(const std::weak_ptr<TcpConnection>& connection);
    std::shared_ptr<TcpConnection> lock() const { return connection_.lock(); }
    void reset();

private:
    HoldPurpose purpose_;
    std::weak_ptr<TcpConnection> connection_;
    ConnectionHold hold_;
};

}  // namespace Network
