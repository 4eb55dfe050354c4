/*
 * Gives each engine test an engine whose inputs the test scripts and whose output it can wait for.
 * Dependencies() hands the engine shared pointers and lambdas that reach into the fixture's own
 * members, so a later change to the clock, host name, probe answers or adapters is seen at the
 * engine's next call. Results come back through the recording listener and the captured log. The
 * doubles guard their state with mutexes or atomics because the engine may call them while the
 * test thread reads or changes them. The free functions at the end build peers, both as device
 * entries and as DNS-SD records.
 */
#pragma once

// The discovery engine's test fixture: the engine on the fake DNS-SD backend, fake adapters,
// scripted probes and a recording listener, with the peers and records the tests use.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Network/Discovery/BonjourDiscovery.h"
#include "Network/Discovery/BonjourDiscoveryImpl.h"
#include "Network/Discovery/DiscoveryHelpers.h"
#include "Support/LogCapture.h"
#include "Support/Net/DnsRecords.h"
#include "Support/Net/FakeAdapterSource.h"
#include "Support/Net/FakeDnsSd.h"

namespace Network::EngineTest {

class RecordingListener : public BonjourDiscoveryListener {
public:
    struct Call {
        std::vector<DiscoveredDevice> devices;
        // The thread that delivered the call, so that a test can compare it with its own.
        std::thread::id thread;
    };

    void OnDevicesChanged(const std::vector<DiscoveredDevice>& devices) override {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back({devices, std::this_thread::get_id()});
        // Wakes WaitForCalls, which checks the count again under the same mutex.
        changed_.notify_all();
    }

    // Returns a copy, so the test can walk through it while further calls arrive.
    std::vector<Call> Calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

    // Waits until `count` calls have come.
    bool WaitForCalls(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The count runs from the listener's creation, not from this wait: with two calls already
        // recorded, WaitForCalls(2) returns at once, and a test that expects one more must ask for
        // three. After ten seconds without enough calls the result is false.
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_.size() >= count; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Call> calls_;
};

// A fake adapter source that the test may change while the worker reads it.
class SharedAdapters : public Platform::Net::AdapterSource {
public:
    template <typename F>
    void Update(F&& change) {
        // The change runs with the mutex held, so a reader sees the adapters before or after it
        // and not halfway. The callback must not call this object's getters, which take the same
        // mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        change(fake_);
    }
    std::vector<Platform::Net::InterfaceInfo> Interfaces() const override { return Read().interfaces; }
    std::vector<Platform::Net::AddressInfo> Addresses() const override { return Read().addresses; }
    std::vector<std::uint32_t> DefaultRouteInterfaces() const override { return Read().defaultRoutes; }
    std::vector<Platform::Net::NeighbourInfo> Neighbours() const override { return Read().neighbours; }

private:
    // Copies the whole fake under the lock. Each getter takes its own copy, so an Update between
    // two getters shows up in the second one only.
    TestSupport::FakeAdapterSource Read() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return fake_;
    }
    mutable std::mutex mutex_;
    TestSupport::FakeAdapterSource fake_;
};

// Answers probes from a table keyed by "address port"; unknown endpoints fail.
class ScriptedProbes {
public:
    struct Answer {
        bool passed = false;
        double roundTripMs = 0.0;
        std::string localAddress;
    };

    // Replaces an earlier answer for the address. The port plays no part in the lookup, so one
    // answer serves each port of that address.
    void Set(const std::string& address, Answer answer) {
        std::lock_guard<std::mutex> lock(mutex_);
        answers_[address] = std::move(answer);
    }
    int Calls() const { return calls_.load(); }
    int CallsTo(const std::string& address) {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(std::count(addresses_.begin(), addresses_.end(), address));
    }
    // Whether the last probe sent a probe request (true) or a legacy ping.
    bool LastUsedProbeRequest() const { return lastUsedProbeRequest_.load(); }

