// The discovery engine: advertising, browsing, resolving and probing peers, and the peer list it reports.
#include "BonjourDiscoveryImpl.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>

#include "DiscoveryHelpers.h"
#include "DnsSdNames.h"
#include "ReachabilityProbe.h"
#include "Platform/Net/AdapterSource.h"

namespace Network {
namespace {

// Runs a discovery session from Start to Stop. It registers this host per preferred IPv6 interface
// and learns of peers from the browse callback and the worker's PTR queries. Both feed name
// changes to the resolver, whose handlers list or remove devices; a listed device is queued for a
// probe, and an outcome that changes it sends the listener a new list. mutex_ guards the device
// tables and the config, registrationMutex_ the registrations, and lifecycleMutex_ keeps starts
// and stops apart. Where they nest, the order is lifecycle, registration, mutex_, and the listener
// is called with mutex_ released.
DiscoveryDependencies WithDefaults(DiscoveryDependencies dependencies) {
    if (!dependencies.adapters) {
        // The system source is a process-wide object: share it without owning it.
        dependencies.adapters = std::shared_ptr<const Platform::Net::AdapterSource>(
            &Platform::Net::SystemAdapterSource(), [](const Platform::Net::AdapterSource*) {});
    }
    if (!dependencies.dnsHostName) {
        dependencies.dnsHostName = SystemDnsHostName;
    }
    if (!dependencies.clock) {
        dependencies.clock = SteadySeconds;
    }
    return dependencies;
}

std::string CandidateResultText(const NetworkEndpoint& candidate, bool passed, double roundTripMs) {
    std::string text = "{endpoint=" + EndpointText(candidate) + " interface=" +
                       (candidate.interfaceName.empty() ? "unknown" : candidate.interfaceName) +
                       " result=" + (passed ? "passed" : "failed");
    // A probe writes its local address only on success, so for a failed candidate these two values
    // would mean nothing.
    if (passed) {
        text += " rttMs=" + FormatMilliseconds(roundTripMs) + " localAddress=" + candidate.localAddress;
    }
    return text + "}";
}

std::string SourceText(const std::optional<Platform::Dnssd::Ipv6Address>& source) {
    char text[INET6_ADDRSTRLEN] = {};
    // An absent source and a failed conversion both give "unknown", so log lines can use the
    // result without a check of their own.
    if (!source || ::inet_ntop(AF_INET6, source->data(), text, sizeof text) == nullptr) {
        return "unknown";
    }
    return text;
}

}  // namespace

// The handlers capture this, which is why the engine stops its runners before it goes away.
// probeTarget gets no default in WithDefaults: ProbeJobEndpoints tests for an empty one and then
// calls ProbeTarget, which also takes a stop token.
BonjourDiscovery::Impl::Impl(DiscoveryDependencies dependencies)
    : dependencies_(WithDefaults(std::move(dependencies))),
      probes_(kProbeThreads, [this](const std::string& id) { RunProbe(id); }),
      resolver_(kResolveThreads,
                ResolveRunner::Handlers{
                    [this](const Platform::Dnssd::ServiceInstance& instance, const std::wstring& serviceName) {
                        OnResolved(instance, serviceName);
                    },
                    [this](const PtrChange& change) { RemovePeer(change.name, change.source); }},
                lines_) {}

BonjourDiscovery::Impl::~Impl() {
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
    std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
    // A Start while running is a restart: the old run is torn down under the same lifecycle lock,
    // before the new settings are stored.
    StopRunning();
    // An empty id leaves discovery stopped. OnResolved tells this PC from its peers by comparing
    // ids, so a run without one could not recognise itself.
    if (config.id.empty()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        config_ = config;
        queryRequested_ = true;
        // A stop request cannot be taken back, so each run needs a fresh source; with the old one,
        // its probes and queries would be cancelled from the start.
        probesStop_ = std::stop_source();
        // The grace of the last run's hosts counts only while discovery runs.
        for (auto& [id, owner] : formerOwners_) {
            // While stopped, until holds the seconds left; while running, it is a clock time. An
            // owner with 40 s left at a start at 1000 is held until 1040, and StopRunning does the
            // reverse.
            owner.until += Now();
        }
        // Must come before the steps below: registering, browse callbacks and queueing names all
        // return early while this is false.
        running_.store(true, std::memory_order_release);
    }
    // Begun before Browse, whose callback may hand names to the resolver right away. The time-out
    // is at least 0.1 s, so a setting of 0 becomes 100 ms.
    resolver_.Begin(dependencies_.dnsSd, std::chrono::milliseconds(static_cast<long long>(
                                             std::max(0.1, config.resolveTimeoutSeconds) * 1000.0)));
    LogDiscovery("Windows DNS-SD started service=" + ServiceInstanceName(config) +
                 " type=_pondrellscreen._tcp.local port=" + std::to_string(config.port) + " displayPixels=" +
                 std::to_string(config.width) + "x" + std::to_string(config.height) + " family=IPv6");
    RegisterAll();
    Browse();
    // Started last, so that the first CheckRegistration finds the registrations made above instead
    // of an empty set it would restart.
    worker_ = std::thread(&Impl::WorkerLoop, this);
}

void BonjourDiscovery::Impl::Stop() {
    // On the worker thread, waiting for lifecycleMutex_ could deadlock: another Stop may hold it
    // while joining this very thread.
    if (workerId_.load() == std::this_thread::get_id()) {
        StopRunning();
        return;
    }
    std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
    StopRunning();
}

void BonjourDiscovery::Impl::StopRunning() {
    bool wasRunning = false;
    {
        // Changed under the mutex so the worker cannot miss the wake-up between its
        // predicate check and its wait.
        std::lock_guard<std::mutex> lock(mutex_);
        // The exchange lets one caller do the teardown. Of two stops that overlap, the second
        // reads false and returns below.
        wasRunning = running_.exchange(false, std::memory_order_acq_rel);
        // A probe of a peer that stopped answering would hold the join below for its time-outs.
        probesStop_.request_stop();
    }
    if (!wasRunning) {
        return;
    }
    wake_.notify_all();
    CancelBrowse();
    {
        // A re-registration in progress finishes first and is withdrawn here. One that comes later
        // sees running_ false and submits nothing.
        std::lock_guard<std::mutex> registrationLock(registrationMutex_);
        DeregisterAll();
    }
    if (worker_.joinable()) {
        // A thread cannot join itself, so a stop made on the worker detaches it; the loop then
        // ends because running_ is false.
        if (worker_.get_id() == std::this_thread::get_id()) {
            worker_.detach();
        } else {
            worker_.join();
        }
    }
    // The resolver first: what it takes in queues probes.
    resolver_.End();
    probes_.Clear();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Kept as the time each has left, counted again from the next start.
        const double now = Now();
        for (auto owner = formerOwners_.begin(); owner != formerOwners_.end();) {
            // Turns the clock time back into seconds left, the form Start expects, and drops
            // owners whose time is used up.
            owner->second.until -= now;
            owner = owner->second.until > 0.0 ? std::next(owner) : formerOwners_.erase(owner);
        }
        for (const auto& [id, entry] : devices_) {
            // A device whose records are still valid keeps its id reserved for its announcer
            // across the restart: with recordsUntil 1120 and a stop at 1000, 120 s remain. The
            // addresses and name key let a goodbye end the hold, and the last probe result lets
            // OnResolved treat the peer as returning.
            const double left = entry.recordsUntil - now;
            if (left > 0.0) {
                formerOwners_[id] =
                    FormerOwner{entry.announcer, entry.device.endpoints,
                                WideToUtf8(NormalizeDnsName(Utf8ToWide(entry.device.serviceName))), left, false,
                                entry.probed && entry.lastProbePassed};
            }
        }
        devices_.clear();
        serviceTable_.clear();
        snapshot_.clear();
    }
    // The tables were cleared above, so this reports an empty list. Unless the worker itself is
    // stopping, lifecycleMutex_ is still held, so a listener must not call Start or Stop from this
    // notification.
    NotifyListener();
    LogDiscovery("Windows DNS-SD manager stopped");
}

