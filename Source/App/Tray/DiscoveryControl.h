/*
 * Lets the tray drive device discovery through an abstract interface, so TrayApp depends on no
 * concrete implementation.
 */
#pragma once

#include <memory>
#include <string>

#include "Network/Discovery/DiscoveryTypes.h"
#include "Network/Socket/NetworkEndpoint.h"

namespace Screen {

// The discovery as the tray uses it. Any thread.
class IDiscovery {
public:
    virtual ~IDiscovery() = default;

    // Weak, so discovery does not keep the tray alive; TrayApp sets it before StartAdvertising and
    // passes an empty one after StopAdvertising.
    virtual void SetListener(std::weak_ptr<Network::BonjourDiscoveryListener> listener) = 0;
    virtual void Start(const Network::BonjourDiscoveryConfig& config) = 0;
    virtual void Stop() = 0;
    virtual void Refresh(const std::string& reason, bool forceProbe) = 0;
    virtual void MarkEndpointUnreachable(const Network::NetworkEndpoint& endpoint, double seconds,
                                         const std::string& reason) = 0;
};

}  // namespace Screen