    ProbeTargetFunction Function() {
        // The function keeps a pointer to this object, which must therefore outlive the engine
        // that holds it.
        return [this](NetworkEndpoint& endpoint, const std::string&, bool useProbeRequest, double,
                      double& roundTripMs) {
            // Counted before the lookup, so failed probes and probes of unscripted addresses count
            // too.
            ++calls_;
            lastUsedProbeRequest_ = useProbeRequest;
            std::lock_guard<std::mutex> lock(mutex_);
            addresses_.push_back(endpoint.address);
            const auto found = answers_.find(endpoint.address);
            // A failure leaves the round trip and the endpoint's local address as the caller
            // passed them.
            if (found == answers_.end() || !found->second.passed) {
                return false;
            }
            roundTripMs = found->second.roundTripMs;
            endpoint.localAddress = found->second.localAddress;
            return true;
        };
    }

private:
    std::mutex mutex_;
    std::map<std::string, Answer> answers_;
    std::vector<std::string> addresses_;  // of every probe
    std::atomic<int> calls_{0};
    std::atomic<bool> lastUsedProbeRequest_{false};
};

inline NetworkEndpoint Endpoint(const std::string& address, std::uint32_t scope = 7) {
    NetworkEndpoint endpoint;
    endpoint.address = address;
    endpoint.port = 15040;
    endpoint.scopeId = scope;
    endpoint.interfaceName = "veth0";
    return endpoint;
}

// The endpoint list must not be empty, because its first entry becomes the selected endpoint.
inline DiscoveredDevice Device(const std::string& id, std::vector<NetworkEndpoint> endpoints) {
    DiscoveredDevice device;
    device.id = id;
    device.name = "Peer " + id;
    device.serviceName = "PondrellScreen-" + id + "._pondrellscreen._tcp.local";
    device.endpoints = std::move(endpoints);
    device.selectedEndpoint = device.endpoints.front();
    device.width = 1920;
    device.height = 1080;
    device.osType = 1;
    return device;
}

inline BonjourDiscoveryConfig Config(const std::string& id) {
    BonjourDiscoveryConfig config;
    config.id = id;
    config.name = "Desk";
    config.width = 2560;
    config.height = 1440;
    return config;
}

class DiscoveryEngine : public ::testing::Test {
protected:
    // Members are built in the order of their declaration, so those that Dependencies() reads
    // exist by the time engine_ is built. The engine is not started here; a test calls Start
    // itself.
    DiscoveryEngine() : engine_(Dependencies()) {
        engine_.SetListener(listener_);
    }

    DiscoveryDependencies Dependencies() {
        return DiscoveryDependencies{dnsSd_, [this] { return clock_.load(); }, probes_.Function(), adapters_,
                                     [this] { return hostName_; }};
    }

    std::shared_ptr<TestSupport::FakeDnsSd> dnsSd_ = std::make_shared<TestSupport::FakeDnsSd>();
    // Stands still until a test moves it, so time limits measured on this clock do not run out by
    // themselves.
    std::atomic<double> clock_{1000.0};
    ScriptedProbes probes_;
    std::shared_ptr<SharedAdapters> adapters_ = std::make_shared<SharedAdapters>();
    std::string hostName_ = "desk";
    std::shared_ptr<RecordingListener> listener_ = std::make_shared<RecordingListener>();
    TestSupport::LogCapture log_;
    // Must stay the last member: it is built after the objects it borrows and destroyed before
    // them, and log_ still captures what it writes while it shuts down.
    BonjourDiscovery::Impl engine_;
};

using Platform::Dnssd::DnsRecord;
using Platform::Dnssd::ServiceInstance;
using Platform::Net::LinkKind;
using TestSupport::FakeDnsSd;

inline const std::wstring kType = L"_pondrellscreen._tcp.local";

inline DnsRecord PtrRecord(const std::wstring& target, std::uint32_t ttl = 120) {
    return TestSupport::PtrRecord(kType, target, ttl);
}

// Uses the whole id, whereas the product's own instance names keep its first eight characters; the
// two agree for ids of up to eight.
inline std::wstring PeerName(const std::string& id) {
    return L"PondrellScreen-" + Utf8ToWide(id) + L"." + kType;
}

// Leaves the instance's source unset; a test that depends on who sent the records fills it in.
inline ServiceInstance PeerInstance(const std::string& id, const std::string& address, std::uint32_t index) {
    ServiceInstance instance;
    instance.instanceName = PeerName(id);
    instance.hostName = L"peer.local";
    Platform::Dnssd::Ipv6Address bytes{};
    ::inet_pton(AF_INET6, address.c_str(), bytes.data());
    instance.ip6Address = bytes;
    instance.port = 15040;
    instance.interfaceIndex = index;
    instance.properties = {{L"id", Utf8ToWide(id)}, {L"name", L"Peer"}, {L"w", L"1920"},
                           {L"h", L"1080"},          {L"os", L"1"},      {L"dp", L"1"}};
    return instance;
}

// Changes the value of a key that is already there; an unknown key is not added and the instance
// stays as it was.
inline void SetTxt(ServiceInstance& instance, const std::wstring& key, const std::wstring& value) {
    for (auto& property : instance.properties) {
        if (property.key == key) property.value = value;
    }
}

}  // namespace Network::EngineTest
