// The discovery facade: starts, stops and forwards to the engine behind it.
#include "BonjourDiscovery.h"

#include <system_error>

#include "BonjourDiscoveryImpl.h"
#include "DiscoveryHelpers.h"
#include "Platform/Dnssd/MdnsService.h"

namespace Network {
namespace {

// Binds the public class to an engine object that holds the discovery state, so the calls here go
// straight to impl_, and threads, locks and callbacks are the engine's concern. The default
// constructor first tries to build the mDNS service and passes it on in the dependencies; the
// other constructor takes what it is given, which lets a caller swap the backend. Members left
// empty get their defaults in the engine.
DiscoveryDependencies RealBackend() {
    DiscoveryDependencies dependencies;
    try {
        dependencies.dnsSd = std::make_shared<Platform::Dnssd::MdnsService>();
    } catch (const std::system_error& error) {
        // Only this exception type is absorbed: dnsSd stays null and construction goes on.
        LogDiscovery(std::string("DNS-SD service unavailable: ") + error.what());
    }
    return dependencies;
}

}  // namespace

BonjourDiscovery::BonjourDiscovery() : BonjourDiscovery(RealBackend()) {}

BonjourDiscovery::BonjourDiscovery(DiscoveryDependencies dependencies)
    : impl_(std::make_unique<Impl>(std::move(dependencies))) {}

// Defined here because unique_ptr can delete Impl only where the type is complete.
BonjourDiscovery::~BonjourDiscovery() = default;

void BonjourDiscovery::SetListener(std::weak_ptr<BonjourDiscoveryListener> listener) {
    impl_->SetListener(std::move(listener));
}

void BonjourDiscovery::Start(const BonjourDiscoveryConfig& config) {
    impl_->Start(config);
}

void BonjourDiscovery::Stop() {
    impl_->Stop();
}

void BonjourDiscovery::Refresh(const std::string& reason, bool forceProbe) {
    impl_->Refresh(reason, forceProbe);
}

void BonjourDiscovery::MarkEndpointUnreachable(const NetworkEndpoint& endpoint, double seconds,
                                               const std::string& reason) {
    impl_->MarkEndpointUnreachable(endpoint, seconds, reason);
}

void BonjourDiscovery::MarkDeviceUnreachable(const std::string& id, double seconds,
                                             const std::string& reason) {
    impl_->MarkDeviceUnreachable(id, seconds, reason);
}

void BonjourDiscovery::UpdateDisplay(std::uint32_t width, std::uint32_t height, int osType) {
    impl_->UpdateDisplay(width, height, osType);
}

void BonjourDiscovery::ProbeNow() {
    impl_->ProbeNow();
}

bool BonjourDiscovery::IsRunning() const {
    return impl_->IsRunning();
}

std::vector<DiscoveredDevice> BonjourDiscovery::Devices() const {
    return impl_->Devices();
}

}  // namespace Network
