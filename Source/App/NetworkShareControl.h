#pragma once

#include <memory>
#include <mutex>

#include "App/ShareControl.h"
#include "Network/NetworkManager.h"

namespace Screen {

// The tray's share control while screen sharing is not wired in: the network manager
// alone (listening server, UDP channel, discovery probe answers) with the share manager's
// network start, stop and state reports. Shares are never started; nothing is sending.
class NetworkShareControl final : public IShareControl {
public:
    NetworkShareControl();
    ~NetworkShareControl() override;

    void SetListener(std::shared_ptr<Share::ShareManagerListener> listener) override;
    bool InitializeNetwork(const Network::NetworkConfig& config) override;
    void UninitializeNetwork() override;
    std::uint16_t ListeningPort() override;
    void SetShowVideoInfo(bool show) override;
    void SetPerformancePriority(bool enabled) override;
    void StopShareScreen() override;
    bool HasCursorUdpPeer() override;
    void SetDiscoveredEndpoints(const std::vector<Network::NetworkEndpoint>& endpoints) override;
    bool IsNegotiationActive() override;

private:
    void SetNetworkState(int state, const std::string& message);

    Network::NetworkManager networkManager_;
    std::mutex mutex_;
    std::weak_ptr<Share::ShareManagerListener> listener_;
    int networkState_ = 0;
};

}  // namespace Screen