bool BonjourDiscovery::Impl::IsRunning() const {
    return running_.load(std::memory_order_acquire);
}

std::vector<DiscoveredDevice> BonjourDiscovery::Impl::Devices() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // This is the list as of the last notification, not the live table. A repeated resolution that
    // only moves lastSeenTime, for example, shows here after the next NotifyListener.
    return snapshot_;
}

// Each pass checks the registrations, sends a PTR query if one is due, queues the due probes and
// sleeps until the probe interval ends or a Refresh or stop wakes it. The probes run on their own
// threads, so a slow peer does not delay the next pass.
void BonjourDiscovery::Impl::WorkerLoop() {
    workerId_.store(std::this_thread::get_id());
    bool queried = false;
    double lastQueryTime = 0.0;
    while (running_.load(std::memory_order_acquire)) {
        CheckRegistration();
        BonjourDiscoveryConfig config;
        bool queryNow = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            config = config_;
            // Read and cleared in one locked step. A Refresh that arrives during the query below
            // sets the flag again, and the wait at the end of the pass then returns at once.
            queryNow = queryRequested_;
            queryRequested_ = false;
        }
        // The interval is tested once per pass, so the sleep limits the pace too: with a query
        // interval of 2 s and a probe interval of 5 s, queries go out about every 5 s unless a
        // Refresh asks for one. The queried flag covers the first pass, when lastQueryTime means
        // nothing yet.
        if (queryNow || !queried || Now() - lastQueryTime >= std::max(0.5, config.queryIntervalSeconds)) {
            QueryPtr();
            lastQueryTime = Now();
            queried = true;
        }
        // The query can take a while, and a stop during it must not be followed by new probes.
        if (!running_.load(std::memory_order_acquire)) {
            break;
        }
        ProbeDueDevices(false, false);
        const auto sleep = std::chrono::milliseconds(
            static_cast<long long>(std::max(0.5, config.probeIntervalSeconds) * 1000.0));
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate covers spurious wake-ups and also a flag set before the wait began, whose
        // notification would otherwise be lost.
        wake_.wait_for(lock, sleep, [this] {
            return !running_.load(std::memory_order_acquire) || queryRequested_;
        });
    }
    // A later thread may be given this id again.
    workerId_.store(std::thread::id{});
}

