#pragma once

#include <memory>

#include "App/Tray/DiscoveryControl.h"
#include "Network/Discovery/BonjourDiscovery.h"

namespace Screen {

// The tray's discovery: Network::BonjourDiscovery on the mDNS backend of the calling
// thread's network namespace.
class DiscoveryAdapter final : public IDiscovery {
public:
    DiscoveryAdapter() = default;

    void SetListener(std::weak_ptr<Network::BonjourDiscoveryListener> listener) override;
    void Start(const Network::BonjourDiscoveryConfig& config) override;
    void Stop() override;
    void Refresh(const std::string& reason, bool forceProbe) override;
    void MarkEndpointUnreachable(const Network::NetworkEndpoint& endpoint, double seconds,
                                 const std::string& reason) override;

private:
    Network::BonjourDiscovery discovery_;
};

}  // namespace Screen
