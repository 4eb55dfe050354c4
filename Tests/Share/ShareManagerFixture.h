/*
 * Runs a real share manager against fake engine parts, a manual clock and a scripted peer on the
 * loopback address, and records what it reports. The manager calls the recording listener and the
 * handshake hook from its own threads; both append under a mutex and wake waiters, so a test sends
 * something as the peer, waits for the event and then checks state. These waits use real time,
 * while the manager's own time-outs follow the manual clock and pass only when a test advances it.
 * The fixture builds the manager last and destroys it first.
 */
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Share/ShareEndpoints.h"
#include "Share/ShareManager.h"
#include "Share/ShareManagerTesting.h"
#include "Support/Engine/FakeEngineComponents.h"
#include "Support/Engine/ManualEngineClock.h"
#include "Support/LogCapture.h"
#include "Support/Rtp/FakeRtpV2Session.h"
#include "Support/Share/ScriptedSharePeer.h"

namespace Share::Test {

// Records the listener's calls as "name peer-text" (or "name value") lines, in order.
class RecordingShareListener final : public ShareManagerListener {
public:
    void OnNetworkStateChanged(int state, const std::string& message) override {
        Add("network " + std::to_string(state) + " " + message);
    }
    void OnPeerConnected(const Network::NetworkEndpoint& peer) override { Add("peerConnected " + Text(peer)); }
    void OnPeerDisconnected(const Network::NetworkEndpoint& peer) override { Add("peerDisconnected " + Text(peer)); }
    void OnPeerError(const Network::NetworkEndpoint& peer, const std::string& message) override {
        Add("peerError " + Text(peer) + " " + message);
    }
    void OnUnhandledPacket(const ScreenPacket& packet, const Network::NetworkEndpoint& peer) override {
        Add("unhandled " + std::to_string(packet.type) + " " + Text(peer));
    }
    void OnControlPeerConnected(const Network::NetworkEndpoint& peer) override {
        Add("controlPeer " + Text(peer));
    }
    void OnSessionPeerDisconnected(const Network::NetworkEndpoint& peer) override {
        Add("sessionPeerDisconnected " + Text(peer));
    }
    void OnMirrorSenderStarted(const Network::NetworkEndpoint& peer) override {
        Add("mirrorSenderStarted " + Text(peer));
    }
    void OnRemoteSenderStartStateChanged(ShareScreen::RemoteSenderStartState state,
                                         const Network::NetworkEndpoint& peer) override {
        Add("remoteStart " + std::to_string(static_cast<int>(state)) + " " + Text(peer));
    }
    // Stored as a single word with no peer text, unlike the peer events, so a test waits for
    // "running" or "stopped".
    void OnServiceStateChanged(bool running) override { Add(running ? "running" : "stopped"); }

    // Returns a copy made under the lock, so the caller can walk through it while further events
    // arrive.
    std::vector<std::string> Events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Events that start with the text.
    std::size_t Count(const std::string& prefix) const {
        std::lock_guard lock(mutex_);
        return CountLocked(prefix);
    }
    // Counts from the start of the recording, not from the call: an event that came earlier
    // satisfies the wait at once. To wait for a second event of a kind, pass a count of 2. Returns
    // false on time-out.
    bool WaitFor(const std::string& prefix, std::size_t count = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return CountLocked(prefix) >= count; });
    }

private:
    static std::string Text(const Network::NetworkEndpoint& peer) { return EndpointText(peer); }
    void Add(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        changed_.notify_all();
    }
    // The caller must hold mutex_, which cannot be locked twice by one thread. Searching backwards
    // from position 0 can match only at the start: "peerDisconnected" counts "peerDisconnected
    // [::1]:5000" but not "sessionPeerDisconnected [::1]:5000".
    std::size_t CountLocked(const std::string& prefix) const {
        std::size_t count = 0;
        for (const auto& event : events_) count += event.rfind(prefix, 0) == 0 ? 1 : 0;
        return count;
    }

    // Mutable because the const readers lock the mutex and wait on the condition.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> events_;
};

// What became of each media handshake a share manager handled, from its test hook: an event
// to wait on where the log's line may be one that a flood's bound leaves out.
class HandshakeOutcomes {
public:
    using Clock = std::chrono::steady_clock;

    // Handshakes handled before this object exists are not recorded, so create it before the peer
    // sends the one to be checked.
    explicit HandshakeOutcomes(ShareManager& manager) {
        ShareManagerTesting::SetHandshakeHook(
            manager, [state = state_](const MediaHandshake& handshake, HandshakeOutcome outcome) {
                std::lock_guard lock(state->mutex);
                state->seen.push_back({handshake.type, handshake.sessionId, outcome});
                state->changed.notify_all();
            });
    }

