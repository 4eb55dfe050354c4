#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "BonjourDiscovery.h"
#include "DiscoveryEvent.h"
#include "DnsSdAdvertising.h"
#include "DnsSdResolution.h"
#include "Platform/Dnssd/DnsSd.h"

namespace Network {

// The discovery engine behind the facade. Lock order: the registration mutex before the
// main mutex, never the other way round. Neither is held while the listener is called,
// while a probe runs or while a DNS-SD answer is awaited.
class BonjourDiscovery::Impl {
public:
    explicit Impl(DiscoveryDependencies dependencies);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void SetListener(std::weak_ptr<BonjourDiscoveryListener> listener);
    void Start(const BonjourDiscoveryConfig& config);
    void Stop();
    void Refresh(const std::string& reason, bool forceProbe);
    void MarkEndpointUnreachable(const NetworkEndpoint& endpoint, double seconds, const std::string& reason);
    void MarkDeviceUnreachable(const std::string& id, double seconds, const std::string& reason);
    void UpdateDisplay(std::uint32_t width, std::uint32_t height, int osType);
    void ProbeNow();
    bool IsRunning() const;
    std::vector<DiscoveredDevice> Devices() const;

    // One probe pass: every device that is due (or every one not marked unreachable when
    // forced); notifies once when some device changed.
    void ProbeDueDevices(bool force);
    // Removes the device that a service name resolved to; logs and notifies when found.
    void RemovePeer(const std::wstring& serviceName);

    // Puts PTR changes into the pending queue (at most 512 names) and wakes the worker.
    void EnqueueServices(const std::vector<PtrChange>& changes);
    // A resolved instance into the device table, then a forced probe pass.
    void OnResolved(const Platform::Dnssd::ServiceInstance& instance, const std::wstring& serviceName);

    // Test seam: puts a device into the tables as a resolution would.
    void SeedDeviceForTesting(const DiscoveredDevice& device, int protocol);

private:
    // What a registration's completion callback writes; shared with the callback so a
    // late answer never reaches a released record.
    struct RegistrationState {
        std::uint32_t interfaceIndex = 0;
        std::string addressText;
        std::atomic<bool> completed{false};
        std::atomic<std::uint32_t> status{Platform::Dnssd::kStatusRequestPending};
        DiscoveryEvent event;
    };
    struct Registration {
        std::uint32_t interfaceIndex = 0;
        std::string adapterName;
        std::string addressText;
        Platform::Dnssd::RegisterRequest request;
        Platform::Dnssd::RequestHandle handle = 0;
        double submitTime = 0.0;
        std::shared_ptr<RegistrationState> state;
    };
    // One resolution; the backend's callback keeps it alive as long as it may still run.
    struct ResolveContext {
        DiscoveryEvent event;
        std::optional<Platform::Dnssd::ServiceInstance> instance;
        std::uint32_t status = 31;
        std::wstring serviceName;
    };
    struct DeviceEntry {
        DiscoveredDevice device;
        int protocol = 0;  // TXT "dp"
        double lastProbeTime = 0.0;
    };
    struct ProbeJob {
        std::string id;
        int protocol = 0;
        std::vector<NetworkEndpoint> endpoints;
    };
    struct ProbeOutcome {
        bool passed = false;
        NetworkEndpoint best;
        double roundTripMs = 0.0;
    };

    void WorkerLoop();
    void ProcessPending();
    void NotifyListener();
    ProbeOutcome ProbeJobEndpoints(const ProbeJob& job, double timeoutSeconds);
    bool ApplyProbeOutcome(const std::string& id, const ProbeOutcome& outcome);
    double Now() const;
    void StopRunning();

    // Advertising: registrations run with the registration mutex held.
    std::vector<PreferredInterface> CurrentInterfaces() const;
    void RegisterAll();
    void RegisterOnInterface(const std::vector<PreferredInterface>& interfaces);
    void CheckRegistration();
    void DeregisterAll();
    void Reregister();

    // Browsing and resolution.
    void Browse();
    void OnBrowse(std::uint32_t status, const std::vector<Platform::Dnssd::DnsRecord>& records);
    void CancelBrowse();
    void QueryPtr();
    // This run's stop: requested by Stop before it joins the worker.
    std::stop_token StopToken();
    void Resolve(const std::wstring& serviceName);
    std::wstring OwnFullName() const;

    const DiscoveryDependencies dependencies_;

    // Start and Stop may come from several threads at once (the network's state, a share's end,
    // the tray's shutdown): one at a time, or a second Start would replace a running worker.
    std::mutex lifecycleMutex_;
    // The worker's own Stop skips the lifecycle mutex: a Stop on another thread holds it while
    // joining the worker.
    std::atomic<std::thread::id> workerId_{};
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::weak_ptr<BonjourDiscoveryListener> listener_;
    BonjourDiscoveryConfig config_;
    std::atomic<bool> running_{false};
    std::stop_source probesStop_;  // under mutex_: a new one for every run, stopped by Stop; also ends the worker's DNS-SD waits
    bool browsing_ = false;
    Platform::Dnssd::RequestHandle browseCancel_ = 0;
    std::mutex registrationMutex_;
    std::vector<std::unique_ptr<Registration>> registrations_;
    std::string interfaceSignature_;
    std::wstring fullInstanceName_;
    std::vector<std::wstring> txtValues_;
    std::thread worker_;
    bool queryRequested_ = false;
    std::map<std::wstring, PtrChange> pendingServices_;
    std::map<std::string, std::string> serviceTable_;  // UTF-8 normalised service name -> id
    std::map<std::string, DeviceEntry> devices_;
    std::vector<DiscoveredDevice> snapshot_;
};

}  // namespace Network