void BonjourDiscovery::Impl::RemovePeer(const std::wstring& serviceName, const Source& source) {
    std::vector<std::string> removed;
    std::vector<std::string> ignored;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Names are compared in normalised form; this must be the same key that OnResolved stores
        // in serviceTable_ and StopRunning in the former owners.
        const std::string key = WideToUtf8(NormalizeDnsName(serviceName));
        // Its own host's goodbye ends the hold on an id from the last run, as it ends a listing.
        for (auto owner = formerOwners_.begin(); owner != formerOwners_.end();) {
            const bool own = owner->second.serviceKey == key &&
                             IsOwnAddress(owner->second.announcer, owner->second.endpoints, source);
            owner = own ? formerOwners_.erase(owner) : std::next(owner);
        }
        const auto found = serviceTable_.find(key);
        // The former owners had to be handled before this return, because after a restart a peer
        // can say goodbye before it is listed again.
        if (found == serviceTable_.end()) {
            return;
        }
        // Two hosts may use one name: each goodbye removes only its own sender's device.
        for (auto id = found->second.begin(); id != found->second.end();) {
            const auto entry = devices_.find(*id);
            // An id that has no device any more skips this test and is swept out of the name's set
            // below.
            if (entry != devices_.end() &&
                !IsOwnAddress(entry->second.announcer, entry->second.device.endpoints, source)) {
                // The flag lives in the entry, so an ignored goodbye is logged once per listing,
                // however often it is repeated.
                if (!std::exchange(entry->second.goodbyeIgnoredLogged, true)) {
                    ignored.push_back("Windows DNS-SD peer goodbye ignored id=" + *id + " service=" +
                                      WideToUtf8(serviceName) + " source=" + SourceText(source) +
                                      " announcer=" + SourceText(entry->second.announcer));
                }
                ++id;
                continue;
            }
            removed.push_back(*id);
            devices_.erase(*id);
            id = found->second.erase(id);
        }
        if (found->second.empty()) {
            serviceTable_.erase(found);
        }
    }
    // The lines were collected under the mutex and are written here without it, so that logging
    // does not hold up the other threads.
    for (const std::string& line : ignored) {
        LogDiscoveryLimited(lines_, "peer-goodbye-ignored", line);
    }
    for (const std::string& id : removed) {
        LogDiscoveryLimited(lines_, "peer-removed",
                            "Windows DNS-SD peer removed id=" + id + " service=" + WideToUtf8(serviceName));
    }
    if (!removed.empty()) {
        NotifyListener();
    }
}

// Decides whether a packet's source belongs to the host behind a device. Besides the first
// announcer, one of the device's listed addresses counts: with announcer fe80::1 and an endpoint
// fd00::5, a goodbye from fd00::5 is accepted and one from fe80::9 is not. Two unknown sources are
// equal, so a device announced without a source can be removed without one.
bool BonjourDiscovery::Impl::IsOwnAddress(const Source& announcer, const std::vector<NetworkEndpoint>& endpoints,
                                          const Source& source) {
    if (source == announcer) {
        return true;
    }
    if (!source) {
        return false;
    }
    return std::any_of(endpoints.begin(), endpoints.end(), [&](const NetworkEndpoint& endpoint) {
        Platform::Dnssd::Ipv6Address address{};
        // inet_pton accepts no zone suffix, so fe80::1%3 has to lose its %3 first. Comparing the
        // bytes makes different spellings of an address equal, and an endpoint that does not parse
        // simply does not match.
        return ::inet_pton(AF_INET6, StripScope(endpoint.address).c_str(), address.data()) == 1 && address == *source;
    });
}

void BonjourDiscovery::Impl::Refresh(const std::string& /*reason*/, bool forceProbe) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex, so a worker that is about to wait either sees the flag in its
        // predicate or gets the notification.
        queryRequested_ = true;
    }
    wake_.notify_all();
    // The caller (the tray's menu) does not wait for the probes: their results come as
    // notifications.
    ProbeDueDevices(forceProbe, false);
}

void BonjourDiscovery::Impl::ProbeNow() {
    // Returns once the queued probes are finished. Force overrides the probe interval but not an
    // unreachable mark: a marked device is still left out.
    ProbeDueDevices(true, true);
}

