#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Network/NetworkConfig.h"
#include "Network/Socket/NetworkEndpoint.h"
#include "Protocol/Negotiation/ShareScreenConfig.h"
#include "Share/ShareManagerListener.h"

namespace Screen {

// The share manager as the tray uses it. Any thread.
class IShareControl {
public:
    virtual ~IShareControl() = default;

    // Kept as a weak reference; empty clears it.
    virtual void SetListener(std::shared_ptr<Share::ShareManagerListener> listener) = 0;
    // Asked on a receive thread, with no lock held, whether a peer this PC did not invite
    // may make it send its screen.
    using MirrorRequestApproval = std::function<bool(const Network::NetworkEndpoint& peer)>;
    virtual void SetMirrorRequestApproval(MirrorRequestApproval approval) = 0;
    virtual bool InitializeNetwork(const Network::NetworkConfig& config) = 0;
    virtual void UninitializeNetwork() = 0;
    // The listening TCP port; 0 when there is none.
    virtual std::uint16_t ListeningPort() = 0;
    virtual void SetShowVideoInfo(bool show) = 0;
    virtual void SetPerformancePriority(bool enabled) = 0;
    // True once the share is under way; a later failure reaches the listener. Port 0: the
    // endpoint's own.
    virtual bool StartMirrorScreenTo(const Network::NetworkEndpoint& peer, std::uint16_t port,
                                     const ShareScreen::ShareScreenConfig& config) = 0;
    virtual bool StartExtendScreenTo(const Network::NetworkEndpoint& peer, std::uint16_t port,
                                     const ShareScreen::ShareScreenConfig& config) = 0;
    virtual void StopShareScreen() = 0;
    // For the program's end: the start running now gives up at its next step (its connect,
    // its encoder probes), reporting failure, and every later one fails at once.
    virtual void CancelShareStarts() = 0;
    virtual bool HasCursorUdpPeer() = 0;
    virtual void SetDiscoveredEndpoints(const std::vector<Network::NetworkEndpoint>& endpoints) = 0;
    virtual bool IsNegotiationActive() = 0;
};

}  // namespace Screen
