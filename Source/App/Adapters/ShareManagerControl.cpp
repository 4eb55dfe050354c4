// The tray's share control, handed straight to the share manager.
#include "ShareManagerControl.h"

#include <utility>

namespace Screen {
namespace {

// The encode list is warmed at start, so that the first Mirror does not wait for the
// encoder probes; the program ends right after its share manager, so a probe step under
// way then does not hold its way out.
ShareScreen::ShareScreenManagerOptions EngineOptions() {
    ShareScreen::ShareScreenManagerOptions options;
    options.warmSenderCapabilities = true;
    options.leaveProbeStepAtEnd = true;
    return options;
}

}  // namespace

ShareManagerControl::ShareManagerControl() : shareManager_(EngineOptions()) {}

void ShareManagerControl::SetListener(std::shared_ptr<Share::ShareManagerListener> listener) {
    shareManager_.SetListener(std::move(listener));
}

void ShareManagerControl::SetMirrorRequestApproval(MirrorRequestApproval approval) {
    shareManager_.SetMirrorRequestApproval(std::move(approval));
}

bool ShareManagerControl::InitializeNetwork(const Network::NetworkConfig& config) {
    return shareManager_.InitializeNetwork(config);
}

void ShareManagerControl::UninitializeNetwork() { shareManager_.UninitializeNetwork(); }

std::uint16_t ShareManagerControl::ListeningPort() { return shareManager_.ListeningPort(); }

void ShareManagerControl::SetShowVideoInfo(bool show) { shareManager_.SetShowVideoInfo(show); }

void ShareManagerControl::SetPerformancePriority(bool enabled) { shareManager_.SetPerformancePriority(enabled); }

bool ShareManagerControl::StartMirrorScreenTo(const Network::NetworkEndpoint& peer, std::uint16_t port,
                                              const ShareScreen::ShareScreenConfig& config) {
    return shareManager_.StartMirrorScreenTo(peer, port, config);
}

bool ShareManagerControl::StartExtendScreenTo(const Network::NetworkEndpoint& peer, std::uint16_t port,
                                              const ShareScreen::ShareScreenConfig& config) {
    return shareManager_.StartExtendScreenTo(peer, port, config);
}

void ShareManagerControl::StopShareScreen() { shareManager_.StopShareScreen(); }

void ShareManagerControl::CancelShareStarts() { shareManager_.CancelShareStarts(); }

bool ShareManagerControl::HasCursorUdpPeer() { return shareManager_.HasCursorUdpPeer(); }

void ShareManagerControl::SetDiscoveredEndpoints(const std::vector<Network::NetworkEndpoint>& endpoints) {
    shareManager_.SetDiscoveredEndpoints(endpoints);
}

bool ShareManagerControl::IsNegotiationActive() { return shareManager_.IsNegotiationActive(); }

}  // namespace Screen
