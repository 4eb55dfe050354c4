/*
 * Keeps a table of peers, probes their endpoints and tells a listener when a removal, an
 * unreachable mark or a probe result changes one. Start launches a worker that queries, handles
 * pending service changes, probes what is due and sleeps until its next pass or a wake-up; Refresh
 * and ProbeNow run the same probes on the caller's thread. mutex_ guards the configuration, the
 * tables and the snapshot, and is released before probes and listener calls. Probe results are
 * therefore applied by device id afterwards, when the device may already be gone.
 */
#include "Network/BonjourDiscoveryImpl.h"

#include <algorithm>
#include <chrono>

#include "Network/DiscoveryHelpers.h"
#include "Network/DnsSdNames.h"
#include "Network/ReachabilityProbe.h"

namespace Network {
namespace {

// Empty functions are replaced once here, so Now and ProbeJobEndpoints can call them without a
// check.
DiscoveryDependencies WithDefaults(DiscoveryDependencies dependencies) {
    if (!dependencies.clock) {
        dependencies.clock = SteadySeconds;
    }
    if (!dependencies.probeTarget) {
        dependencies.probeTarget = ProbeTarget;
    }
    return dependencies;
}

std::string CandidateResultText(const NetworkEndpoint& candidate, bool passed, double roundTripMs) {
    std::string text = "{endpoint=" + EndpointText(candidate) + " interface=" +
                       (candidate.interfaceName.empty() ? "unknown" : candidate.interfaceName) +
                       " result=" + (passed ? "passed" : "failed");
    // A failed candidate's text ends after its result, since the round trip and local address are
    // logged for a passed probe only.
    if (passed) {
        text += " rttMs=" + FormatMilliseconds(roundTripMs) + " localAddress=" + candidate.localAddress;
    }
    return text + "}";
}

}  // namespace

BonjourDiscovery::Impl::Impl(DiscoveryDependencies dependencies)
    : dependencies_(WithDefaults(std::move(dependencies))) {}

BonjourDiscovery::Impl::~Impl() {
    // The worker uses this object's members, and destroying a std::thread that is still joinable
    // would terminate the program.
    Stop();
}

double BonjourDiscovery::Impl::Now() const {
    return dependencies_.clock();
}

void BonjourDiscovery::Impl::SetListener(std::weak_ptr<BonjourDiscoveryListener> listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = std::move(listener);
}

void BonjourDiscovery::Impl::Start(const BonjourDiscoveryConfig& config) {
    // A second Start ends the first run before anything else, so a configuration with an empty id
    // leaves discovery stopped.
    Stop();
    if (config.id.empty()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        config_ = config;
        queryRequested_ = true;
        // Set before the worker is created, whose loop would otherwise end at its first check.
        running_.store(true, std::memory_order_release);
    }
    LogDiscovery("Windows DNS-SD started service=" + ServiceInstanceName(config) +
                 " type=_pondrellscreen._tcp.local port=" + std::to_string(config.port) + " displayPixels=" +
                 std::to_string(config.width) + "x" + std::to_string(config.height) + " family=IPv6");
    RegisterAll();
    Browse();
    worker_ = std::thread(&Impl::WorkerLoop, this);
}

void BonjourDiscovery::Impl::Stop() {
    bool wasRunning = false;
    {
        // Changed under the mutex so the worker cannot miss the wake-up between its
        // predicate check and its wait.
        std::lock_guard<std::mutex> lock(mutex_);
        // The exchange lets one of several concurrent callers see true and do the teardown. The
        // others, and a Stop without a Start, return below without notifying the listener.
        wasRunning = running_.exchange(false, std::memory_order_acq_rel);
    }
    if (!wasRunning) {
        return;
    }
    wake_.notify_all();
    CancelBrowse();
    {
        // DeregisterAll relies on its caller for this lock, whereas RegisterAll and Reregister
        // take it themselves.
        std::lock_guard<std::mutex> registrationLock(registrationMutex_);
        DeregisterAll();
    }
    if (worker_.joinable()) {
        // NotifyListener also runs on the worker, so a listener may call Stop from there. A thread
        // cannot join itself, hence the detach in that case.
        if (worker_.get_id() == std::this_thread::get_id()) {
            worker_.detach();
        } else {
            worker_.join();
        }
    }
    {
        // Comes after the join, so that a joined worker cannot touch the tables once they are
        // cleared. NotifyListener then hands the listener an empty list.
        std::lock_guard<std::mutex> lock(mutex_);
        devices_.clear();
        serviceTable_.clear();
        pendingServices_.clear();
        snapshot_.clear();
    }
    NotifyListener();
    LogDiscovery("Windows DNS-SD manager stopped");
}

bool BonjourDiscovery::Impl::IsRunning() const {
    return running_.load(std::memory_order_acquire);
}

std::vector<DiscoveredDevice> BonjourDiscovery::Impl::Devices() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The list as last published by NotifyListener, or empty after Stop; table changes that have
    // not been notified are not in it.
    return snapshot_;
}

