/*
 * Runs the network manager alone behind the tray's share control interface; the sharing calls do
 * nothing or answer false. InitializeNetwork takes the state to 1 and then to 2 on success or 3 on
 * failure, and UninitializeNetwork brings it back to 0. Each change passes through
 * SetNetworkState, which logs it, stores it and tells the listener. The mutex guards the listener
 * and the state number and is not held during calls into the network manager.
 */
#include "App/NetworkShareControl.h"

#include <string>

#include "App/TrayHelpers.h"
#include "Logging/Logger.h"

namespace Screen {
namespace {

void LogShareManager(const std::string& text) { Logging::Log("[Pondrell Screen][ShareManager] " + text); }

const char* NetworkStateName(int state) {
    switch (state) {
    case 0: return "Stopped";
    case 1: return "Starting";
    case 2: return "Ready";
    case 3: return "Failed";
    default: return "Unknown";
    }
}

}  // namespace

NetworkShareControl::NetworkShareControl() : networkManager_(nullptr) {}

// Does nothing more if the network was already stopped, so the listener does not hear of the same
// stop twice.
NetworkShareControl::~NetworkShareControl() { UninitializeNetwork(); }

void NetworkShareControl::SetListener(std::shared_ptr<Share::ShareManagerListener> listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Kept only as a weak pointer; the caller must hold the listener for as long as it wants
    // reports.
    listener_ = listener;
}

bool NetworkShareControl::InitializeNetwork(const Network::NetworkConfig& config) {
    LogShareManager("InitializeNetwork id=" + config.discoveryInstanceId + " tcpPort=" + std::to_string(config.tcpPort) +
                    " listenTcp=" + YesNo(config.listenTcp) +
                    " allowDynamicPortFallback=" + YesNo(config.allowDynamicPortFallback));
    SetNetworkState(1, "Network starting");
    const bool started = networkManager_.Initialize(config);
    LogShareManager(std::string("InitializeNetwork result=") + YesNo(started));
    if (started) {
        SetNetworkState(2, "Network ready");
    } else {
        SetNetworkState(3, "Network failed to start");
    }
    return started;
}

void NetworkShareControl::UninitializeNetwork() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only state 0 returns early, so a failed start (3) is still followed by Stop. The lock
        // ends with this block because SetNetworkState takes the same mutex, which is not
        // recursive.
        if (networkState_ == 0) return;
    }
    LogShareManager("UninitializeNetwork requested");
    networkManager_.Stop();
    SetNetworkState(0, "Network stopped");
}

void NetworkShareControl::SetNetworkState(int state, const std::string& message) {
    LogShareManager(std::string("network status=") + NetworkStateName(state) + " message=\"" + message + "\"");
    std::shared_ptr<Share::ShareManagerListener> listener;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        networkState_ = state;
        listener = listener_.lock();
    }
    // Called after the lock is released, so a listener may call back into this object without a
    // deadlock. The shared pointer keeps it alive during the call.
    if (listener) listener->OnNetworkStateChanged(state, message);
}

std::uint16_t NetworkShareControl::ListeningPort() { return networkManager_.ListeningPort(); }

void NetworkShareControl::SetShowVideoInfo(bool) {}
void NetworkShareControl::SetPerformancePriority(bool) {}
void NetworkShareControl::StopShareScreen() {}
bool NetworkShareControl::HasCursorUdpPeer() { return false; }
void NetworkShareControl::SetDiscoveredEndpoints(const std::vector<Network::NetworkEndpoint>&) {}
bool NetworkShareControl::IsNegotiationActive() { return false; }

}  // namespace Screen