void BonjourDiscovery::Impl::MarkDeviceUnreachable(const std::string& id, double seconds,
                                                   const std::string& reason) {
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto entry = devices_.find(id);
        if (entry != devices_.end()) {
            DiscoveredDevice& device = entry->second.device;
            // Until this time the device is not probed: a mark of 30 s set at 100 lasts until 130.
            // It ends sooner if the peer is resolved again, which replaces the device record, or
            // if a probe already under way passes.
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
        for (auto& [id, entry] : devices_) {
            DiscoveredDevice& device = entry.device;
            // An address may be listed by more than one device, so the loop does not stop at the
            // first match. The mark holds the whole device, its other endpoints included.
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
    // The size and OS type travel in the TXT values, which are built at registration, so peers
    // learn of new ones through a new registration. mutex_ must be free by now, because
    // RegisterOnInterface locks it.
    Reregister();
}

// Copies the list and takes a strong reference to the listener under mutex_, then calls it with
// the mutex released. The listener can therefore call Devices or mark a device without deadlock,
// and it stays alive during the call. snapshot_ is renewed even when there is no listener, because
// Devices reads it.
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
    if (listener) {
        listener->OnDevicesChanged(devices);
    }
}

void BonjourDiscovery::Impl::ProbeDueDevices(bool force, bool wait) {
    const double now = Now();
    const auto batch = wait ? std::make_shared<ProbeBatch>() : nullptr;
    {
        // Queued under the mutex, so that a probe that ends meanwhile cannot make its device
        // look due again.
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [id, entry] : devices_) {
            // With an interval of 5 s, a device last probed at 100 is due from 105. Force skips
            // that test, but a device marked unreachable or without an address is passed over
            // either way.
            if (entry.device.unreachableUntil <= now && !entry.device.endpoints.empty() &&
                (force || now - entry.lastProbeTime >= config_.probeIntervalSeconds)) {
                probes_.Add(id, RankOf(entry, now), batch);
            }
        }
    }
    if (batch) {
        // Waits with mutex_ released, since RunProbe needs it both to read its device and to store
        // the outcome.
        batch->Wait();
    }
}

// The last result decides first. A device that is not passing counts as Returning while
// returningUntil lies ahead, even after a failed probe, so a peer that was fine before a restart
// is not put with the failed ones at its first miss. After that it is Failed if it was ever
// probed, otherwise New.
ProbeRank BonjourDiscovery::Impl::RankOf(const DeviceEntry& entry, double now) {
    if (entry.probed && entry.lastProbePassed) {
        return ProbeRank::Passed;
    }
    if (now < entry.returningUntil) {
        return ProbeRank::Returning;
    }
    return entry.probed ? ProbeRank::Failed : ProbeRank::New;
}

void BonjourDiscovery::Impl::RunProbe(const std::string& id) {
    ProbeJob job;
    double timeoutSeconds = 0.0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto entry = devices_.find(id);
        const double now = Now();
        // Time may pass between queueing and running, so the device may have been removed or
        // marked unreachable since; the conditions are tested again.
        if (entry == devices_.end() || entry->second.device.unreachableUntil > now ||
            entry->second.device.endpoints.empty()) {
            return;
        }
        // Stamped before the probe runs, so the interval counts from its start and a probe shorter
        // than the interval does not find its device due again.
        entry->second.lastProbeTime = now;
        // The job is a copy, so the network work below runs without the mutex and the device may
        // change or disappear meanwhile.
        job = {id, entry->second.protocol, entry->second.device.endpoints};
        timeoutSeconds = config_.probeTimeoutSeconds;
    }
    if (ApplyProbeOutcome(id, ProbeJobEndpoints(job, timeoutSeconds))) {
        NotifyListener();
    }
}

BonjourDiscovery::Impl::ProbeOutcome BonjourDiscovery::Impl::ProbeJobEndpoints(const ProbeJob& job,
                                                                               double timeoutSeconds) {
    std::vector<std::string> results;
    int reachableCandidates = 0;
    const bool useProbeRequest = job.protocol != 0;
    std::stop_token stop;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Read under the mutex because Start replaces the source. The probe keeps the token of the
        // run it began in.
        stop = probesStop_.get_token();
    }
    auto probeOne = [&](NetworkEndpoint& candidate, double& roundTripMs) {
        // The signature of an injected probe has no stop token, so only the built-in one can be
        // cut short by StopRunning.
        const bool passed =
            dependencies_.probeTarget
                ? dependencies_.probeTarget(candidate, job.id, useProbeRequest, timeoutSeconds, roundTripMs)
                : ProbeTarget(candidate, job.id, useProbeRequest, timeoutSeconds, roundTripMs, stop, &lines_);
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
    LogDiscoveryOnce("probe-summary:" + job.id, summary, &lines_);
    return outcome;
}

bool BonjourDiscovery::Impl::ApplyProbeOutcome(const std::string& id, const ProbeOutcome& outcome) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto entry = devices_.find(id);
    // A goodbye or a stop may have removed the device while it was probed; the outcome is then
    // dropped and must not create an entry.
    if (entry == devices_.end()) {
        return false;
    }
    entry->second.probed = true;
    entry->second.lastProbePassed = outcome.passed;
    if (outcome.passed) {
        // A pass ends the returning phase, so a later failure ranks as Failed at once.
        entry->second.returningUntil = 0.0;
    }
    DiscoveredDevice& device = entry->second.device;
    // Must be worked out before the fields below are overwritten. A pass with the same endpoint
    // and local address is no change, and neither is a failure of a device already shown as
    // unreachable, so steady results do not notify the listener.
    const bool changed =
        device.reachable != outcome.passed ||
        (outcome.passed && (!IsSameEndpoint(device.selectedEndpoint, outcome.best) ||
                            device.selectedEndpoint.localAddress != outcome.best.localAddress));
    device.reachable = outcome.passed;
    if (outcome.passed) {
        device.selectedEndpoint = outcome.best;
        device.lastReachableTime = Now();
        // A pass also lifts an unreachable mark. Marking set reachable to false, so changed is
        // true in that case and the listener hears of it.
        device.unreachableUntil = 0.0;
        device.unreachableReason.clear();
    }
    return changed;
}

