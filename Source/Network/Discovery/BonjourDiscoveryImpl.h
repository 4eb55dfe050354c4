#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "BonjourDiscovery.h"
#include "DiscoveryEvent.h"
#include "DiscoveryHelpers.h"
#include "DnsSdAdvertising.h"
#include "DnsSdResolution.h"
#include "Logging/LineLimit.h"
#include "ProbeQueue.h"
#include "ResolveRunner.h"
#include "Platform/Dnssd/DnsSd.h"

namespace Network {

// The discovery engine behind the facade. Lock order: the registration mutex before the
// main mutex, never the other way round; the probe queue's and the resolver's own locks come
// after both.
// Neither is held while the listener is called, while a probe runs or while a DNS-SD
// answer is awaited.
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

    // Queues a probe of every device that is due (or of every one not marked unreachable
    // when forced) and, when `wait` is set, waits until they have run. Each probe notifies
    // when its device changed.
    void ProbeDueDevices(bool force, bool wait);
    // Removes the device that a service name resolved to, when the goodbye came from one of
    // the device's own addresses (or neither is known); logs and notifies when removed. A
    // goodbye from anywhere else is logged once per device and ignored. The goodbye of a host
    // whose id is held from the last run ends the hold. The browse reports the end of a
    // host's records as that host's goodbye, so a device, and its hold on its id, lasts as
    // long as its host's records and no longer.
    void RemovePeer(const std::wstring& serviceName,
                    const std::optional<Platform::Dnssd::Ipv6Address>& source = std::nullopt);

    // Puts PTR changes into the resolver's queue (ResolveQueue's bounds).
    void EnqueueServices(const std::vector<PtrChange>& changes);
    // A resolved instance into the device table, then a probe of that device; notifies when
    // the device is new or changed. An instance whose id belongs to a device another host
    // announced is logged once and left out.
    void OnResolved(const Platform::Dnssd::ServiceInstance& instance, const std::wstring& serviceName);

    // Test seam: puts a device into the tables as a resolution would.
    void SeedDeviceForTesting(const DiscoveredDevice& device, int protocol);
    // How many probes may run side by side.
    static constexpr std::size_t kProbeThreads = 8;
    // Threads that end resolutions and take in what they brought: a resolution whose address
    // is unusable asks for the host's addresses (a query window), so one thread is not enough.
    static constexpr std::size_t kResolveThreads = 4;
    // How long after a start a device that answered in the last run is probed first.
    static constexpr double kReturningSeconds = 60.0;
    // How long a device's records live when the backend does not say: the usual lifetime of
    // a host's service and address records in mDNS.
    static constexpr double kUnknownRecordSeconds = 120.0;
    std::size_t ProbeThreadsForTesting() const { return probes_.Threads(); }
    void WaitForProbesForTesting() { probes_.WaitIdle(); }
    void WaitForResolutionsForTesting() { resolver_.WaitIdleForTesting(); }
    std::size_t ResolveThreadsForTesting() const { return resolver_.ThreadsForTesting(); }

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
    using Source = std::optional<Platform::Dnssd::Ipv6Address>;
    struct DeviceEntry {
        DiscoveredDevice device;
        int protocol = 0;  // TXT "dp"
        double lastProbeTime = 0.0;  // when its latest probe began
        Source announcer;             // the host whose announcement entered it
        double recordsUntil = 0.0;    // when the records its host last announced it with end
        bool probed = false;
        bool lastProbePassed = false;
        // Until then, a device that answered before discovery last restarted and has not
        // answered since: its probes go first (one may fail while its peer ends a share).
        double returningUntil = 0.0;
        bool conflictLogged = false;
        bool goodbyeIgnoredLogged = false;
    };
    // The host that announced a device of the last run. Until the records it announced the
    // device with end (`until`; the time they had left when discovery stopped counts again
    // from the next start, as nothing is asked for between runs) or its goodbye, another
    // host's announcement of the id is a conflict: a restart (after every share) does not hand
    // the id to whichever host answers first, however long its own host takes to answer.
    struct FormerOwner {
        Source announcer;
        std::vector<NetworkEndpoint> endpoints;  // its addresses: a goodbye from one counts too
        std::string serviceKey;                   // UTF-8 normalised name it was announced under
        double until = 0.0;
        bool conflictLogged = false;
        bool passed = false;  // its device's last probe passed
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
    // One probe of one device, on a probe thread: its current endpoints, unless it is gone
    // or marked unreachable.
    void RunProbe(const std::string& id);
    static ProbeRank RankOf(const DeviceEntry& entry, double now);
    // Whether a goodbye from `source` may remove a device: it comes from the device's
    // announcer or one of its endpoint addresses.
    static bool IsOwnAddress(const Source& announcer, const std::vector<NetworkEndpoint>& endpoints,
                             const Source& source);
    // Logs how many announced names the resolver's bounds dropped.
    void LogDropped(const ResolveQueue::Added& added);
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
    std::wstring OwnFullName() const;

    const DiscoveryDependencies dependencies_;
    // The lines other hosts cause, one limit per kind, for the engine's life: a restart (after
    // every share) earns no new burst.
    Logging::LineLimits lines_{kDiscoveryLineBurst};
    // Names the resolver's bounds dropped: the first line, then one a minute with the count.
    Logging::LineLimit queueFullLines_{1};
    Logging::LineLimit hostFullLines_{1};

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
    // UTF-8 normalised service name -> the ids it resolved to (more than one when two hosts
    // use one name).
    std::map<std::string, std::set<std::string>> serviceTable_;
    std::map<std::string, DeviceEntry> devices_;
    std::map<std::string, FormerOwner> formerOwners_;
    std::vector<DiscoveredDevice> snapshot_;
    // Last: their threads call into the members above (the resolver's into the probe queue),
    // so they end first.
    ProbeQueue probes_;
    ResolveRunner resolver_;
};

}  // namespace Network
