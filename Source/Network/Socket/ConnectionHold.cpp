// Holds on connections: one taken and dropped, and the owner's field that holds what it refers to.
#include "ConnectionHold.h"

#include "TcpConnection.h"

namespace Network {

// Ties a hold to its release: ConnectionHold's Reset locks the weak reference and, if the
// connection still exists, calls Unhold with the purpose the hold was taken for. Moves, Reset and
// the destructor all go by held_, so one hold is taken off at most once. HeldConnection changes
// its reference and its hold together.
ConnectionHold::ConnectionHold(std::weak_ptr<TcpConnection> connection, HoldPurpose purpose)
    : connection_(std::move(connection)), purpose_(purpose), held_(true) {}

ConnectionHold::~ConnectionHold() { Reset(); }

ConnectionHold::ConnectionHold(ConnectionHold&& other) noexcept
    : connection_(std::move(other.connection_)), purpose_(other.purpose_), held_(other.held_) {
    other.held_ = false;
}

ConnectionHold& ConnectionHold::operator=(ConnectionHold&& other) noexcept {
    if (this != &other) {
        Reset();
        connection_ = std::move(other.connection_);
        purpose_ = other.purpose_;
        held_ = other.held_;
        other.held_ = false;
    }
    return *this;
}

void ConnectionHold::Reset() {
    if (held_) {
        if (const auto connection = connection_.lock()) connection->Unhold(purpose_);
    }
    held_ = false;
    connection_.reset();
}

HeldConnection& HeldConnection::operator=(const std::shared_ptr<TcpConnection>& connection) {
    // Null never takes this return, even when the old connection has expired, so assigning null
    // clears both reference and hold.
    if (connection && connection == connection_.lock()) return *this;
    hold_.Reset();
    connection_ = connection;
    if (connection) hold_ = connection->Hold(purpose_);
    return *this;
}

HeldConnection& HeldConnection::operator=(const std::weak_ptr<TcpConnection>& connection) {
    return *this = connection.lock();
}

void HeldConnection::reset() {
    hold_.Reset();
    connection_.reset();
}

}  // namespace Network