// Fills both tables as OnResolved would, but leaves the announcer unknown, queues no probe and
// notifies nobody, so Devices does not show the device until the next notification.
void BonjourDiscovery::Impl::SeedDeviceForTesting(const DiscoveredDevice& device, int protocol) {
    std::lock_guard<std::mutex> lock(mutex_);
    DeviceEntry entry;
    entry.device = device;
    entry.protocol = protocol;
    devices_[device.id] = entry;
    if (!device.serviceName.empty()) {
        serviceTable_[WideToUtf8(NormalizeDnsName(Utf8ToWide(device.serviceName)))].insert(device.id);
    }
}

// Locks mutex_, so it must not be called with that mutex held.
std::wstring BonjourDiscovery::Impl::OwnFullName() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ServiceInstanceFullName(config_);
}

// ---- Advertising ----

std::vector<PreferredInterface> BonjourDiscovery::Impl::CurrentInterfaces() const {
    return PreferredIpv6Interfaces(*dependencies_.adapters, LocalDnsHostName(dependencies_.dnsHostName()));
}

void BonjourDiscovery::Impl::RegisterAll() {
    // The adapters are read before the lock, here and in the other two callers, so a slow read
    // does not block those who need the registrations.
    const auto interfaces = CurrentInterfaces();
    std::lock_guard<std::mutex> registrationLock(registrationMutex_);
    RegisterOnInterface(interfaces);
}

// The caller holds registrationMutex_. Registrations already in place make this do nothing, so a
// caller that wants new ones runs DeregisterAll first.
void BonjourDiscovery::Impl::RegisterOnInterface(const std::vector<PreferredInterface>& interfaces) {
    if (!dependencies_.dnsSd || !running_.load(std::memory_order_acquire) || !registrations_.empty()) {
        return;
    }
    BonjourDiscoveryConfig config;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        config = config_;
    }
    fullInstanceName_ = ServiceInstanceFullName(config);
    txtValues_ = TxtValues(config);
    // Stored even when the list is empty: CheckRegistration then finds signature and count
    // unchanged and stays quiet until an address appears.
    interfaceSignature_ = InterfaceSignature(interfaces);
    if (interfaces.empty()) {
        LogDiscoveryOnce("register-no-ipv6", "DNS-SD registration waiting for a preferred IPv6 address");
        return;
    }
    for (const PreferredInterface& item : interfaces) {
        const std::string where = "interface=" + std::to_string(item.interfaceIndex) + " name=\"" +
                                  item.adapterName + "\" address=" + item.addressText;
        auto instance = ConstructServiceInstance(fullInstanceName_, item.hostName, item.address, config.port,
                                                 TxtKeys(), txtValues_);
        if (!instance) {
            LogDiscovery("DNS-SD Register preparation failed " + where);
            // The skipped interface leaves registrations_ shorter than the interface list. With
            // two interfaces and one prepared, CheckRegistration sees 2 against 1 and restarts the
            // whole set on its next pass.
            continue;
        }
        // Held by pointer, so the request and the handle given to Register keep their addresses
        // when registrations_ grows.
        auto record = std::make_unique<Registration>();
        record->interfaceIndex = item.interfaceIndex;
        record->adapterName = item.adapterName;
        record->addressText = item.addressText;
        record->state = std::make_shared<RegistrationState>();
        record->state->interfaceIndex = item.interfaceIndex;
        record->state->addressText = item.addressText;
        record->request.interfaceIndex = item.interfaceIndex;
        record->request.instance = std::move(*instance);
        // The callback owns a share of the state and does not touch the record. DeregisterAll
        // waits only a limited time, so a completion can arrive after the record is gone.
        record->request.complete = [state = record->state](std::uint32_t status) {
            LogDiscovery("DNS-SD Register completed interface=" + std::to_string(state->interfaceIndex) +
                         " address=" + state->addressText + " status=" + std::to_string(status));
            state->status.store(status, std::memory_order_release);
            state->completed.store(true, std::memory_order_release);
            state->event.Set();
        };
        // Set before Register, because the callback may run before that call returns and its
        // result would then be overwritten.
        record->state->status.store(Platform::Dnssd::kStatusRequestPending, std::memory_order_release);
        record->submitTime = Now();
        const std::uint32_t result = dependencies_.dnsSd->Register(record->request, record->handle);
        // Any status other than pending is taken as the final result. A non-zero one then looks to
        // CheckRegistration like a failed callback and leads to a new attempt on the next pass.
        if (result != Platform::Dnssd::kStatusRequestPending) {
            record->state->status.store(result, std::memory_order_release);
            record->state->completed.store(true, std::memory_order_release);
        }
        LogDiscovery("DNS-SD Register submitted " + where + " status=" + std::to_string(result));
        registrations_.push_back(std::move(record));
    }
}

