// The sweep that closes Control connections no session uses any more.
#include <algorithm>

#include "Share/ShareEndpoints.h"
#include "Share/ShareLog.h"
#include "Share/ShareManager.h"

namespace Share {
namespace {
// A Control connection on which no session has run for this long is closed. It is the
// longest a peer may take to answer on a Control connection (a remote sender start times
// out after 45 s), so no exchange of a conforming peer is ever cut short.
constexpr std::chrono::seconds kUnusedControlTimeout{45};
}  // namespace

ControlConnectionUse& ShareManager::TrackControlLocked(const TcpConnectionPtr& connection) {
    const TimePoint now = clock->Now();
    for (ControlConnectionUse& use : controlUses) {
        if (use.connection.lock() == connection) {
            use.lastUsed = now;
            return use;
        }
    }
    return controlUses.emplace_back(ControlConnectionUse{connection, now, 0, 0, {}});
}

ControlConnectionUse* ShareManager::FindControlUseLocked(const Network::TcpConnection* connection) {
    for (ControlConnectionUse& use : controlUses) {
        if (use.connection.lock().get() == connection) return &use;
    }
    return nullptr;
}

void ShareManager::NotePacketInHand(const Network::TcpConnection* connection, bool begins) {
    std::lock_guard lock(mutex);
    ControlConnectionUse* use = FindControlUseLocked(connection);
    // A packet that made its connection the Control connection began before it was tracked.
    if (use && (begins || use->packetsInHand > 0)) use->packetsInHand += begins ? 1 : -1;
}

bool ShareManager::IsUnusedLocked(const ControlConnectionUse& use, const TcpConnectionPtr& connection,
                                  TimePoint now, bool engineIdle) const {
    const bool inSession = IsMedia(connection.get()) || (IsControl(connection.get()) && !engineIdle);
    // A packet in hand may be waiting for the user's answer; closing would wait for it.
    return !inSession && use.packetsInHand == 0 && now - use.lastUsed >= kUnusedControlTimeout;
}

std::vector<ShareManager::TcpConnectionPtr> ShareManager::FindUnusedControlConnections() {
    std::vector<TcpConnectionPtr> unused;
    std::lock_guard lock(mutex);
    const TimePoint now = clock->Now();
    const bool engineIdle = EngineIdle() && !gate.OwnStartRuns();
    for (auto it = controlUses.begin(); it != controlUses.end();) {
        const TcpConnectionPtr connection = it->connection.lock();
        if (!connection || !connection->IsConnected()) {
            it = controlUses.erase(it);
            continue;
        }
        if (IsMedia(connection.get()) || (IsControl(connection.get()) && !engineIdle)) {
            it->lastUsed = now;
        } else if (IsUnusedLocked(*it, connection, now, engineIdle)) {
            unused.push_back(connection);
        }
        ++it;
    }
    return unused;
}

std::vector<ShareManager::TcpConnectionPtr> ShareManager::MarkClosing(const std::vector<TcpConnectionPtr>& candidates) {
    std::vector<TcpConnectionPtr> closing;
    std::lock_guard lock(mutex);
    const TimePoint now = clock->Now();
    const bool engineIdle = EngineIdle() && !gate.OwnStartRuns();
    for (const TcpConnectionPtr& connection : candidates) {
        const auto use = std::find_if(controlUses.begin(), controlUses.end(), [&](const ControlConnectionUse& entry) {
            return entry.connection.lock() == connection;
        });
        // Gone from the list: closed meanwhile, or already being closed by another pass.
        if (use == controlUses.end() || !IsUnusedLocked(*use, connection, now, engineIdle)) continue;
        if (IsControl(connection.get())) ForgetControlLocked();
        controlUses.erase(use);
        closingConnections.push_back(connection.get());
        closing.push_back(connection);
    }
    return closing;
}

void ShareManager::RunSweepHook(SweepStage stage) {
    std::function<void(SweepStage)> hook;
    {
        std::lock_guard lock(mutex);
        hook = sweepHook;
    }
    if (hook) hook(stage);
}

void ShareManager::CloseUnusedControlConnections() {
    const std::vector<TcpConnectionPtr> candidates = FindUnusedControlConnections();
    if (candidates.empty()) return;
    RunSweepHook(SweepStage::Decided);
    const std::vector<TcpConnectionPtr> closing = MarkClosing(candidates);
    RunSweepHook(SweepStage::Marked);
    for (const TcpConnectionPtr& connection : closing) {
        LogAbout(StandingOfTaken(*connection), "unused Control connection closed",
                 "unused Control connection closed endpoint=" + EndpointText(RemoteEndpointOf(*connection)));
        networkManager->CloseConnection(connection, "unused Control connection");
    }
    // Closed: their receive threads have ended, so no packet of them can come any more.
    std::lock_guard lock(mutex);
    for (const TcpConnectionPtr& connection : closing) {
        const auto found = std::find(closingConnections.begin(), closingConnections.end(), connection.get());
        if (found != closingConnections.end()) closingConnections.erase(found);
    }
}

void ShareManager::StartUnusedControlSweep() {
    unusedControlSweep.Start([this] { return clock->Now(); }, [this] {
        DropStalePendingOpens();
        CloseUnusedControlConnections();
    });
}

void ShareManager::StopUnusedControlSweep() { unusedControlSweep.Stop(); }

}  // namespace Share
