// The tray's discovery over Network::BonjourDiscovery.
#include "DiscoveryAdapter.h"

#include <utility>

namespace Screen {

// The listener is passed on as a weak pointer, so registering it does not by itself keep it alive;
// the caller has to hold the owning pointer.
void DiscoveryAdapter::SetListener(std::weak_ptr<Network::BonjourDiscoveryListener> listener) {
    discovery_.SetListener(std::move(listener));
}

void DiscoveryAdapter::Start(const Network::BonjourDiscoveryConfig& config) { discovery_.Start(config); }

void DiscoveryAdapter::Stop() { discovery_.Stop(); }

void DiscoveryAdapter::Refresh(const std::string& reason, bool forceProbe) { discovery_.Refresh(reason, forceProbe); }

// The endpoint, the seconds and the reason are forwarded unchecked, so a caller must not rely on
// this layer to reject or clamp them.
void DiscoveryAdapter::MarkEndpointUnreachable(const Network::NetworkEndpoint& endpoint, double seconds,
                                               const std::string& reason) {
    discovery_.MarkEndpointUnreachable(endpoint, seconds, reason);
}

}  // namespace Screen
