#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DiscoveryTypes.h"
#include "Network/Socket/NetworkEndpoint.h"

namespace Platform::Dnssd {
class IDnsSd;
}
namespace Platform::Net {
class AdapterSource;
}

namespace Network {

// Probes one candidate endpoint (writes its localAddress on success); the signature of
// ProbeTarget without its stop token. The real ProbeTarget, the default, is stopped by Stop.
using ProbeTargetFunction =
    std::function<bool(NetworkEndpoint& endpoint, const std::string& id, bool useProbeRequest,
                       double timeoutSeconds, double& roundTripMs)>;

// What the engine runs on. Empty members take the real thing: the steady clock,
// ProbeTarget, the kernel's adapters and neighbours (read in the namespace of the thread
// that starts discovery) and the system's DNS host name. Without a DNS-SD backend nothing
// is advertised or browsed.
struct DiscoveryDependencies {
    std::shared_ptr<Platform::Dnssd::IDnsSd> dnsSd;
    std::function<double()> clock;  // steady seconds
    ProbeTargetFunction probeTarget;
    std::shared_ptr<const Platform::Net::AdapterSource> adapters;
    std::function<std::string()> dnsHostName;  // the host's name up to its first '.'
};

// Advertises this PC over DNS-SD, finds peers, verifies each with TCP reachability probes
// and reports the whole device list to one listener. Its log calls it the "Windows DNS-SD
// manager". Destroying it stops it.
class BonjourDiscovery {
public:
    class Impl;

    // Runs on the mDNS backend of the calling thread's network namespace; when that cannot
    // be set up, the failure is logged and nothing is advertised or browsed.
    BonjourDiscovery();
    explicit BonjourDiscovery(DiscoveryDependencies dependencies);
    ~BonjourDiscovery();
    BonjourDiscovery(const BonjourDiscovery&) = delete;
    BonjourDiscovery& operator=(const BonjourDiscovery&) = delete;

    void SetListener(std::weak_ptr<BonjourDiscoveryListener> listener);
    void Start(const BonjourDiscoveryConfig& config);
    void Stop();
    // Asks for an immediate PTR query and runs a probe pass on the calling thread.
    void Refresh(const std::string& reason, bool forceProbe);
    void MarkEndpointUnreachable(const NetworkEndpoint& endpoint, double seconds, const std::string& reason);
    void MarkDeviceUnreachable(const std::string& id, double seconds, const std::string& reason);
    void UpdateDisplay(std::uint32_t width, std::uint32_t height, int osType);
    void ProbeNow();
    bool IsRunning() const;
    std::vector<DiscoveredDevice> Devices() const;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace Network