void BonjourDiscovery::Impl::WorkerLoop() {
    bool queried = false;
    double lastQueryTime = 0.0;
    while (running_.load(std::memory_order_acquire)) {
        CheckRegistration();
        BonjourDiscoveryConfig config;
        bool queryNow = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            config = config_;
            queryNow = queryRequested_;
            // Read and cleared under one lock: a Refresh that comes later sets the flag again and
            // gets a query of its own in the next pass.
            queryRequested_ = false;
        }
        // Queries on request, on the first pass, or when the interval is over. The interval is at
        // least half a second: 0.1 configured counts as 0.5, while 10 stays 10.
        if (queryNow || !queried || Now() - lastQueryTime >= std::max(0.5, config.queryIntervalSeconds)) {
            QueryPtr();
            lastQueryTime = Now();
            queried = true;
        }
        ProcessPending();
        // Stop may have come while the changes were handled; a round of probes started now would
        // hold up its join.
        if (!running_.load(std::memory_order_acquire)) {
            break;
        }
        ProbeDueDevices(false);
        const auto sleep = std::chrono::milliseconds(
            static_cast<long long>(std::max(0.5, config.probeIntervalSeconds) * 1000.0));
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is tested before the first sleep, so a request made during the probes
        // starts the next pass at once. Otherwise the worker sleeps for the probe interval, at
        // least 500 ms: 0.2 s gives 500 ms, 3 s gives 3000 ms.
        wake_.wait_for(lock, sleep, [this] {
            return !running_.load(std::memory_order_acquire) || queryRequested_ || !pendingServices_.empty();
        });
    }
}

void BonjourDiscovery::Impl::ProcessPending() {
    std::map<std::wstring, PtrChange> pending;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Taking the whole map lets the changes be handled without the lock, which RemovePeer
        // takes itself and which is not recursive.
        pending.swap(pendingServices_);
    }
    for (const auto& [key, change] : pending) {
        if (!running_.load(std::memory_order_acquire)) {
            break;
        }
        const std::string name = WideToUtf8(change.name);
        LogDiscoveryOnce("PTR:" + name,
                         "DNS-SD PTR received service=" + name + " removed=" + (change.removed ? "1" : "0"));
        if (change.removed) {
            RemovePeer(change.name);
        } else {
            Resolve(change.name);
        }
    }
}

void BonjourDiscovery::Impl::RemovePeer(const std::wstring& serviceName) {
    std::string removedId;
    bool removed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The table's keys are normalized names in UTF-8, so a lookup must convert the name in the
        // same way as the insertion did. An unknown name changes nothing and notifies nobody.
        const auto found = serviceTable_.find(WideToUtf8(NormalizeDnsName(serviceName)));
        if (found != serviceTable_.end()) {
            removedId = found->second;
            devices_.erase(removedId);
            serviceTable_.erase(found);
            removed = true;
        }
    }
    if (!removed) {
        return;
    }
    LogDiscovery("Windows DNS-SD peer removed id=" + removedId + " service=" + WideToUtf8(serviceName));
    NotifyListener();
}

void BonjourDiscovery::Impl::Refresh(const std::string& /*reason*/, bool forceProbe) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queryRequested_ = true;
    }
    wake_.notify_all();
    // The query is left to the worker, but the probes run here, so the call lasts as long as they
    // do.
    ProbeDueDevices(forceProbe);
}