    // The outcome of the first handshake of the type and session; empty on time-out.
    std::optional<HandshakeOutcome> WaitFor(
        MediaHandshakeType type, std::uint64_t session,
        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock lock(state_->mutex);
        std::optional<HandshakeOutcome> found;
        // The predicate itself stores the result: it scans from the oldest entry and stops at the
        // first match, so a repeated handshake of the same type and session still yields the first
        // outcome. On time-out found stays empty.
        state_->changed.wait_for(lock, timeout, [&] {
            for (const Seen& seen : state_->seen) {
                if (seen.type == type && seen.session == session) found = seen.outcome;
                if (found) return true;
            }
            return false;
        });
        return found;
    }
    // A snapshot that does not wait. Call it after WaitFor has seen the last handshake of
    // interest, or the number may still grow.
    std::size_t Count(HandshakeOutcome outcome) const {
        std::lock_guard lock(state_->mutex);
        return static_cast<std::size_t>(
            std::count_if(state_->seen.begin(), state_->seen.end(),
                          [&](const Seen& seen) { return seen.outcome == outcome; }));
    }

private:
    struct Seen {
        MediaHandshakeType type;
        std::uint64_t session;
        HandshakeOutcome outcome;
    };
    // Shared with the hook, which may outlive this object inside the share manager.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Seen> seen;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A share manager on fake engine components and a manual clock, listening on [::1] with a
// system-chosen port and reporting to the listener.
inline std::unique_ptr<ShareManager> MakeFakeShareManager(std::shared_ptr<TestSupport::FakeEngineComponents> components,
                                                          std::shared_ptr<TestSupport::ManualEngineClock> clock,
                                                          RtpTest::FakeRtpV2SessionFactory& sessions,
                                                          std::shared_ptr<RecordingShareListener> listener,
                                                          const std::string& name, bool advertiseRtpV2 = true) {
    ShareScreen::ShareScreenManagerOptions options;
    options.components = std::move(components);
    options.clock = std::move(clock);
    options.rtpSessions = sessions.Factory();
    options.advertiseRtpV2 = advertiseRtpV2;
    auto manager = std::make_unique<ShareManager>(std::move(options));
    // Set before the network starts, so that calls made while it comes up are recorded too.
    manager->SetListener(std::move(listener));
    Network::NetworkConfig config;
    config.discoveryInstanceId = name;
    // An ASSERT needs a function that returns void, so a failed start marks the test as failed and
    // the manager is returned all the same.
    EXPECT_TRUE(manager->InitializeNetwork(config));
    return manager;
}

// A share manager on fake engine components and the manual clock, listening on [::1]
// with a system-chosen port, and a scripted peer.
class ShareManagerTest : public ::testing::Test {
protected:
    ShareManagerTest()
        : components(std::make_shared<TestSupport::FakeEngineComponents>()),
          clock(std::make_shared<TestSupport::ManualEngineClock>()),
          listener(std::make_shared<RecordingShareListener>()) {
        // Built in the constructor body, when all the members it is given already exist. The
        // shared pointers are copied, so the test keeps its own handles to the fakes, the clock
        // and the listener.
        manager = MakeFakeShareManager(components, clock, sessions, listener, "share-test");
    }

    ShareScreen::ShareScreenManager& Engine() { return ShareManagerTesting::Engine(*manager); }
    // Empty while no Control connection has been taken up. Tests also compare the pointer to show
    // that a refused packet did not replace the connection.
    std::shared_ptr<Network::TcpConnection> Control() { return ShareManagerTesting::ControlConnection(*manager); }
    std::shared_ptr<Network::TcpConnection> Media() { return ShareManagerTesting::MediaConnection(*manager); }

    // A connection from the peer to the share manager.
    TestSupport::ScriptedSharePeer::Connection Connect() { return peer.Connect(manager->ListeningPort()); }

    // Declared first, so it is constructed before the manager and destroyed after it, and its
    // lifetime covers the manager's start and shutdown.
    TestSupport::LogCapture log;
    std::shared_ptr<TestSupport::FakeEngineComponents> components;
    std::shared_ptr<TestSupport::ManualEngineClock> clock;
    RtpTest::FakeRtpV2SessionFactory sessions;
    std::shared_ptr<RecordingShareListener> listener;
    TestSupport::ScriptedSharePeer peer;
    // Declared last and therefore destroyed first, while the session factory, the peer and the log
    // it may still be using exist. Keep it below them.
    std::unique_ptr<ShareManager> manager;
};

}  // namespace Share::Test
