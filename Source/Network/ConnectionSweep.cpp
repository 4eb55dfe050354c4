// The network manager's sweep: unclaimed accepted connections and stalled frames end.
#include "Network/NetworkManager.h"

namespace Network {

namespace {

constexpr const char* kUnclaimedReason = "unclaimed connection";
constexpr const char* kStalledReason = "frame stalled";

}  // namespace

void NetworkManager::SweepConnections() {
    const NetworkClock::TimePoint now = clock_->Now();
    std::vector<std::pair<std::shared_ptr<TcpConnection>, const char*>> ending;
    {
        // Only lock-free reads of the connections here: a send may hold a connection's own
        // lock for as long as its peer does not read.
        std::lock_guard lock(mutex_);
        for (Entry& entry : connections_) {
            if (!entry.connection || entry.ending) continue;
            const TcpConnection::ReceiveProgress progress = entry.connection->Progress();
            if (!progress.receiving) continue;
            if (entry.accepted && now - entry.listedAt >= limits_.unclaimedTimeout &&
                entry.connection->ExpireUnclaimed()) {
                entry.ending = true;
                ending.emplace_back(entry.connection, kUnclaimedReason);
                continue;
            }
            if (!progress.inFrame) {
                entry.stalledSince.reset();
            } else if (!entry.stalledSince || progress.bytes != entry.bytesSeen) {
                entry.bytesSeen = progress.bytes;
                entry.stalledSince = now;
            } else if (now - *entry.stalledSince >= limits_.frameStallTimeout) {
                entry.ending = true;
                ending.emplace_back(entry.connection, kStalledReason);
            }
        }
    }
    for (const auto& [connection, reason] : ending) EndConnection(connection, reason);
}

void NetworkManager::EndConnection(const std::shared_ptr<TcpConnection>& connection, const char* reason) {
    if (!connection) return;
    // Ended first: that fails a send in progress, which the log line's reads would wait for.
    connection->Abort(reason);
    LogAbout(*connection, reason,
             "tcp connection ended reason=\"" + std::string(reason) + "\" endpoint=[" + connection->RemoteHost() +
                 "]:" + std::to_string(connection->RemotePort()));
}

void NetworkManager::StartSweep() {
    sweep_.Start([this] { return clock_->Now(); }, [this] { SweepConnections(); });
}

void NetworkManager::StopSweep() { sweep_.Stop(); }

}  // namespace Network