void BonjourDiscovery::Impl::ProbeNow() {
    ProbeDueDevices(true);
}

void BonjourDiscovery::Impl::MarkDeviceUnreachable(const std::string& id, double seconds,
                                                   const std::string& reason) {
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto entry = devices_.find(id);
        if (entry != devices_.end()) {
            DiscoveredDevice& device = entry->second.device;
            // Holds the device back from probes until then, forced ones included: marked at 100
            // for 30 seconds, it is next eligible at 130.
            device.unreachableUntil = Now() + seconds;
            device.unreachableReason = reason;
            device.reachable = false;
            found = true;
        }
    }
    if (found) {
        NotifyListener();
    }
}

void BonjourDiscovery::Impl::MarkEndpointUnreachable(const NetworkEndpoint& endpoint, double seconds,
                                                     const std::string& reason) {
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const double until = Now() + seconds;
        // Goes through the whole table, because several devices may list the same endpoint. A
        // device is marked even when the endpoint is just one of its candidates and not the
        // selected one.
        for (auto& [id, entry] : devices_) {
            DiscoveredDevice& device = entry.device;
            if (IsSameEndpoint(device.selectedEndpoint, endpoint) ||
                ContainsEndpoint(device.endpoints, endpoint)) {
                device.unreachableUntil = until;
                device.unreachableReason = reason;
                device.reachable = false;
                changed = true;
            }
        }
    }
    if (changed) {
        NotifyListener();
    }
}

void BonjourDiscovery::Impl::UpdateDisplay(std::uint32_t width, std::uint32_t height, int osType) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        config_.width = width;
        config_.height = height;
        config_.osType = osType;
    }
    // Called after mutex_ is released, since Reregister takes registrationMutex_; the two locks
    // are not nested here.
    Reregister();
}

// Must be called without mutex_ held. Publishing the snapshot and copying the list happen under
// one lock, so Devices and the listener get the same content.
void BonjourDiscovery::Impl::NotifyListener() {
    std::vector<DiscoveredDevice> devices;
    std::shared_ptr<BonjourDiscoveryListener> listener;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        devices.reserve(devices_.size());
        for (const auto& [id, entry] : devices_) {
            devices.push_back(entry.device);
        }
        snapshot_ = devices;
        listener = listener_.lock();
    }
    // Called outside the lock, so that the listener can call Devices or Refresh from its callback.
    // A listener that no longer exists is skipped, as only a weak reference is kept.
    if (listener) {
        listener->OnDevicesChanged(devices);
    }
}

void BonjourDiscovery::Impl::ProbeDueDevices(bool force) {
    const double now = Now();
    BonjourDiscoveryConfig config;
    std::vector<ProbeJob> jobs;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        config = config_;
        for (auto& [id, entry] : devices_) {
            // `force` overrides the interval but neither the unreachable hold nor an empty
            // endpoint list. With an interval of 5 and a last probe at 100, a device is due at
            // 105, or at 102 if forced.
            const bool due = entry.device.unreachableUntil <= now && !entry.device.endpoints.empty() &&
                             (force || now - entry.lastProbeTime >= config.probeIntervalSeconds);
            if (due) {
                // Noted before the probe runs, so that another thread's unforced round does not
                // pick the same device meanwhile. The job holds copies, because the entry may
                // change or vanish once the lock is released.
                entry.lastProbeTime = now;
                jobs.push_back({id, entry.protocol, entry.device.endpoints});
            }
        }
    }
    bool changed = false;
    for (const ProbeJob& job : jobs) {
        const ProbeOutcome outcome = ProbeJobEndpoints(job, config.probeTimeoutSeconds);
        // The call stands before the || so that each outcome is applied even after an earlier one
        // has set `changed`; the listener then hears of the whole round once.
        changed = ApplyProbeOutcome(job.id, outcome) || changed;
    }
    if (changed) {
        NotifyListener();
    }
}