void BonjourDiscovery::Impl::CheckRegistration() {
    const auto interfaces = CurrentInterfaces();
    const std::string signature = InterfaceSignature(interfaces);
    std::lock_guard<std::mutex> registrationLock(registrationMutex_);
    if (!dependencies_.dnsSd || !running_.load(std::memory_order_acquire)) {
        return;
    }
    std::string reason;
    // The signature shows that the interfaces are not the ones last registered; the count also
    // catches an interface whose preparation failed, for which the signature stays the same.
    if (signature != interfaceSignature_ || interfaces.size() != registrations_.size()) {
        reason = "IPv6 interface signature changed";
    }
    bool failed = false;
    for (const auto& record : registrations_) {
        const std::uint32_t status = record->state->status.load(std::memory_order_acquire);
        if (record->state->completed.load(std::memory_order_acquire) && status != 0) {
            reason = "registration callback failed status=" + std::to_string(status);
            failed = true;
            break;
        }
    }
    if (!failed) {
        const double now = Now();
        for (const auto& record : registrations_) {
            // A request submitted at 50 and still without an answer at 60 counts as lost. This is
            // looked at only when no registration has failed, so that a failure keeps its own
            // reason in the log.
            if (!record->state->completed.load(std::memory_order_acquire) && now - record->submitTime >= 10.0) {
                reason = "registration callback timed out";
                break;
            }
        }
    }
    if (reason.empty()) {
        return;
    }
    LogDiscovery("DNS-SD registration restarting reason=" + reason + " oldSignature=\"" + interfaceSignature_ +
                 "\" newSignature=\"" + signature + "\"");
    // Comes after the log line, which still needs the old signature that this call clears. One bad
    // registration restarts them all, because RegisterOnInterface works only on an empty set.
    DeregisterAll();
    RegisterOnInterface(interfaces);
}

// The caller holds registrationMutex_. Without a backend registrations_ is empty, so the loop
// never reaches the null dnsSd.
void BonjourDiscovery::Impl::DeregisterAll() {
    for (const auto& record : registrations_) {
        RegistrationState& state = *record->state;
        // The event may still be set from the finished registration, and the wait below would then
        // return at once.
        state.event.Reset();
        state.completed.store(false, std::memory_order_release);
        state.status.store(Platform::Dnssd::kStatusRequestPending, std::memory_order_release);
        const std::uint32_t result = dependencies_.dnsSd->DeRegister(record->handle);
        if (result == Platform::Dnssd::kStatusRequestPending || result == Platform::Dnssd::kStatusSuccess) {
            // The wait is limited to 2 s per interface, so three interfaces that never answer add
            // at most 6 s to a stop or a restart.
            state.event.Wait(std::chrono::milliseconds(2000));
        }
        LogDiscovery("DNS-SD DeRegister submitted interface=" + std::to_string(record->interfaceIndex) +
                     " address=" + record->addressText + " status=" + std::to_string(result));
    }
    registrations_.clear();
    interfaceSignature_.clear();
}

void BonjourDiscovery::Impl::Reregister() {
    const auto interfaces = CurrentInterfaces();
    std::lock_guard<std::mutex> registrationLock(registrationMutex_);
    if (!dependencies_.dnsSd) {
        return;
    }
    DeregisterAll();
    // Submits nothing while discovery is stopped, so a display update then does not start
    // advertising.
    RegisterOnInterface(interfaces);
}

// ---- Browsing ----

void BonjourDiscovery::Impl::Browse() {
    if (!dependencies_.dnsSd) {
        return;
    }
    Platform::Dnssd::BrowseRequest request;
    request.interfaceIndex = 0;
    request.queryName = kDnsSdServiceType;
    request.callback = [this](std::uint32_t status, const std::vector<Platform::Dnssd::DnsRecord>& records) {
        OnBrowse(status, records);
    };
    const std::uint32_t status = dependencies_.dnsSd->Browse(request, browseCancel_);
    // Only a pending browse leaves something to cancel; CancelBrowse does nothing otherwise.
    browsing_ = status == Platform::Dnssd::kStatusRequestPending;
    LogDiscovery("DNS-SD Browse submitted type=" + WideToUtf8(kDnsSdServiceType) +
                 " interface=0 status=" + std::to_string(status) + " (9506=pending)");
}

