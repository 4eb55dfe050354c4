#include "Share/ShareEndpoints.h"
#include "Share/ShareLog.h"
#include "Share/ShareManager.h"

namespace Share {
namespace {
// A Control connection on which no session has run for this long is closed. It is the
// longest a peer may take to answer on a Control connection (a remote sender start times
// out after 45 s), so no exchange of a conforming peer is ever cut short.
constexpr std::chrono::seconds kUnusedControlTimeout{45};
// How often the sweep runs, on the engine's clock.
constexpr std::chrono::seconds kSweepInterval{1};
// How often the sweep thread looks at the engine's clock, which may be moved by hand.
constexpr std::chrono::milliseconds kClockPoll{250};
}  // namespace

void ShareManager::TrackControlLocked(const TcpConnectionPtr& connection) {
    const TimePoint now = clock->Now();
    for (ControlConnectionUse& use : controlUses) {
        if (use.connection.lock() == connection) {
            use.lastUsed = now;
            return;
        }
    }
    controlUses.push_back({connection, now, 0});
}

void ShareManager::NotePacketInHand(const Network::TcpConnection* connection, bool begins) {
    std::lock_guard lock(mutex);
    for (ControlConnectionUse& use : controlUses) {
        if (use.connection.lock().get() == connection) {
            // A packet that made its connection the Control connection began before it was tracked.
            if (begins || use.packetsInHand > 0) use.packetsInHand += begins ? 1 : -1;
            return;
        }
    }
}

void ShareManager::CloseUnusedControlConnections() {
    std::vector<TcpConnectionPtr> unused;
    {
        std::lock_guard lock(mutex);
        const TimePoint now = clock->Now();
        const bool engineIdle = EngineIdle() && senderStartsRunning == 0;
        for (auto it = controlUses.begin(); it != controlUses.end();) {
            const TcpConnectionPtr connection = it->connection.lock();
            if (!connection || !connection->IsConnected()) {
                it = controlUses.erase(it);
                continue;
            }
            // A packet in hand may be waiting for the user's answer; closing would wait for it.
            const bool inSession = IsMedia(connection.get()) || (IsControl(connection.get()) && !engineIdle);
            if (inSession) {
                it->lastUsed = now;
            } else if (it->packetsInHand == 0 && now - it->lastUsed >= kUnusedControlTimeout) {
                if (IsControl(connection.get())) ForgetControlLocked();
                unused.push_back(connection);
                it = controlUses.erase(it);
                continue;
            }
            ++it;
        }
    }
    for (const TcpConnectionPtr& connection : unused) {
        Log("unused Control connection closed endpoint=" + EndpointText(RemoteEndpointOf(*connection)));
        networkManager->CloseConnection(connection, "unused Control connection");
    }
}

void ShareManager::StartUnusedControlSweep() {
    sweepThread = std::thread([this] {
        TimePoint next = clock->Now() + kSweepInterval;
        std::unique_lock lock(sweepMutex);
        while (!sweepWake.wait_for(lock, kClockPoll, [this] { return sweepStop; })) {
            if (clock->Now() < next) continue;
            lock.unlock();
            CloseUnusedControlConnections();
            next = clock->Now() + kSweepInterval;
            lock.lock();
        }
    });
}

void ShareManager::StopUnusedControlSweep() {
    {
        std::lock_guard lock(sweepMutex);
        sweepStop = true;
    }
    sweepWake.notify_all();
    if (sweepThread.joinable()) sweepThread.join();
}

}  // namespace Share
