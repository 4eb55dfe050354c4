/*
 * Puts the share manager behind the tray's IShareControl interface, so that tray code reaches real
 * screen sharing through virtual calls. Each override hands its arguments to the one manager held
 * here and returns its result unchanged. The class adds no lock, state or ordering of its own, so
 * whatever the manager demands of its callers holds for users of this class too.
 */
#pragma once

#include "App/Tray/ShareControl.h"
#include "Share/ShareManager.h"

namespace Screen {

// The tray's share control: the share manager itself.
class ShareManagerControl final : public IShareControl {
public:
    // The share manager's engine keeps the primary display's encode list from the start.
    ShareManagerControl();

    void SetListener(std::shared_ptr<Share::ShareManagerListener> listener) override;
    void SetMirrorRequestApproval(MirrorRequestApproval approval) override;
    bool InitializeNetwork(const Network::NetworkConfig& config) override;
    void UninitializeNetwork() override;
    std::uint16_t ListeningPort() override;
    void SetShowVideoInfo(bool show) override;
    void SetPerformancePriority(bool enabled) override;
    bool StartMirrorScreenTo(const Network::NetworkEndpoint& peer, std::uint16_t port,
                             const ShareScreen::ShareScreenConfig& config) override;
    bool StartExtendScreenTo(const Network::NetworkEndpoint& peer, std::uint16_t port,
                             const ShareScreen::ShareScreenConfig& config) override;
    void StopShareScreen() override;
    void CancelShareStarts() override;
    bool HasCursorUdpPeer() override;
    void SetDiscoveredEndpoints(const std::vector<Network::NetworkEndpoint>& endpoints) override;
    bool IsNegotiationActive() override;

private:
    // Held by value, so the manager is built with this object and destroyed with it.
    Share::ShareManager shareManager_;
};

}  // namespace Screen