void BonjourDiscovery::Impl::OnBrowse(std::uint32_t status, const std::vector<Platform::Dnssd::DnsRecord>& records) {
    // A callback can still arrive while a stop is in progress, and its records must not bring in
    // new peers.
    if (!running_.load(std::memory_order_acquire)) {
        return;
    }
    LogDiscoveryOnce("browse-callback",
                     "DNS-SD Browse callback status=" + std::to_string(status) +
                         " hasRecords=" + (records.empty() ? "0" : "1"),
                     &lines_);
    if (status != Platform::Dnssd::kStatusSuccess || records.empty()) {
        return;
    }
    const PtrWalkResult walk = CollectPtrChanges(records, OwnFullName(), kDnsSdServiceType);
    LogDiscoveryOnce("browse-records",
                     "DNS-SD Browse records=" + std::to_string(walk.records) + " ptr=" + std::to_string(walk.ptr) +
                         " self=" + std::to_string(walk.self) + " peerChanges=" + std::to_string(walk.changes.size()),
                     &lines_);
    EnqueueServices(walk.changes);
}

void BonjourDiscovery::Impl::CancelBrowse() {
    if (browsing_) {
        dependencies_.dnsSd->BrowseCancel(browseCancel_);
        browsing_ = false;
    }
}

std::stop_token BonjourDiscovery::Impl::StopToken() {
    std::lock_guard<std::mutex> lock(mutex_);
    return probesStop_.get_token();
}

void BonjourDiscovery::Impl::QueryPtr() {
    if (!dependencies_.dnsSd) {
        return;
    }
    // The token lets a stop cut the query short; StopRunning would otherwise wait for it when it
    // joins the worker.
    const auto result = dependencies_.dnsSd->QueryMulticastUntil(kDnsSdServiceType, Platform::Dnssd::kRecordTypePtr,
                                                                 StopToken());
    LogDiscoveryOnce("PTR-query", "DNS-SD PTR query status=" + std::to_string(result.status), &lines_);
    if (result.status == Platform::Dnssd::kStatusSuccess) {
        EnqueueServices(CollectPtrChanges(result.records, OwnFullName(), kDnsSdServiceType).changes);
    }
}

void BonjourDiscovery::Impl::EnqueueServices(const std::vector<PtrChange>& changes) {
    if (changes.empty() || !running_.load(std::memory_order_acquire)) {
        return;
    }
    LogDropped(resolver_.Add(changes));
}

void BonjourDiscovery::Impl::LogDropped(const ResolveQueue::Added& added) {
    // One Pass per name, so that the line a minute later counts the names left out.
    for (std::size_t i = 0; i < added.droppedQueueFull; ++i) {
        if (const auto line = queueFullLines_.Pass("DNS-SD pending service limit reached capacity=" +
                                                   std::to_string(ResolveQueue::kWaiting))) {
            LogDiscovery(*line);
        }
    }
    for (std::size_t i = 0; i < added.droppedHostFull; ++i) {
        if (const auto line = hostFullLines_.Pass("DNS-SD pending service limit reached source=" +
                                                  SourceText(added.hostFull) +
                                                  " capacity=" + std::to_string(ResolveQueue::kPerHost))) {
            LogDiscovery(*line);
        }
    }
}

// ---- Resolution ----

