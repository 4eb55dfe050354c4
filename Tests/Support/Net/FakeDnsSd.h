#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Dnssd/DnsSd.h"

namespace TestSupport {

// A scripted DNS-SD backend. Callbacks run on the fake's own thread, after the scripted
// delay, or never when the script says so; cancels and DeRegister keep the backend
// contract (last callback before returning, nothing afterwards).
class FakeDnsSd : public Platform::Dnssd::IDnsSd {
public:
    using Status = std::uint32_t;
    using Milliseconds = std::chrono::milliseconds;

    struct RegisterScript {
        Status returnStatus = Platform::Dnssd::kStatusRequestPending;
        std::optional<Status> callbackStatus = Platform::Dnssd::kStatusSuccess;  // nullopt: never answers
        Milliseconds delay{0};
        Status deregisterStatus = Platform::Dnssd::kStatusSuccess;
    };
    struct ResolveScript {
        Status returnStatus = Platform::Dnssd::kStatusRequestPending;
        std::optional<Status> callbackStatus = Platform::Dnssd::kStatusSuccess;  // nullopt: never answers
        std::optional<Platform::Dnssd::ServiceInstance> instance;
        Milliseconds delay{0};
    };

    FakeDnsSd();
    ~FakeDnsSd() override;

    // Applies to registrations made from now on.
    void ScriptRegister(RegisterScript script);
    // Applies to resolutions of this name (exact text) made from now on; unscripted names
    // answer with a failure status.
    void ScriptResolve(const std::wstring& name, ResolveScript script);
    void ScriptQuery(const std::wstring& name, std::uint16_t type, Platform::Dnssd::QueryResult result);
    // Delivers records to every active browse, on the fake's thread.
    void EmitBrowse(Status status, std::vector<Platform::Dnssd::DnsRecord> records);
    // Returns once every callback due by now has run.
    void Drain();

    std::vector<Platform::Dnssd::RegisterRequest> ActiveRegistrations() const;
    int QueryCount() const;
    // The name of every resolution asked for, in order.
    std::vector<std::wstring> ResolvesAsked() const;
    std::thread::id CallbackThread() const { return thread_.get_id(); }

    std::uint32_t Register(const Platform::Dnssd::RegisterRequest& request,
                           Platform::Dnssd::RequestHandle& handle) override;
    std::uint32_t DeRegister(Platform::Dnssd::RequestHandle handle) override;
    std::uint32_t Browse(const Platform::Dnssd::BrowseRequest& request,
                         Platform::Dnssd::RequestHandle& cancel) override;
    std::uint32_t BrowseCancel(Platform::Dnssd::RequestHandle cancel) override;
    std::uint32_t Resolve(const Platform::Dnssd::ResolveRequest& request,
                          Platform::Dnssd::RequestHandle& cancel) override;
    std::uint32_t ResolveCancel(Platform::Dnssd::RequestHandle cancel) override;
    Platform::Dnssd::QueryResult QueryMulticast(const std::wstring& name, std::uint16_t type) override;

private:
    using Clock = std::chrono::steady_clock;
    struct Task {
        Clock::time_point due;
        Platform::Dnssd::RequestHandle handle = 0;  // 0: not tied to a request
        std::function<void()> run;
    };

    void Post(Platform::Dnssd::RequestHandle handle, Milliseconds delay, std::function<void()> run);
    // Runs fn on the fake's thread after every task due now, and waits for it.
    void RunOnThread(const std::function<void()>& fn);
    void Loop();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    Platform::Dnssd::RequestHandle nextHandle_ = 1;
    std::multimap<Clock::time_point, Task> tasks_;
    RegisterScript registerScript_;
    std::map<std::wstring, ResolveScript> resolveScripts_;
    std::map<std::pair<std::wstring, std::uint16_t>, Platform::Dnssd::QueryResult> queryScripts_;
    std::map<Platform::Dnssd::RequestHandle, Platform::Dnssd::RegisterRequest> registrations_;
    std::map<Platform::Dnssd::RequestHandle, Status> deregisterStatus_;
    std::map<Platform::Dnssd::RequestHandle, Platform::Dnssd::BrowseRequest> browses_;
    std::map<Platform::Dnssd::RequestHandle, Platform::Dnssd::ResolveRequest> resolves_;  // not yet completed
    int queryCount_ = 0;
    std::vector<std::wstring> asked_;
    std::thread thread_;
};

}  // namespace TestSupport
