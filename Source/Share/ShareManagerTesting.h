#pragma once

#include "Share/ShareManager.h"

namespace Share {

// Test access to the share manager's private operations; no production code includes it.
struct ShareManagerTesting {
    using Connection = std::shared_ptr<Network::TcpConnection>;

    static ShareScreen::ShareScreenManager& Engine(ShareManager& manager) { return *manager.engine; }
    static Network::NetworkManager& Network(ShareManager& manager) { return *manager.networkManager; }

    static Connection ControlConnection(ShareManager& manager) {
        std::lock_guard lock(manager.mutex);
        return manager.controlConnection.lock();
    }
    static Connection MediaConnection(ShareManager& manager) {
        std::lock_guard lock(manager.mutex);
        return manager.mediaConnection.lock();
    }
    static std::uint64_t SessionId(ShareManager& manager) {
        std::lock_guard lock(manager.mutex);
        return manager.sessionId;
    }
    static std::size_t PendingOpenCount(ShareManager& manager) {
        std::lock_guard lock(manager.mutex);
        return manager.pendingOpens.size();
    }
    // How many Opens of the session wait for their Offer (also those that gave their place away).
    static std::size_t WaitingOpens(ShareManager& manager, std::uint64_t session) {
        std::lock_guard lock(manager.mutex);
        std::size_t count = 0;
        for (const auto* list : {&manager.pendingOpens, &manager.displacedOpens}) {
            for (const PendingOpen& entry : *list) count += entry.session == session ? 1 : 0;
        }
        return count;
    }
    // How many of those hold their connection.
    static std::size_t HeldWaitingOpens(ShareManager& manager, std::uint64_t session) {
        std::lock_guard lock(manager.mutex);
        std::size_t count = 0;
        for (const auto* list : {&manager.pendingOpens, &manager.displacedOpens}) {
            for (const PendingOpen& entry : *list) count += entry.session == session && entry.hold ? 1 : 0;
        }
        return count;
    }
    static Network::NetworkEndpoint CursorUdpEndpoint(ShareManager& manager) {
        std::lock_guard lock(manager.mutex);
        return manager.cursorUdpEndpoint;
    }

    static void OnUdpPacket(ShareManager& manager, const ScreenPacket& packet, const Network::NetworkEndpoint& from) {
        manager.OnUdpPacket(packet, from);
    }
    static bool SendMediaPacket(ShareManager& manager, std::uint32_t type, const std::vector<std::uint8_t>& payload) {
        return manager.SendMediaPacket(type, payload);
    }
    static void OnHeartbeatFailure(ShareManager& manager) { manager.OnHeartbeatFailure(); }
    static void CloseUnusedControlConnections(ShareManager& manager) { manager.CloseUnusedControlConnections(); }
    static void OnServiceStateChanged(ShareManager& manager, bool running) { manager.OnServiceStateChanged(running); }

    // What a share that this PC starts does before the engine takes over.
    static std::uint64_t OpenSenderSession(ShareManager& manager, const Connection& connection) {
        return manager.OpenSenderSession(connection);
    }
    static bool SendMediaOffer(ShareManager& manager, const Connection& control,
                               const Network::NetworkEndpoint& endpoint, std::uint16_t port, std::uint64_t session) {
        return manager.SendMediaOffer(control, endpoint, port, session);
    }
    static void NoteMirrorInvitation(ShareManager& manager, const Connection& connection) {
        manager.NoteMirrorInvitation(connection);
    }
    // Runs on the receive thread between the consent decision on a peer's Request Start
    // Server and the engine's handling of it.
    static void SetRoutedHook(ShareManager& manager, std::function<void()> hook) {
        std::lock_guard lock(manager.mutex);
        manager.routedHook = std::move(hook);
    }

    // Runs on the receive thread after each media handshake, with what became of it.
    using HandshakeHook = std::function<void(const MediaHandshake&, HandshakeOutcome)>;
    static void SetHandshakeHook(ShareManager& manager, HandshakeHook hook) {
        std::lock_guard lock(manager.mutex);
        manager.handshakeHook = std::move(hook);
    }

    // Runs on the sweep's thread after it chose the connections to close (Decided) and after it
    // marked those it closes (Marked), with no lock held.
    using SweepStage = ShareManager::SweepStage;
    static void SetSweepHook(ShareManager& manager, std::function<void(SweepStage)> hook) {
        std::lock_guard lock(manager.mutex);
        manager.sweepHook = std::move(hook);
    }
};

}  // namespace Share