void BonjourDiscovery::Impl::OnResolved(const Platform::Dnssd::ServiceInstance& instance,
                                        const std::wstring& serviceName) {
    const std::string id = WideToUtf8(TxtValue(instance, L"id"));
    const std::string name = WideToUtf8(serviceName);
    BonjourDiscoveryConfig config;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        config = config_;
    }
    if (id.empty()) {
        LogDiscoveryOnce("missing-id:" + name, "DNS-SD peer ignored: missing TXT id service=" + name, &lines_);
        return;
    }
    // The id decides what is this PC, not the service name, so its own announcement is dropped
    // even if it comes under another name.
    if (id == config.id) {
        return;
    }
    DiscoveredDevice device;
    device.id = id;
    device.name = WideToUtf8(TxtValue(instance, L"name"));
    device.serviceName = name;
    device.width = ParseTxtNumber(TxtValue(instance, L"w"));
    device.height = ParseTxtNumber(TxtValue(instance, L"h"));
    device.osType = static_cast<int>(ParseTxtNumber(TxtValue(instance, L"os")));
    device.lastSeenTime = Now();

    LogDiscoveryOnce("address:" + id, "DNS-SD resolved address id=" + id + " host=" + WideToUtf8(instance.hostName) +
                                          " hasIPv6=" + (instance.ip6Address ? "1" : "0") +
                                          " interface=" + std::to_string(instance.interfaceIndex) +
                                          " port=" + std::to_string(instance.port),
                     &lines_);

    AddInstanceEndpoints(instance, device.endpoints, *dependencies_.adapters, &lines_);
    // The host lookup is a fallback for an instance that yields no endpoint. It comes before
    // mutex_ is taken, so its queries do not block the device tables.
    if (device.endpoints.empty()) {
        device.endpoints = ResolveHostAddresses(instance, *dependencies_.dnsSd, *dependencies_.adapters, &lines_);
    }
    // An announcement without a usable address, size or OS type changes nothing: a device already
    // listed under the id stays as it was. The check also ensures that front() below has an
    // element.
    if (device.endpoints.empty() || device.width == 0 || device.height == 0 || !IsValidOsType(device.osType)) {
        LogDiscoveryOnce("invalid-peer:" + id, "DNS-SD peer ignored id=" + id + " endpoints=" +
                                                   std::to_string(device.endpoints.size()) +
                                                   " width=" + std::to_string(device.width) +
                                                   " height=" + std::to_string(device.height) +
                                                   " os=" + std::to_string(device.osType),
                         &lines_);
        return;
    }
    device.selectedEndpoint = device.endpoints.front();
    const int protocol = static_cast<int>(ParseTxtNumber(TxtValue(instance, L"dp")));

    std::string line;
    std::string conflict;
    bool rejected = false;
    bool notify = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A device's addresses come only from the host that announced it: another host's
        // announcement of its id is not merged.
        const auto listed = devices_.find(id);
        const auto former = formerOwners_.find(id);
        // Non-null exactly when the id has an owner, either a listed device or a hold from the
        // last run that has not expired. The owner's address alone could not tell, since an owner
        // may have no known source.
        bool* conflictLogged = nullptr;
        Source owner;
        if (listed != devices_.end()) {
            owner = listed->second.announcer;
            conflictLogged = &listed->second.conflictLogged;
        } else if (former != formerOwners_.end() && former->second.until > Now()) {
            owner = former->second.announcer;
            conflictLogged = &former->second.conflictLogged;
        }
        // If fe80::1 announced the id first, an announcement of it from fe80::2 is rejected until
        // the owner's listing or hold ends.
        rejected = conflictLogged != nullptr && owner != instance.source;
        if (rejected) {
            // The flag belongs to the owner's entry, so a host that keeps announcing a taken id is
            // reported once and not at each resolution.
            if (!std::exchange(*conflictLogged, true)) {
                conflict = "Windows DNS-SD peer conflict ignored id=" + id + " service=" + name +
                           " source=" + SourceText(instance.source) + " announcer=" + SourceText(owner);
            }
        } else {
            DeviceEntry& entry = devices_[id];
            // The lookup was made before the insertion above, so it still tells a new device from
            // a known one. The announcer is set only here and stays the same for as long as the
            // device is listed.
            if (listed == devices_.end()) {
                entry.announcer = instance.source;
                if (former != formerOwners_.end() && former->second.passed) {
                    entry.returningUntil = Now() + kReturningSeconds;
                }
            }
            // Records with a TTL of 120 taken in at 1000 are valid until 1120; a TTL of 0 counts
            // as unknown and gets the fixed time instead. StopRunning uses this to decide how long
            // the id stays reserved.
            entry.recordsUntil = Now() + (instance.ttl != 0 ? instance.ttl : kUnknownRecordSeconds);
            if (former != formerOwners_.end()) {
                // Erased only after its probe result was read above; from here on the listed entry
                // names the owner.
                formerOwners_.erase(former);
            }
            const NetworkEndpoint previous = entry.device.selectedEndpoint;
            const auto merged = MergeEndpoints(entry.device.endpoints, device.endpoints);
            // An endpoint that is still listed stays selected, so a repeated resolution does not
            // move the device from the address a probe chose back to the first one.
            device.selectedEndpoint =
                !previous.address.empty() && ContainsEndpoint(merged, previous) ? previous : merged.front();
            // A new entry has an empty device id, so a first listing always counts as a change.
            const bool changed = entry.device.id.empty() || entry.device.name != device.name ||
                                 entry.device.serviceName != device.serviceName ||
                                 !IsSameEndpointSet(entry.device.endpoints, merged) ||
                                 entry.device.width != device.width || entry.device.height != device.height ||
                                 entry.device.osType != device.osType || entry.protocol != protocol;
            device.endpoints = merged;
            // An unchanged resolution (every 2 s per peer) tells the listener nothing new: with
            // hundreds of peers it would get hundreds of equal lists a second.
            notify = changed || entry.device.unreachableUntil != 0.0 || !entry.device.unreachableReason.empty();
            if (changed) {
                line = "Windows DNS-SD peer received id=" + id + " name=\"" + device.name + "\" service=" +
                       device.serviceName + " endpoint=" + EndpointText(device.selectedEndpoint) +
                       " resolution=" + std::to_string(device.width) + "x" + std::to_string(device.height) +
                       " osType=" + std::to_string(device.osType) + " protocol=" + std::to_string(protocol);
            }
            // A resolution says nothing about reachability, so the last answer is carried over
            // before the new record replaces the old one.
            device.reachable = entry.device.reachable;
            entry.device = device;
            entry.protocol = protocol;
            // The value is a set of ids, because two devices may share a service name; RemovePeer
            // then checks each of them against the sender.
            serviceTable_[WideToUtf8(NormalizeDnsName(serviceName))].insert(id);
            // Only this device: probes of the others must not hold up its listing.
            probes_.Add(id, RankOf(entry, Now()));
        }
    }
    if (!conflict.empty()) {
        LogDiscoveryLimited(lines_, "peer-conflict", conflict);
    }
    if (rejected) {
        return;
    }
    if (!line.empty()) {
        LogDiscoveryLimited(lines_, "peer-received", line);
    }
    // NotifyListener locks mutex_ itself, so it can run only after the block above has released
    // it.
    if (notify) {
        NotifyListener();
    }
}

}  // namespace Network
