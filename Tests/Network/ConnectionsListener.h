/*
 * Records what a network manager reports so that tests can look connections up by arrival order or
 * by remote port. The two callbacks append to separate lists, one of shared owners and one of raw
 * pointers, and the const queries read them, all under one mutex. No entry is removed, so an index
 * stays valid as further events arrive.
 */
#pragma once

#include "Network/NetworkListener.h"
#include "Network/Socket/TcpConnection.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace Network::Testing {

// Keeps every connection a network manager reports and notes those that ended; tests add
// what they do with packets.
class ConnectionsListener : public NetworkListener {
public:
    void OnConnected(std::shared_ptr<TcpConnection> connection) override {
        std::lock_guard lock(mutex_);
        connections_.push_back(connection);
    }
    void OnDisconnected(TcpConnection* connection) override {
        std::lock_guard lock(mutex_);
        ended_.push_back(connection);
    }

    std::size_t Connected() const {
        std::lock_guard lock(mutex_);
        return connections_.size();
    }
    std::shared_ptr<TcpConnection> Connection(std::size_t index) const {
        std::lock_guard lock(mutex_);
        // Throws std::out_of_range when fewer than index + 1 connections were reported.
        return connections_.at(index);
    }
    // The connection from this remote port, or none.
    std::shared_ptr<TcpConnection> FromPort(std::uint16_t port) const {
        std::lock_guard lock(mutex_);
        const auto found = std::find_if(connections_.begin(), connections_.end(),
                                        [&](const auto& connection) { return connection->RemotePort() == port; });
        return found == connections_.end() ? nullptr : *found;
    }
    bool Ended(const std::shared_ptr<TcpConnection>& connection) const {
        std::lock_guard lock(mutex_);
        return std::find(ended_.begin(), ended_.end(), connection.get()) != ended_.end();
    }
    std::size_t EndedCount() const {
        std::lock_guard lock(mutex_);
        return ended_.size();
    }

protected:
    // Mutable so the const queries can lock it. It is not recursive: a derived class holding it
    // must not call them.
    mutable std::mutex mutex_;

private:
    std::vector<std::shared_ptr<TcpConnection>> connections_;
    // Only compared by address, not dereferenced.
    std::vector<TcpConnection*> ended_;
};

}  // namespace Network::Testing