BonjourDiscovery::Impl::ProbeOutcome BonjourDiscovery::Impl::ProbeJobEndpoints(const ProbeJob& job,
                                                                               double timeoutSeconds) {
    std::vector<std::string> results;
    int reachableCandidates = 0;
    const bool useProbeRequest = job.protocol != 0;
    // ProbeDevice calls this for the candidates it tries, so the summary lists and counts those
    // alone, in the order tried.
    auto probeOne = [&](NetworkEndpoint& candidate, double& roundTripMs) {
        const bool passed =
            dependencies_.probeTarget(candidate, job.id, useProbeRequest, timeoutSeconds, roundTripMs);
        results.push_back(CandidateResultText(candidate, passed, roundTripMs));
        reachableCandidates += passed ? 1 : 0;
        return passed;
    };
    ProbeOutcome outcome;
    outcome.passed = ProbeDevice(job.endpoints, probeOne, outcome.best, outcome.roundTripMs);

    std::string summary = "TCP Probe summary id=" + job.id + " results=[";
    for (std::size_t i = 0; i < results.size(); ++i) {
        summary += (i == 0 ? "" : "; ") + results[i];
    }
    summary += "] selected=";
    if (outcome.passed) {
        const NetworkEndpoint& best = outcome.best;
        summary += "{endpoint=" + EndpointText(best) +
                   " interface=" + (best.interfaceName.empty() ? "unknown" : best.interfaceName) +
                   " rttMs=" + FormatMilliseconds(outcome.roundTripMs) +
                   " localAddress=" + best.localAddress + "}";
    } else {
        summary += "none";
    }
    summary += " reachableCandidates=" + std::to_string(reachableCandidates);
    LogDiscoveryOnce("probe-summary:" + job.id, summary);
    return outcome;
}

bool BonjourDiscovery::Impl::ApplyProbeOutcome(const std::string& id, const ProbeOutcome& outcome) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto entry = devices_.find(id);
    // The device was removed, or Stop cleared the table, while the probe ran without the lock; the
    // result is dropped and does not bring the entry back.
    if (entry == devices_.end()) {
        return false;
    }
    DiscoveredDevice& device = entry->second.device;
    // A different round trip alone is no change. After a pass, a new endpoint or local address
    // counts even if the device was reachable before; after a failure, only the loss of
    // reachability does.
    const bool changed =
        device.reachable != outcome.passed ||
        (outcome.passed && (!IsSameEndpoint(device.selectedEndpoint, outcome.best) ||
                            device.selectedEndpoint.localAddress != outcome.best.localAddress));
    device.reachable = outcome.passed;
    // A pass also ends an unreachable hold. A failure keeps the endpoint selected last and the
    // time it was last reachable.
    if (outcome.passed) {
        device.selectedEndpoint = outcome.best;
        device.lastReachableTime = Now();
        device.unreachableUntil = 0.0;
        device.unreachableReason.clear();
    }
    return changed;
}

void BonjourDiscovery::Impl::SeedDeviceForTesting(const DiscoveredDevice& device, int protocol) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces an entry with the same id. The last probe time of 0 makes the device due once the
    // clock has reached the probe interval. Nothing is notified, so Devices shows it only after a
    // later notification.
    devices_[device.id] = DeviceEntry{device, protocol, 0.0};
    if (!device.serviceName.empty()) {
        serviceTable_[WideToUtf8(NormalizeDnsName(Utf8ToWide(device.serviceName)))] = device.id;
    }
}

// The DNS-SD steps. Until a backend takes part, nothing is advertised, browsed, queried
// or resolved; the engine runs its tables, probes and notifications without them.
void BonjourDiscovery::Impl::RegisterAll() {
    std::lock_guard<std::mutex> registrationLock(registrationMutex_);
}

void BonjourDiscovery::Impl::CheckRegistration() {}

void BonjourDiscovery::Impl::DeregisterAll() {}

void BonjourDiscovery::Impl::Reregister() {
    std::lock_guard<std::mutex> registrationLock(registrationMutex_);
}

void BonjourDiscovery::Impl::Browse() {}

void BonjourDiscovery::Impl::CancelBrowse() {}

void BonjourDiscovery::Impl::QueryPtr() {}

void BonjourDiscovery::Impl::Resolve(const std::wstring& /*serviceName*/) {}

}  // namespace Network
